// Test helper: runs core/testdata/oracle.py (Python's standard library and
// python3-cryptography as outside oracles) and hex helpers for its answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jxtest {

// The oracle's standard output for the arguments, with input on its standard
// input; fails the current test when the oracle fails.
std::string runOracle(const std::vector<std::string>& args, std::string_view input = {});

std::string toHex(const void* data, size_t size);
std::string toHex(std::string_view bytes);
std::string fromHex(std::string_view hex);

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

}  // namespace jxtest
