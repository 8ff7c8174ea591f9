# Helpers shared by every directory: tests, fuzz targets and export checks.

# Test code is compiled without optimisation and with line tables only: the
# tests run the code under test, which keeps the build's flags, and most of the
# build is test objects. The sanitizers stay on everywhere.
set(JX_TEST_CXX_OPTIONS -O0 -g1)

# jx_test_program(<target>): test programs are not position independent. A
# sanitized position-independent program spends most of its start-up on
# hundreds of thousands of relocations, and ctest starts one process per test.
function(jx_test_program target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:-fno-pie>)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# jx_build_identity(): called once, before any program. The build's
# identity (cmake/build_id.cmake: its time and the commit of the source) in
# one small object, jx_build_id. A step that runs at every build notes the
# commit (cmake/build_commit.cmake); the object is made anew only when that
# changed, so a commit costs one tiny compile and the links of the programs
# that hold it, and a build of an unchanged tree links nothing. JX_BUILD_ID_TEXT
# names a file with the identity's text.
function(jx_build_identity)
  set(dir ${CMAKE_BINARY_DIR}/build_id)
  set(commit ${dir}/commit)
  set(source ${dir}/build_id.c)
  set(JX_BUILD_ID_TEXT ${dir}/text PARENT_SCOPE)
  add_custom_target(jx_build_commit
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DOUTPUT=${commit}
            -P ${JX_ROOT}/cmake/build_commit.cmake
    BYPRODUCTS ${commit}
    VERBATIM)
  add_custom_command(OUTPUT ${source} BYPRODUCTS ${dir}/text
    COMMAND ${CMAKE_COMMAND} -DCOMMIT=${commit} -DOUTPUT=${source} -DTEXT=${dir}/text
            -P ${JX_ROOT}/cmake/build_id.cmake
    DEPENDS ${commit} ${JX_ROOT}/cmake/build_id.cmake
    VERBATIM)
  add_library(jx_build_id OBJECT ${source})
  # Data alone: nothing for the sanitizers to watch, and the programs that are
  # never sanitized (the lean keeper) take it too.
  set_property(TARGET jx_build_id PROPERTY COMPILE_OPTIONS -Wall -Wextra)
  add_dependencies(jx_build_id jx_build_commit)
endfunction()

# jx_build_stamp(<target>): the program holds the build's identity
# (jx_build_epoch and jx_build_identity, agent/base/version.h). Programs
# without it (the tests) show none: nothing of theirs is linked again at a
# commit.
function(jx_build_stamp target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:jx_build_id>)
  add_dependencies(${target} jx_build_id)
endfunction()

# jx_static_sanitizer_runtimes(): called once all directories are added.
# Every program of the sanitized build takes the sanitizers' runtimes in
# statically. The shared runtimes are two libraries with ~6 MB of zeroed data
# each, which LeakSanitizer scans at every exit (a page fault per page), plus
# their own loading and relocations: that is about a third of what a process
# that runs one test costs, and ctest starts one per test; the tests start
# jxkeeper and the other programs hundreds of times more. A program that
# loads one of our sanitized shared libraries keeps the shared runtime (two
# runtimes in one process abort with "ASan runtime does not come first"):
# programs linked to one are found here; those that dlopen one are named in
# JX_SHARED_SANITIZER_RUNTIME.
set(JX_SHARED_SANITIZER_RUNTIME
  platform_test         # jx_dl_sample
  core_classes_test     # jxcore
  core_dlopen_test      # jxcore
  keystore_test         # jxkeystore
  smtp_test             # jxsmtp, jx_mapi_stub
  zrpki_test            # the PKI libraries, zrpki_fake_companion
  zrpki_pkcs11_test     # zrpki_p11_testmod
  setup_test            # the PKI library set it installs
  jxagent               # jxsmtp (the mail binding)
  agent_core_test       # jxsmtp beside it (the mail binding)
  agent_commands_test   # the jxsmtp stub
  svcmgr_test           # the libmvpki stand-ins
  zrpki2_stub_test      # the libmvpki stand-ins
  zrpki_dn_fuzz_replay  # the OpenSSL companions
  zrpki_pem_fuzz_replay # the OpenSSL companions
  zrpki_crl_fuzz_replay # the OpenSSL companions
  zrpki_pkcs10_fuzz_replay  # the OpenSSL companions
  zrpki_pkcs7_fuzz_replay   # the OpenSSL companions
  zrpki_ocsp_fuzz_replay    # the OpenSSL companions
  zrpki_http_fuzz_replay    # the OpenSSL companions
  zrpki_pkcs12_fuzz_replay  # the OpenSSL companions
  zrpki_cmc_fuzz_replay     # the OpenSSL companions
  zrpki_capi_store_fuzz_replay  # the OpenSSL companions
  jxagent_busy          # jxsmtp (jxagent with a stand-in job module)
  jxagent_partners      # jxsmtp (jxagent with stand-in transfer sessions)
  jxsvcmgr)             # libmvpki (TLS on the TCP transport)
