#include "core/test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace jxtest {
namespace {

std::string quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string runOracle(const std::vector<std::string>& args, std::string_view input) {
  TempDir dir;
  std::string in = dir.file("input");
  writeFile(in, input);
  std::string command = "/usr/bin/python3 " + quote(sourceDir() + "/core/testdata/oracle.py");
  for (const std::string& a : args) command += " " + quote(a);
  command += " < " + quote(in);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return out;
}

std::string toHex(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xF];
  }
  return out;
}

std::string toHex(std::string_view bytes) { return toHex(bytes.data(), bytes.size()); }

std::string seededBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TIMESTAMP ts(int y, int mo, int d, int h, int mi, int s, int32_t ns) {
  return TIMESTAMP{static_cast<int16_t>(y),
                   static_cast<int16_t>(mo),
                   static_cast<int16_t>(d),
                   static_cast<int16_t>(h),
                   static_cast<int16_t>(mi),
                   static_cast<int16_t>(s),
                   ns};
}

std::string str(const TIMESTAMP& t) {
  char out[64];
  snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", t.jjjj, t.mo, t.tt, t.hh, t.mi, t.ss);
  return out;
}

}  // namespace jxtest
