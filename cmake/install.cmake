# What `cmake --install` puts on a node; the Debian package ships exactly this tree.
include(GNUInstallDirs)

# The programs the package ships. A new program is one more name here (and its units below).
set(SUITE_PROGRAMS metric_gate ip_denylist snagwell_collector backup_auditor quarl_upgrade
                   quarl_config)
install(TARGETS ${SUITE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Shell completion scripts, written at build time by the programs' own `completion` command,
# each installed where its shell looks for it by command name. The sanitizer and fuzzing
# builds, never shipped, skip them.
set(SUITE_COMPLETING_PROGRAMS backup_auditor quarl_config)
if(NOT SUITE_FUZZ AND NOT SUITE_SANITIZE)
  set(completion_dir ${CMAKE_BINARY_DIR}/completions)
  foreach(prog ${SUITE_COMPLETING_PROGRAMS})
    set(outs ${completion_dir}/${prog}.bash ${completion_dir}/_${prog} ${completion_dir}/${prog}.fish)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${completion_dir}
      COMMAND $<TARGET_FILE:${prog}> completion bash > ${completion_dir}/${prog}.bash
      COMMAND $<TARGET_FILE:${prog}> completion zsh > ${completion_dir}/_${prog}
      COMMAND $<TARGET_FILE:${prog}> completion fish > ${completion_dir}/${prog}.fish
      DEPENDS ${prog}
      COMMENT "Writing the shell completion scripts of ${prog}")
    add_custom_target(${prog}_completions ALL DEPENDS ${outs})
    install(FILES ${completion_dir}/${prog}.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${prog})
    install(FILES ${completion_dir}/_${prog} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
    install(FILES ${completion_dir}/${prog}.fish
            DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  endforeach()
endif()

# systemd units and timers. Under the /usr prefix they go where this machine's systemd looks
# for a package's units (its pkg-config file says: /lib/systemd/system on Debian 12); under
# another prefix, to lib/systemd/system beneath it.
set(suite_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(suite_systemd_unitdir systemd systemdsystemunitdir)
  if(suite_systemd_unitdir)
    set(suite_unitdir "${suite_systemd_unitdir}")
  endif()
endif()
set(SUITE_SYSTEMD_UNITDIR "${suite_unitdir}" CACHE PATH "Where the systemd units are installed")
install(FILES
  systemd/metric_gate.service
  systemd/ip_denylist.service systemd/ip_denylist.timer
  systemd/snagwell_collector.service systemd/snagwell_collector.timer
  systemd/backup_auditor@.service systemd/backup_auditor@.timer
  DESTINATION ${SUITE_SYSTEMD_UNITDIR})
# The backup checks' two instances, as links to the template, so that they can be enabled and
# disabled like any other unit.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/systemd)
foreach(type filesystem mysql)
  file(CREATE_LINK backup_auditor@.timer ${CMAKE_BINARY_DIR}/systemd/backup_auditor@${type}.timer SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/backup_auditor@${type}.timer DESTINATION ${SUITE_SYSTEMD_UNITDIR})
endforeach()
# A reload of the firewall is followed by a blocklist run (see the file).
install(FILES systemd/nftables.service.d/ip_denylist.conf
        DESTINATION ${SUITE_SYSTEMD_UNITDIR}/nftables.service.d)

# Documentation: the README and the annotated example configuration.
set(SUITE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/quorvane-node-suite)
install(FILES README.md DESTINATION ${SUITE_DOCDIR})
install(FILES doc/quarl.toml DESTINATION ${SUITE_DOCDIR}/examples)
