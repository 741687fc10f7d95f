# Installation: the binary, the systemd unit, and the default configuration, rules and
# allowlist. The configuration is only put in place where none exists: an operator's edited
# files are never overwritten by a reinstall or an upgrade.
include(GNUInstallDirs)

set(QUELLIS_SYSCONF_DIR "/etc/quellis" CACHE PATH
    "Configuration directory; the daemon reads /etc/quellis, so change this only for staging")
set(QUELLIS_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH
    "Where the systemd unit is installed")

install(TARGETS quellis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(QUELLIS_BINARY_PATH "${CMAKE_INSTALL_FULL_BINDIR}/quellis")
configure_file(${CMAKE_SOURCE_DIR}/packaging/quellis.service.in
               ${CMAKE_BINARY_DIR}/packaging/quellis.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quellis.service DESTINATION ${QUELLIS_SYSTEMD_UNIT_DIR})

install(CODE "
  set(QUELLIS_PACKAGING_DIR \"${CMAKE_SOURCE_DIR}/packaging\")
  set(QUELLIS_SYSCONF_DIR \"${QUELLIS_SYSCONF_DIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/InstallDefaults.cmake\")
")
