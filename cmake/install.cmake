# What `cmake --install` puts where (included once every directory is added).
#
# One installation directory, the prefix (default /opt/jx7), laid out as the
# programs look for their companions:
#   bin/      jxagent, jxkeeper, jxkeeper-session, jxjobmsg, jxsvcmgr, setup; libjxcore.so,
#             libjxsmtp.so, libjxkeystore.so, libjxcompress.so; JX.msl; the
#             configuration (jxagent.ini, jxsvcmgr.ini, JX7.smd, JX7.smc),
#             written from the samples only where no such file exists yet
#   Temp/     the agent's and the service manager's logs and work files (the
#             agent adds Backup/ and Resources/ beside it)
#   MVPKI/MVPKI5/Linux/x86_64/64/   the PKI library set, where
#             `setup install instdir=<prefix>` places it
#   share/jx7/  the commented samples as shipped and the PAM service file
# and the PAM service file as /etc/pam.d/jx7agent when the prefix is a
# system directory (/usr..., /opt... or /), unless one is there already.
# DESTDIR is honoured throughout. Programs and libraries find each other
# through $ORIGIN (set before the targets were made).

set(JX_PKI_PLATFORM_DIR MVPKI/MVPKI5/Linux/x86_64/64)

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
install(FILES ${JX_SAMPLES} ${JX_ROOT}/platform/posix/jx7agent.pam DESTINATION share/jx7)

# The configuration: the settings may hold passwords and the programs write
# into these files, so they are private to their user; a configured
# installation keeps its own files.
foreach(sample IN LISTS JX_SAMPLES)
  get_filename_component(name ${sample} NAME)
  install(CODE "
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${name}\")
    if(EXISTS \"\${target}\")
      message(STATUS \"Kept: \${target}\")
    else()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/bin\" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE FILES \"${sample}\")
    endif()")
endforeach()

install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/Temp\")
  if(\"\${CMAKE_INSTALL_PREFIX}\" MATCHES \"^/(usr|opt)(/|$)\" OR \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/\")
    if(EXISTS \"\$ENV{DESTDIR}/etc/pam.d/jx7agent\")
      message(STATUS \"Kept: \$ENV{DESTDIR}/etc/pam.d/jx7agent\")
    else()
      file(INSTALL DESTINATION /etc/pam.d TYPE FILE RENAME jx7agent
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
           FILES \"${JX_ROOT}/platform/posix/jx7agent.pam\")
    endif()
  endif()")
