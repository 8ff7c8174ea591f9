# The ctest entries of one GoogleTest program, made each time ctest reads
# the build's tests (cmake/jx.cmake's jx_test writes the call): the program
# lists its tests once it is newer than its list, and each test becomes an
# entry of its own, run in a process of its own.
#
# With JX_TEST_GROUPS set in ctest's environment (scripts/test sets it for
# the checked build's suite, as CI runs it), the short tests of a suite run
# a few to a process instead, at most kGroupSize each: one entry
# "<program>:<suite>.*", or "<program>:<suite>.*<n>" where a suite needs
# several. The long tests that tests/ctest-costs.txt names keep their own
# entries, and with them their place at the front of ctest's schedule. A
# sanitized test program costs about a quarter of a second of CPU to start
# and end: with an entry for each of ~2,800 tests, a third of the checked
# suite's CPU. The Release build's suite keeps a process per test, so each
# test still runs alone in one of the two builds. A group shows no skipped
# test (ctest's skip expression would take a failing group for a skipped
# one); its output names each test that skips or fails.

cmake_policy(VERSION 3.25)
set(kGroupSize 8)

# Adds the entries of `executable` (run in `workdir`, with `environment`, a
# list of NAME=value), listed into `listfile`, the long tests read from
# `costs`.
function(jx_gtest_entries executable workdir listfile costs environment)
  if(NOT EXISTS "${executable}")
    get_filename_component(name "${executable}" NAME)
    add_test("${name}_NOT_BUILT" "${name}_NOT_BUILT")
    return()
  endif()
  if(NOT EXISTS "${listfile}" OR NOT "${listfile}" IS_NEWER_THAN "${executable}")
    execute_process(COMMAND "${executable}" --gtest_list_tests
                    WORKING_DIRECTORY "${workdir}"
                    TIMEOUT 60
                    OUTPUT_VARIABLE output
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${executable} --gtest_list_tests failed (${result}):\n${output}")
    endif()
    # "<suite>." lines, each followed by "  <test>" lines; a comment after
    # a name (a type or value parameter) is no part of it.
    string(REGEX REPLACE "[ \t]*#[^\n]*" "" output "${output}")
    string(REPLACE "\n" ";" lines "${output}")
    set(names "")
    set(suite "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^  +([^ ]+)$")
        list(APPEND names "${suite}.${CMAKE_MATCH_1}")
      elseif(line MATCHES "^([^ ]+)\\.$")
        set(suite "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    list(JOIN names "\n" text)
    file(WRITE "${listfile}" "${text}\n")
  endif()
  file(STRINGS "${listfile}" names)

  if("$ENV{JX_TEST_GROUPS}" STREQUAL "" OR "$ENV{JX_TEST_GROUPS}" STREQUAL "0")
    foreach(name IN LISTS names)
      jx_gtest_entry("${name}" "${name}")
    endforeach()
    return()
  endif()

  # The long tests: costs of 3 s or more ("<name> <runs> <seconds>").
  set(long "")
  if(EXISTS "${costs}")
    file(STRINGS "${costs}" lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ ]+) [0-9]+ ([0-9.]+)$" AND CMAKE_MATCH_2 GREATER_EQUAL 3)
        list(APPEND long "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  # The short tests of each suite, in the program's order; the program
  # names a group (two programs may have suites of one name).
  get_filename_component(program "${executable}" NAME)
  set(suites "")
  foreach(name IN LISTS names)
    if(name IN_LIST long)
      jx_gtest_entry("${name}" "${name}")
      continue()
    endif()
    string(FIND "${name}" "." dot)
    string(SUBSTRING "${name}" 0 ${dot} suite)
    string(MAKE_C_IDENTIFIER "suite_${suite}" key)
    if(NOT DEFINED ${key})
      list(APPEND suites "${suite}")
      set(${key} "")
    endif()
    list(APPEND ${key} "${name}")
  endforeach()
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "suite_${suite}" key)
    list(LENGTH ${key} count)
    if(count EQUAL 1)
      jx_gtest_entry("${${key}}" "${${key}}")
      continue()
    endif()
    math(EXPR parts "(${count} + ${kGroupSize} - 1) / ${kGroupSize}")
    math(EXPR size "(${count} + ${parts} - 1) / ${parts}")
    set(part 0)
    while(${key})
      math(EXPR part "${part} + 1")
      list(LENGTH ${key} left)
      if(left GREATER size)
        list(SUBLIST ${key} 0 ${size} group)
        list(SUBLIST ${key} ${size} -1 ${key})
      else()
        set(group ${${key}})
        set(${key} "")
      endif()
      list(LENGTH group n)
      list(JOIN group ":" filter)
      if(parts EQUAL 1)
        jx_gtest_entry("${program}:${suite}.*" "${filter}" ${n})
      else()
        jx_gtest_entry("${program}:${suite}.*${part}" "${filter}" ${n})
      endif()
    endwhile()
  endforeach()
endfunction()

# One entry `name` running the tests `filter` (a gtest filter), of `count`
# tests when given: a group, allowed two minutes a test (the default's five
# at least).
function(jx_gtest_entry name filter)
  add_test("${name}" "${executable}" "--gtest_filter=${filter}")
  if(ARGC GREATER 2)
    math(EXPR timeout "120 * ${ARGV2}")
    if(timeout LESS 300)
      set(timeout 300)
    endif()
    set_tests_properties("${name}" PROPERTIES
                         WORKING_DIRECTORY "${workdir}"
                         ENVIRONMENT "${environment}"
                         TIMEOUT ${timeout})
  else()
    set_tests_properties("${name}" PROPERTIES
                         WORKING_DIRECTORY "${workdir}"
                         ENVIRONMENT "${environment}"
                         SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endfunction()
