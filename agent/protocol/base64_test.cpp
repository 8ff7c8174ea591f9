// Base64 against RFC 4648's vectors and Python's base64 module, and the
// refusal of every text the encoder would not write.
#include "agent/protocol/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agent/protocol/frame_test_util.h"
#include "agent/protocol/python_peer_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using jxtest::bytes;

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(jx7::base64Encode(plain, std::strlen(plain)), encoded);
    Bytes decoded{1, 2, 3};
    EXPECT_TRUE(jx7::base64Decode(encoded, &decoded));
    EXPECT_EQ(decoded, bytes(plain));
  }
}

// Random data of every length up to 300 and one large block, encoded by
// Python's base64 module; each side reads the other's text.
TEST(Base64, AgreesWithPython) {
  std::mt19937 random(4648);
  std::vector<Bytes> data;
  for (std::size_t n = 0; n <= 300; ++n) data.emplace_back(n);
  data.emplace_back(100000);
  for (Bytes& d : data) {
    for (std::uint8_t& b : d) b = static_cast<std::uint8_t>(random());
  }
  jxtest::TempDir dir;
  std::string lines;
  for (const Bytes& d : data) lines += peertest::hex(d.data(), d.size()) + "\n";
  jxtest::writeFile(dir.file("data"), lines);
  const std::string command =
      "/usr/bin/python3 -c 'import base64, sys\n"
      "for line in open(sys.argv[1]): "
      "print(base64.b64encode(bytes.fromhex(line.strip())).decode())'"
      " " +
      dir.file("data");
  FILE* python = ::popen(command.c_str(), "r");
  ASSERT_NE(python, nullptr);
  std::string output;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, python)) > 0;)
    output.append(chunk, n);
  ASSERT_EQ(::pclose(python), 0);

  std::size_t at = 0;
  for (const Bytes& d : data) {
    SCOPED_TRACE(d.size());
    const std::size_t end = output.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string theirs = output.substr(at, end - at);
    at = end + 1;
    EXPECT_EQ(jx7::base64Encode(d.data(), d.size()), theirs);
    Bytes decoded;
    EXPECT_TRUE(jx7::base64Decode(theirs, &decoded));
    EXPECT_EQ(decoded, d);
  }
  EXPECT_EQ(at, output.size());
}

// What the encoder never writes is an error, and leaves nothing behind.
TEST(Base64, AnythingElseIsRefusedWhole) {
  const std::pair<const char*, std::string> refused[] = {
      {"a length not a multiple of 4", "Zm9vY"},
      {"padding short of a group", "Zg="},
      {"no padding", "Zg"},
      {"three padding characters", "Z==="},
      {"four padding characters", "===="},
      {"'=' inside", "Zg==Zm9v"},
      {"'=' inside a group", "Zm=v"},
      {"'=' first", "=Zm9"},
      {"a line break", "Zm9v\nYmFy"},
      {"a trailing line break", "Zm9vYmFy\n"},
      {"a leading blank", " Zm9vYmF"},
      {"a trailing blank", "Zm9vYmF "},
      {"the URL-safe alphabet", "Zm9-"},
      {"the URL-safe alphabet", "Zm9_"},
      {"a NUL", std::string("Zm\0v", 4)},
      {"a byte above 0x7f", "Zm\xc3v"},
      {"unused bits set before '=='", "Zh=="},
      {"unused bits set before '='", "Zm9="},
  };
  for (const auto& [what, text] : refused) {
    SCOPED_TRACE(what);
    Bytes decoded{1, 2, 3};
    EXPECT_FALSE(jx7::base64Decode(text, &decoded));
    EXPECT_TRUE(decoded.empty());
  }
}

}  // namespace
