// Helpers of jxcore's tests: core/testdata/oracle.py (Python's standard
// library and python3-cryptography as outside oracles), hex and line helpers
// for its answers, and TIMESTAMP builders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jxcore.h"

namespace jxtest {

// The oracle's standard output for the arguments, with input on its standard
// input; fails the current test when the oracle fails.
std::string runOracle(const std::vector<std::string>& args, std::string_view input = {});

std::string toHex(const void* data, size_t size);
std::string toHex(std::string_view bytes);
std::string fromHex(std::string_view hex);

// `size` bytes of a fixed generator: the same for a seed on every run, so
// that a failure can be run again.
std::string seededBytes(size_t size, uint32_t seed);

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

TIMESTAMP ts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int32_t ns = 0);
// "yyyy-mm-dd hh:mm:ss" of the six fields.
std::string str(const TIMESTAMP& t);

}  // namespace jxtest
