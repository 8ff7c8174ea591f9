# The installation's layout, before any install rule of the build: the
# directories `cmake --install` makes below the prefix, and the first step of
# its record of what it made (cmake/install_record.cmake; the last step and
# the rules are in cmake/install.cmake). Included by the top CMakeLists.txt
# ahead of the directories, whose install rules run in that order.

set(JX_PKI_PLATFORM_DIR MVPKI/MVPKI5/Linux/x86_64/64)

# Every directory the installation may make: "." is the prefix itself;
# absolute ones lie outside it (the PAM service's and the logrotate rules').
set(JX_INSTALL_DIRS . bin share share/jx7 Temp Backup Resources)
set(dir "")
foreach(part IN ITEMS MVPKI MVPKI5 Linux x86_64 64)
  string(APPEND dir "${part}")
  list(APPEND JX_INSTALL_DIRS "${dir}")
  string(APPEND dir "/")
endforeach()
list(APPEND JX_INSTALL_DIRS ${JX_PKI_PLATFORM_DIR}/lib ${JX_PKI_PLATFORM_DIR}/mvpki
     ${JX_PKI_PLATFORM_DIR}/mvpki/log /etc /etc/pam.d /etc/logrotate.d)

# Every file is placed, whatever the times of the one it replaces: an install
# over another release whose files bear the same modification time (builds
# or checkouts of the same second) would else keep that release's files as
# "Up-to-date". (file(INSTALL) reads this at each call.)
install(CODE "set(ENV{CMAKE_INSTALL_ALWAYS} 1)
set(JX_INSTALL_PHASE begin)
set(JX_INSTALL_DIRS \"${JX_INSTALL_DIRS}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_record.cmake)
