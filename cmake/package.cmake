# What the Debian package holds (debian/, built by scripts/package): the binary, the templates and
# static files it serves, the systemd units (the service and its sockets), the settings file, which is the operator's to fill
# in, the manual page, and the alerting rules and the dashboard for Prometheus and Grafana. The
# copyright, the changelog and the maintainer scripts are debhelper's, from debian/.

install(TARGETS patchwindow RUNTIME DESTINATION bin)
install(DIRECTORY templates public DESTINATION share/patchwindow)
install(FILES packaging/systemd/patchwindow.service packaging/systemd/patchwindow.socket
              packaging/systemd/patchwindow-metrics.socket DESTINATION /lib/systemd/system)
install(FILES packaging/prometheus/patchwindow-rules.yml packaging/prometheus/patchwindow-rules.test.yml
        DESTINATION share/patchwindow/prometheus)
install(FILES packaging/grafana/patchwindow.json DESTINATION share/patchwindow/grafana)
install(FILES packaging/man/patchwindow.8 DESTINATION share/man/man8)
# env.example is the settings' documentation; the README is the guide that the alerting rules'
# runbook links name.
install(FILES env.example DESTINATION share/doc/patchwindow/examples)
install(FILES README.md DESTINATION share/doc/patchwindow)

# The settings file: env.example with every variable commented out, so that nothing is set
# until the operator says so, and the values that the unit needs in place of the example's. It
# holds secrets once filled in: root reads it for systemd.
set(PW_PACKAGED_ENV ${CMAKE_CURRENT_BINARY_DIR}/packaging/patchwindow.env)
add_custom_command(OUTPUT ${PW_PACKAGED_ENV}
                   COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/env.example -DOUTPUT=${PW_PACKAGED_ENV}
                           -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/packaged_env.cmake
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/env.example ${CMAKE_CURRENT_SOURCE_DIR}/cmake/packaged_env.cmake)
add_custom_target(packaged_env ALL DEPENDS ${PW_PACKAGED_ENV})
install(FILES ${PW_PACKAGED_ENV} DESTINATION /etc/patchwindow PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
