#include "agent/base/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using jxtest::TempDir;

std::string hex(const unsigned char* digest) {
  return std::string(sys::MD5Digest::toHexString(digest).c_str());
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(MD5, Rfc1321TestSuite) {
  const char* suite[][2] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& row : suite) {
    unsigned char digest[16];
    MD5Buffer(row[0], std::strlen(row[0]), digest);
    EXPECT_EQ(lower(hex(digest)), row[1]) << row[0];
  }
  unsigned char digest[16];
  MD5Buffer("abc", 3, digest);
  EXPECT_EQ(hex(digest), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(MD5, AgreesWithPythonForEveryLengthAndChunking) {
  TempDir dir;
  std::mt19937 random(3);
  std::vector<std::string> inputs;
  for (std::size_t n = 0; n <= 200; ++n) inputs.emplace_back(n, '\0');
  inputs.emplace_back(1 << 20, '\0');
  std::string list;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (char& c : inputs[i]) c = static_cast<char>(random());
    const std::string path = dir.file(std::to_string(i));
    jxtest::writeFile(path, inputs[i]);
    list += " " + path;
  }
  const std::string command =
      "/usr/bin/python3 -c 'import hashlib,sys\n"
      "for p in sys.argv[1:]: print(hashlib.md5(open(p,\"rb\").read()).hexdigest())'" +
      list;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64];
  for (const std::string& input : inputs) {
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    const std::string expected(line, 32);
    // One shot, and through the running digest in uneven pieces.
    unsigned char digest[16];
    MD5Buffer(input.data(), input.size(), digest);
    ASSERT_EQ(lower(hex(digest)), expected) << input.size();
    sys::MD5Digest running;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t piece = std::min<std::size_t>(input.size() - at, 1 + random() % 97);
      running.update(input.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(lower(hex(running.digest().data())), expected) << input.size();
  }
  EXPECT_EQ(pclose(pipe), 0);
}

TEST(MD5, DigestStartsAfreshAndFinalWipes) {
  sys::MD5Digest d;
  d.update("ab", 2);
  d.update("c", 1);
  EXPECT_EQ(hex(d.digest().data()), "900150983CD24FB0D6963F7D28E17F72");
  d.update("abc", 3);
  EXPECT_EQ(hex(d.digest().data()), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(hex(d.digest().data()), "D41D8CD98F00B204E9800998ECF8427E");

  // The routines: after the final step nothing of the last digest is left,
  // and the same context serves the next one.
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, "x", 1);
  unsigned char digest[16];
  MD5Final(digest, &context);
  EXPECT_EQ(hex(digest), "9DD4E461268C8034F5C8564E155C67A6");
  EXPECT_FALSE(context.started);
  MD5Update(&context, "ab", 2);
  MD5Update(&context, "c", 1);
  MD5Final(digest, &context);
  EXPECT_EQ(hex(digest), "900150983CD24FB0D6963F7D28E17F72");
  MD5Init(&context);
  MD5Final(digest, &context);
  EXPECT_EQ(hex(digest), "D41D8CD98F00B204E9800998ECF8427E");
}

// current() samples the running state: hashing goes on as if it had not
// been called, and a fresh or just finished digest samples the empty input.
TEST(MD5, CurrentLeavesTheRunningStateAlone) {
  sys::MD5Digest d;
  EXPECT_EQ(hex(d.current().data()), "D41D8CD98F00B204E9800998ECF8427E");
  d.update("ab", 2);
  EXPECT_EQ(hex(d.current().data()), "187EF4436122D1CC2F40DC2B92F0EBA0");  // "ab"
  EXPECT_EQ(hex(d.current().data()), "187EF4436122D1CC2F40DC2B92F0EBA0");
  d.update("c", 1);
  EXPECT_EQ(hex(d.digest().data()), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(hex(d.current().data()), "D41D8CD98F00B204E9800998ECF8427E");
}

}  // namespace
