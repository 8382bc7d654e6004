# Debian's hardening flags from dpkg-buildflags (all features: stack protector, fortified
# functions, read-only relocations and BIND_NOW), for the build that the package is made from.
# Taken from the source folder, so that -ffile-prefix-map names it.
option(PW_DPKG_BUILDFLAGS "Compile and link with dpkg-buildflags' hardening flags" OFF)
if(PW_DPKG_BUILDFLAGS AND NOT PW_SANITIZE)
  find_program(PW_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${PW_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE pw_${kind}
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_CXX_FLAGS " ${pw_CPPFLAGS} ${pw_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${pw_LDFLAGS}")
endif()
