# Builds the compression library and its round-trip fuzz target in the fuzz
# configuration the README names (clang-14, -DJX_FUZZ=ON), in a build
# directory of its own: the checked build uses g++, and code that only g++
# accepts would otherwise break the fuzz build unnoticed. Only these targets
# are built, to keep the suite's cost small.
#
# cmake -DJX_SOURCE=<root> -DJX_FUZZ_BINARY=<build directory> -P fuzz_build_check.cmake
foreach(var JX_SOURCE JX_FUZZ_BINARY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
find_program(CLANG_CC clang-14)
find_program(CLANG_CXX clang++-14)
if(NOT CLANG_CC OR NOT CLANG_CXX)
  message(FATAL_ERROR "clang-14 is missing (scripts/setup-deps installs it)")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${JX_SOURCE} -B ${JX_FUZZ_BINARY} -G Ninja
          -DCMAKE_C_COMPILER=${CLANG_CC} -DCMAKE_CXX_COMPILER=${CLANG_CXX}
          -DJX_FUZZ=ON -DJX_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
          # Whether clang accepts the code does not hang on optimisation:
          # without it the check costs half as much on a busy machine.
          -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0
  OUTPUT_QUIET
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the fuzz build failed")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${JX_FUZZ_BINARY} -j 2 --target jx_compress fuzz_lzp_roundtrip
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the compression library with clang-14 failed")
endif()
