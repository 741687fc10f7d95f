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
  set(QUELLIS_BINARY_PATH \"${QUELLIS_BINARY_PATH}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/InstallDefaults.cmake\")
")

# Shell completion and the manual page, both generated at build time from the grammar the
# parser uses (src/cli/CMakeLists.txt). The completion goes where bash-completion loads
# completions on demand; the page is only there when help2man was found.
set(QUELLIS_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE PATH
    "Where the bash completion script is installed (relative paths are under the prefix)")
if(TARGET quellis_completion)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/quellis.bash-completion
          DESTINATION ${QUELLIS_BASH_COMPLETION_DIR} RENAME quellis OPTIONAL)
endif()
if(TARGET quellis_man)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/quellis.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 OPTIONAL)
endif()
