# The Debian package (scripts/package): the binary, the templates and static files it serves,
# the systemd units, and the settings file, which is the operator's to fill in.

install(TARGETS patchwindow RUNTIME DESTINATION bin)
install(DIRECTORY templates public DESTINATION share/patchwindow)
install(FILES packaging/systemd/patchwindow.service packaging/systemd/patchwindow.socket
              packaging/systemd/patchwindow-metrics.socket DESTINATION /lib/systemd/system)

# The package's version sorts upward with the commits: the project's version, then the commit's
# time (UTC) and its short name, as 1.0.0+git20261216.031500.f22e396. Outside a git checkout it
# is the project's version alone. PW_PACKAGE_VERSION in the environment, when CMake configures,
# names another (a test builds an older package with it to try an upgrade).
set(PW_PACKAGE_VERSION ${PROJECT_VERSION})
set(PW_PACKAGE_DATE "Wed, 16 Dec 2026 00:00:00 +0000")
set(PW_GIT_COMMIT_OR_NONE "(none: not built from a git checkout)")
if(PW_GIT_COMMIT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC git log -1 --format=%cd|%cD
                          --date=format-local:%Y%m%d.%H%M%S
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE pw_commit_time
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE pw_git_log_result)
  if(pw_git_log_result EQUAL 0 AND pw_commit_time MATCHES "^([0-9.]+)\\|(.+)$")
    set(PW_PACKAGE_VERSION ${PROJECT_VERSION}+git${CMAKE_MATCH_1}.${PW_GIT_COMMIT})
    set(PW_PACKAGE_DATE ${CMAKE_MATCH_2})
    set(PW_GIT_COMMIT_OR_NONE ${PW_GIT_COMMIT})
  endif()
endif()
if(DEFINED ENV{PW_PACKAGE_VERSION})
  set(PW_PACKAGE_VERSION $ENV{PW_PACKAGE_VERSION})
endif()

# What Debian asks of every package: the copyright, the changelog and the manual page, the last
# two compressed as gzip -9n does. env.example is the settings' documentation.
configure_file(packaging/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/man/patchwindow.8)
foreach(doc ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/patchwindow.8)
  get_filename_component(name ${doc} NAME)
  execute_process(COMMAND gzip -9nc ${doc} OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES packaging/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION share/doc/patchwindow)
install(FILES env.example DESTINATION share/doc/patchwindow/examples)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/patchwindow.8.gz DESTINATION share/man/man8)
install(FILES packaging/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME patchwindow)

# The settings file: env.example with every variable commented out, so that nothing is set
# until the operator says so. It holds secrets once filled in: root reads it for systemd.
set(PW_PACKAGED_ENV ${CMAKE_CURRENT_BINARY_DIR}/packaging/patchwindow.env)
add_custom_command(OUTPUT ${PW_PACKAGED_ENV}
                   COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/env.example -DOUTPUT=${PW_PACKAGED_ENV}
                           -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/packaged_env.cmake
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/env.example ${CMAKE_CURRENT_SOURCE_DIR}/cmake/packaged_env.cmake)
add_custom_target(packaged_env ALL DEPENDS ${PW_PACKAGED_ENV})
install(FILES ${PW_PACKAGED_ENV} DESTINATION /etc/patchwindow PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME patchwindow)
set(CPACK_PACKAGE_VERSION ${PW_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PW_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Seed 102f5e0d maintainers <maintainers@users.noreply.c-seed-102f5e0d.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "customers' choice of their servers' weekly patch window")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A small web service through which customers choose the weekly time from\n"
       "which their servers' patch updates may be applied. The choice is written\n"
       "to the customer's Salesforce Account and announced in a Microsoft Teams\n"
       "channel.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not a library the binary links: the trusted roots that its TLS connections check against.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The settings file is a conffile: an upgrade keeps the operator's values. The maintainer
# scripts follow debhelper's for a unit that is neither enabled nor started on installation: the
# operator does both, once the settings are filled in.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
foreach(name conffiles postinst prerm postrm)
  configure_file(packaging/debian/${name} ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name} COPYONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
