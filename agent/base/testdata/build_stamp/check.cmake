# cmake -DJX_SOURCE=<root> -DWORK=<directory> -DCC=<C compiler> -DCXX=<C++ compiler>
#       -P check.cmake
# The build stamp of the programs (jx_build_stamp in cmake/jx.cmake) on a
# program of its own, built in WORK: with SOURCE_DATE_EPOCH set the program
# shows that time, and a link again makes the same stamp byte for byte;
# without it, the time of its link.
cmake_minimum_required(VERSION 3.25)
unset(ENV{SOURCE_DATE_EPOCH})
set(ENV{TZ} UTC)
file(REMOVE_RECURSE ${WORK})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt ${CMAKE_CURRENT_LIST_DIR}/main.cpp
     DESTINATION ${WORK}/src)
set(stamp ${WORK}/build/CMakeFiles/stamp_check.dir/build_stamp.o)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${rc}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# A link (main.cpp made newer) in the environment given; the program's output.
function(link_and_run)
  file(TOUCH ${WORK}/src/main.cpp)
  run(${CMAKE_COMMAND} -E env ${ARGN} ${CMAKE_COMMAND} --build ${WORK}/build)
  run(${WORK}/build/stamp_check)
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build -G Ninja -DJX_SOURCE=${JX_SOURCE}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})

link_and_run(SOURCE_DATE_EPOCH=1700000000)
if(NOT out STREQUAL "1700000000 2023-11-14 22:13:20\n")
  message(FATAL_ERROR "with SOURCE_DATE_EPOCH=1700000000 the program shows: ${out}")
endif()
file(READ ${stamp} first HEX)
link_and_run(SOURCE_DATE_EPOCH=1700000000)
file(READ ${stamp} second HEX)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "two links with one SOURCE_DATE_EPOCH made different stamps")
endif()

string(TIMESTAMP before "%s" UTC)
link_and_run(--unset=SOURCE_DATE_EPOCH)
string(TIMESTAMP after "%s" UTC)
if(NOT out MATCHES "^([0-9]+) [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\n$"
   OR CMAKE_MATCH_1 LESS before OR CMAKE_MATCH_1 GREATER after)
  message(FATAL_ERROR "linked between ${before} and ${after}, the program shows: ${out}")
endif()
file(REMOVE_RECURSE ${WORK})
