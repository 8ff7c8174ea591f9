# cmake -DJX_SOURCE=<root> -DWORK=<directory> -DCC=<C compiler> -DCXX=<C++ compiler>
#       -P check.cmake
# The build identity (jx_build_identity and jx_build_stamp in cmake/jx.cmake)
# on two programs of its own, built in WORK: both show one identity, its time
# SOURCE_DATE_EPOCH's where that is set (the same identity byte for byte
# when built again) or else the time of the build, and the commit git names
# once the source is a checkout. A commit makes one object anew and links the
# programs again; an unchanged tree builds nothing, and an edit keeps the
# identity.
cmake_minimum_required(VERSION 3.25)
unset(ENV{SOURCE_DATE_EPOCH})
set(ENV{TZ} UTC)
find_program(GIT git)
if(NOT GIT)
  message("SKIPPED: git is missing")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt ${CMAKE_CURRENT_LIST_DIR}/main.cpp
     DESTINATION ${WORK}/src)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${rc}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# A build in the environment given: what it compiled and linked in `made`
# (one word a step: C, CXX, link), the first program's output in `shown`;
# the second program shows the same identity.
function(build_and_run)
  run(${CMAKE_COMMAND} -E env ${ARGN} ${CMAKE_COMMAND} --build ${WORK}/build)
  string(REGEX MATCHALL "Building (C|CXX) object|Linking" steps "${out}")
  list(TRANSFORM steps REPLACE "Building (C|CXX) object" "\\1")
  list(TRANSFORM steps REPLACE "Linking" "link")
  list(SORT steps)
  run(${WORK}/build/stamp_check)
  set(shown "${out}")
  run(${WORK}/build/stamp_other)
  string(REGEX REPLACE "^[^\n]*\n" "" identity "${shown}")
  string(REGEX REPLACE "^[^\n]*\n" "" other "${out}")
  if(NOT identity STREQUAL other)
    message(FATAL_ERROR "two programs of one build show ${identity} and ${other}")
  endif()
  set(made "${steps}" PARENT_SCOPE)
  set(shown "${shown}" PARENT_SCOPE)
endfunction()

function(expect what got wanted)
  if(NOT got STREQUAL wanted)
    message(FATAL_ERROR "${what}:\n  ${got}\nand not\n  ${wanted}")
  endif()
endfunction()

function(commit)
  run(${GIT} -C ${WORK}/src add -A)
  run(${GIT} -C ${WORK}/src -c user.name=check -c user.email=check@localhost commit -q -m step)
  run(${GIT} -C ${WORK}/src rev-parse --short=12 HEAD)
  string(STRIP "${out}" out)
  set(hash "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build -G Ninja -DJX_SOURCE=${JX_SOURCE}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})

# No checkout of its own (the directory lies inside the project's): no commit.
set(epoch SOURCE_DATE_EPOCH=1700000000)
build_and_run(${epoch})
expect("with SOURCE_DATE_EPOCH=1700000000, no checkout" "${shown}"
       "1700000000 2023-11-14 22:13:20\n1.0 (built 2023-11-14 22:13:20 UTC)\n")
build_and_run(${epoch})
expect("built again, unchanged" "${made}" "")

run(${GIT} -C ${WORK}/src init -q)
commit()
build_and_run(${epoch})
expect("after the first commit" "${shown}"
       "1700000000 2023-11-14 22:13:20\n1.0 (built 2023-11-14 22:13:20 UTC, commit ${hash})\n")
expect("a commit makes" "${made}" "C;link;link")
build_and_run(${epoch})
expect("built again, unchanged" "${made}" "")

# An edit without a commit: the programs change, the identity does not.
file(APPEND ${WORK}/src/main.cpp "// an edit\n")
build_and_run(--unset=SOURCE_DATE_EPOCH)
expect("an edit makes" "${made}" "CXX;CXX;link;link")
expect("an edit shows" "${shown}"
       "1700000000 2023-11-14 22:13:20\n1.0 (built 2023-11-14 22:13:20 UTC, commit ${hash})\n")

# Its commit: the time of that build and the new commit.
commit()
string(TIMESTAMP before "%s" UTC)
build_and_run(--unset=SOURCE_DATE_EPOCH)
string(TIMESTAMP after "%s" UTC)
expect("the second commit makes" "${made}" "C;link;link")
set(pattern "^([0-9]+) ([0-9-]+ [0-9:]+)\n1\\.0 \\(built ([0-9-]+ [0-9:]+) UTC, commit ([0-9a-f]+)\\)\n$")
if(NOT shown MATCHES "${pattern}")
  message(FATAL_ERROR "the program shows: ${shown}")
endif()
if(CMAKE_MATCH_1 LESS before OR CMAKE_MATCH_1 GREATER after
   OR NOT CMAKE_MATCH_3 STREQUAL CMAKE_MATCH_2 OR NOT CMAKE_MATCH_4 STREQUAL hash)
  message(FATAL_ERROR "built between ${before} and ${after} at commit ${hash}, the program shows: ${shown}")
endif()
file(REMOVE_RECURSE ${WORK})
