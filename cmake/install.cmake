# What `cmake --install` puts where (included once every directory is added).
#
# One installation directory, the prefix (default /opt/jx7), laid out as the
# programs look for their companions (cmake/install_layout.cmake):
#   bin/      jxagent, jxkeeper, jxkeeper-session, jxjobmsg, jxsvcmgr, setup; libjxcore.so,
#             libjxsmtp.so, libjxkeystore.so, libjxcompress.so; JX.msl; the
#             configuration (jxagent.ini, jxsvcmgr.ini, JX7.smd, JX7.smc),
#             written from the samples only where no such file exists yet
#   Temp/, Backup/, Resources/   the agent's and the service manager's logs
#             and work files, backups, downloaded resources
#   MVPKI/MVPKI5/Linux/x86_64/64/   the PKI library set, where
#             `setup install instdir=<prefix>` places it
#   share/jx7/  the commented samples as shipped, the PAM service file, the
#             logrotate rules for this prefix (logrotate), the README, the
#             uninstall script and the record of the install
# and the PAM service file as /etc/pam.d/jx7agent and the logrotate rules as
# /etc/logrotate.d/jx7 when the prefix is a system directory (/usr...,
# /opt... or /), each unless one is there already.
# DESTDIR is honoured throughout. Programs and libraries find each other
# through $ORIGIN (set before the targets were made).

install(TARGETS jxagent jxsvcmgr RUNTIME DESTINATION bin)
# jxkeeper, jxkeeper-session and jxjobmsg: their own directories install
# them into bin/. The keeper needs no library of ours, and linked statically
# it has no dynamic section to hold a search path.
set_target_properties(jxkeeper PROPERTIES INSTALL_RPATH "")
install(TARGETS jxcore jxsmtp jxkeystore jxcompress LIBRARY DESTINATION bin)
install(FILES ${JX_ROOT}/agent/core/JX.msl DESTINATION bin)
install(PROGRAMS ${CMAKE_BINARY_DIR}/setup/setup DESTINATION bin)

install(TARGETS mvpki mvpki_thread mvopenssl_crypto mvopenssl_ssl
        LIBRARY DESTINATION ${JX_PKI_PLATFORM_DIR}/lib)
if(TARGET log_api)
  install(TARGETS log_api LIBRARY DESTINATION ${JX_PKI_PLATFORM_DIR}/mvpki/log)
endif()
install(FILES ${JX_ROOT}/setup/_mvpki_log.cfg DESTINATION ${JX_PKI_PLATFORM_DIR}/mvpki/log)

set(JX_SAMPLES
  ${JX_ROOT}/install/jxagent.ini
  ${JX_ROOT}/install/jxsvcmgr.ini
  ${JX_ROOT}/install/JX7.smd
  ${JX_ROOT}/install/JX7.smc)
install(FILES ${JX_SAMPLES} ${JX_ROOT}/platform/posix/jx7agent.pam ${JX_ROOT}/README.md
        DESTINATION share/jx7)
# The uninstall script names the build it came with (--version).
install(CODE "set(_jx_uninstall \"${JX_ROOT}/scripts/uninstall\")
set(_jx_uninstall_out \"${CMAKE_BINARY_DIR}/install-gen/uninstall\")
set(_jx_build_text \"${JX_BUILD_ID_TEXT}\")")
install(CODE [==[
  file(READ "${_jx_uninstall}" script)
  file(STRINGS "${_jx_build_text}" build LIMIT_COUNT 1)
  string(REPLACE "\nbuild=\"\"\n" "\nbuild=\"${build}\"\n" script "${script}")
  file(WRITE "${_jx_uninstall_out}" "${script}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/jx7" TYPE PROGRAM
       FILES "${_jx_uninstall_out}")]==])

# The configuration: the settings may hold passwords and the programs write
# into these files, so they are private to their user; a configured
# installation keeps its own files (the install's record marks them, so
# that an uninstall keeps them too).
set(JX_INSTALL_CONFIG /etc/pam.d/jx7agent)
foreach(sample IN LISTS JX_SAMPLES)
  get_filename_component(name ${sample} NAME)
  list(APPEND JX_INSTALL_CONFIG bin/${name})
  install(CODE "
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${name}\")
    if(EXISTS \"\${target}\")
      message(STATUS \"Kept: \${target}\")
    else()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/bin\" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE FILES \"${sample}\")
    endif()")
endforeach()

# The logrotate rules name the installation's Temp/, known only now.
set(JX_LOGROTATE_RULES ${CMAKE_BINARY_DIR}/install-gen/logrotate)
install(CODE "
  foreach(dir IN ITEMS Temp Backup Resources)
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}\")
  endforeach()
  file(READ \"${JX_ROOT}/install/jx7.logrotate\" rules)
  string(REPLACE \"@PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" rules \"\${rules}\")
  file(WRITE \"${JX_LOGROTATE_RULES}\" \"\${rules}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/jx7\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${JX_LOGROTATE_RULES}\")
  if(\"\${CMAKE_INSTALL_PREFIX}\" MATCHES \"^/(usr|opt)(/|$)\" OR \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/\")
    if(EXISTS \"\$ENV{DESTDIR}/etc/pam.d/jx7agent\")
      message(STATUS \"Kept: \$ENV{DESTDIR}/etc/pam.d/jx7agent\")
    else()
      file(INSTALL DESTINATION /etc/pam.d TYPE FILE RENAME jx7agent
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
           FILES \"${JX_ROOT}/platform/posix/jx7agent.pam\")
    endif()
    if(EXISTS \"\$ENV{DESTDIR}/etc/logrotate.d/jx7\")
      message(STATUS \"Kept: \$ENV{DESTDIR}/etc/logrotate.d/jx7\")
    else()
      file(INSTALL DESTINATION /etc/logrotate.d TYPE FILE RENAME jx7
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${JX_LOGROTATE_RULES}\")
    endif()
  else()
    # The host's files are a system installation's to place: say which.
    message(STATUS \"Not placed (the prefix \${CMAKE_INSTALL_PREFIX} is no system directory): \"
                   \"/etc/pam.d/jx7agent (copy \${CMAKE_INSTALL_PREFIX}/share/jx7/jx7agent.pam) \"
                   \"and /etc/logrotate.d/jx7 (copy \${CMAKE_INSTALL_PREFIX}/share/jx7/logrotate)\")
  endif()")

# The record of what the install made and placed (share/jx7/installed).
install(CODE "set(JX_INSTALL_PHASE end)\nset(JX_INSTALL_CONFIG \"${JX_INSTALL_CONFIG}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_record.cmake)
