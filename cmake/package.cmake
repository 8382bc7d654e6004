# The Debian package (scripts/package): the binary, the templates and static files it serves,
# the systemd unit, and the settings file, which is the operator's to fill in.

install(TARGETS patchwindow RUNTIME DESTINATION bin)
install(DIRECTORY templates public DESTINATION share/patchwindow)
install(FILES packaging/systemd/patchwindow.service DESTINATION /lib/systemd/system)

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
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "patchwindow maintainers <patchwindow@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "customers' choice of their servers' weekly patch window")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A small web service through which customers choose the weekly time from which their servers' patch "
       "updates may be applied; the choice is written to Salesforce and announced in a Microsoft Teams channel.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not a library the binary links: the trusted roots that its TLS connections check against.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The settings file is a conffile: an upgrade keeps the operator's values. No maintainer
# script enables or starts the service: the operator does, once the settings are filled in.
configure_file(packaging/debian/conffiles ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
