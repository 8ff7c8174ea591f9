# cmake -DSOURCE=<source root> -DOUTPUT=<file> -P build_commit.cmake
# Run at every build: the commit the source tree stands at, written to OUTPUT
# only when it differs from what is there, so that a build of the same
# commit makes nothing new. Nothing when the source is no git checkout of its
# own (an unpacked archive, also one inside another repository) or git is
# missing.
set(commit "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE}" rev-parse --show-toplevel --short=12 HEAD
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^([^\n]*)\n([0-9a-f]+)\n$")
    set(top "${CMAKE_MATCH_1}")
    set(hash "${CMAKE_MATCH_2}")
    file(REAL_PATH "${SOURCE}" source)
    file(REAL_PATH "${top}" top)
    if(top STREQUAL source)
      set(commit "${hash}")
    endif()
  endif()
endif()
set(old "<none>")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL commit)
  file(WRITE "${OUTPUT}" "${commit}")
endif()