function(jx_static_sanitizer_runtimes)
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "EXECUTABLE" OR target IN_LIST JX_SHARED_SANITIZER_RUNTIME)
        continue()
      endif()
      set(shared OFF)
      get_target_property(libs ${target} LINK_LIBRARIES)
      foreach(lib IN LISTS libs)
        if(TARGET ${lib})
          get_target_property(libType ${lib} TYPE)
          if(libType STREQUAL "SHARED_LIBRARY" OR libType STREQUAL "MODULE_LIBRARY")
            set(shared ON)
          endif()
        endif()
      endforeach()
      if(NOT shared)
        set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS -static-libasan -static-libubsan)
      endif()
    endforeach()
  endwhile()
endfunction()

# jx_unity_library(<target> [BATCH <n>] [BY_DIRECTORY])
# A library's C++ sources are compiled in batches of <n> (16 by default), or
# one batch per source directory with BY_DIRECTORY: the headers its files
# share are then parsed, and their inline and template code compiled, once per
# batch rather than once per file. Both CI builds compile every library, and
# most of a library file's compile time is its headers. The files of a batch
# are one translation unit, so their file-local names (anonymous namespaces,
# static) must differ: a helper two files need goes into a shared header, one
# a file keeps is named after what it does there.
function(jx_unity_library target)
  cmake_parse_arguments(U "BY_DIRECTORY" "BATCH" "" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH 16)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${U_BATCH})
  if(U_BY_DIRECTORY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(src IN LISTS sources)
      if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir})
      cmake_path(GET src PARENT_PATH dir)
      cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${JX_ROOT} OUTPUT_VARIABLE group)
      string(MAKE_C_IDENTIFIER "${group}" group)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    endforeach()
  endif()
endfunction()

# jx_test(<name> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest executable; its tests are discovered when ctest runs. Every
# test target reuses one precompiled GoogleTest/GoogleMock header
# (jx_test_pch in tests/support), so the headers are parsed once per build.
function(jx_test name)
  if(NOT JX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} jx_testsupport GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${JX_TEST_CXX_OPTIONS}>)
  jx_test_program(${name})
  # Test files are compiled in batches: each file's share of GoogleTest's
  # templates and of the project's headers is then compiled once per batch.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 24)
  target_precompile_headers(${name} REUSE_FROM jx_test_pch)
  foreach(src IN LISTS T_SOURCES)
    if(src MATCHES "\\.c$")  # C sources (header checks) take no C++ header
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                             SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # Tests start in a directory of the build tree: what they write with a
  # relative path never lands in the sources (test data is found through
  # JX_SOURCE_DIR).
  set(workdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.cwd)
  file(MAKE_DIRECTORY ${workdir})
  # Its tests are listed when ctest runs (as gtest_discover_tests' PRE_TEST
  # mode does): an entry each, or with JX_TEST_GROUPS a few per suite
  # (cmake/gtest_entries.cmake).
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
    "include([==[${JX_ROOT}/cmake/gtest_entries.cmake]==])
jx_gtest_entries([==[$<TARGET_FILE:${name}>]==] [==[${workdir}]==] [==[${base}_tests.txt]==]
                 [==[${JX_ROOT}/tests/ctest-costs.txt]==]
                 [==[JX_SOURCE_DIR=${JX_ROOT};JX_BINARY_DIR=${CMAKE_BINARY_DIR}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# jx_fuzz(<name> SOURCES <files...> [LIBS <targets...>])
# The sources define LLVMFuzzerTestOneInput. With -DJX_FUZZ=ON (clang) this is
# a libFuzzer binary; in the normal build it is a replay of the small corpus in
# testdata/fuzz/<name>/ through the same entry point, registered with ctest.
function(jx_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(JX_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(JX_TESTS AND JX_FUZZ_REPLAYS)
    add_executable(${name}_replay ${F_SOURCES})
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS} jx_fuzz_replay)
    target_compile_options(${name}_replay PRIVATE ${JX_TEST_CXX_OPTIONS})
    jx_test_program(${name}_replay)
    add_test(NAME fuzz_replay.${name}
             COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${name})
  endif()
endfunction()

# jx_export_test(<shared-library-target> <list-file>)
# The library's dynamic symbol table must equal the names in <list-file>
# (one per line, '#' starts a comment).
function(jx_export_test target list)
  if(NOT JX_TESTS)
    return()
  endif()
  add_test(NAME exports.${target}
           COMMAND /usr/bin/python3 ${JX_ROOT}/tests/support/check_exports.py
                   $<TARGET_FILE:${target}> ${CMAKE_CURRENT_SOURCE_DIR}/${list})
endfunction()

# jx_no_undefined(<shared-library-target>)
# A shared deliverable must resolve every symbol it uses. Not checked in fuzz
# builds: clang links its sanitizer runtime into executables only.
function(jx_no_undefined target)
  if(NOT JX_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
