#include "agent/filetransfer/control_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace control_block_test {

// The block's text up to its NUL.
std::string text(const std::vector<char>& block) { return std::string(block.data()); }

std::span<const char> view(const std::string& s) {
  return std::span<const char>(s.data(), s.size());
}

TEST(ControlBlock, TheExampleByteForByte) {
  std::vector<char> block(64, 'x');
  block[0] = '\0';
  ASSERT_EQ(ft::addControlOID(block, 7), 0);
  ASSERT_EQ(ft::addControlSize(block, 120), 0);
  // Header 6 bytes, OID entry 14 at offset 6, SIZ entry 16 at offset 20, NUL at 36.
  const char expected[] = "00036:00014-OID='7';00016-SIZ='120';";
  ASSERT_EQ(std::memcmp(block.data(), expected, 37), 0) << text(block);
  EXPECT_EQ(block[37], 'x');  // nothing written past the NUL
  EXPECT_EQ(ft::controlBlockLength(block), 36);

  std::int32_t oid = 0;
  std::int64_t size = 0;
  EXPECT_EQ(ft::getControlInt(block, "OID", oid), 0);
  EXPECT_EQ(oid, 7);
  EXPECT_EQ(ft::getControlSize(block, size), 0);
  EXPECT_EQ(size, 120);
  EXPECT_EQ(ft::getControlInt(block, "SIZ", oid), 0);
  EXPECT_EQ(oid, 120);
  std::string value;
  EXPECT_FALSE(ft::getControlString(block, "FNAME", value));
  EXPECT_EQ(ft::getControlInt(block, "OI", oid), -1);  // a name is matched with its '='
}

TEST(ControlBlock, SizesInBothForms) {
  struct Size {
    std::int64_t value;
    const char* entry;
  };
  const Size sizes[] = {
      {0, "00014-SIZ='0';"},
      {2147483646, "00023-SIZ='2147483646';"},
      {2147483647, "00031-SIZ='0x000000007FFFFFFF';"},
      {0x123456789ABCDEFLL, "00031-SIZ='0x0123456789ABCDEF';"},
      {0x7FFFFFFFFFFFFFFFLL, "00031-SIZ='0x7FFFFFFFFFFFFFFF';"},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.value);
    std::vector<char> block(80, '\0');
    ASSERT_EQ(ft::addControlSize(block, s.value), 0);
    EXPECT_EQ(text(block).substr(6), s.entry);
    std::int64_t back = 0;
    EXPECT_EQ(ft::getControlSize(block, back), 0);
    EXPECT_EQ(back, s.value);
  }
  // What a partner may send in place of a size.
  for (const char* bad :
       {"00013-SIZ='';", "00015-SIZ='1x';", "00031-SIZ='0x000000007FFFFFFG';",
        "00029-SIZ='0x0000007FFFFFFF';", "00024-SIZ='99999999999';", "00016-SIZ='12a';",
        // No file has a negative size.
        "00015-SIZ='-1';", "00024-SIZ='-2147483648';", "00031-SIZ='0x8000000000000010';",
        "00031-SIZ='0xFFFFFFFFFFFFFFFF';"}) {
    std::string block = "00000:" + std::string(bad);
    const std::string total = std::to_string(block.size());
    block.replace(5 - total.size(), total.size(), total);
    std::int64_t size = 7;
    EXPECT_EQ(ft::getControlSize(view(block), size), -1) << bad;
    EXPECT_EQ(size, 7);
  }
}

TEST(ControlBlock, ARestartPointInHexBothWays) {
  ft::RestartPoint point{0x0102030405060708LL, {}};
  for (int i = 0; i < 16; ++i) point.digest[i] = static_cast<std::uint8_t>(0xF0 + i);
  std::vector<char> block(120, '\0');
  ASSERT_EQ(ft::addControlRestartPoint(block, point), 0);
  // 24 bytes: the offset little-endian, then the digest; high nibble first.
  EXPECT_EQ(text(block), "00067:00061-RST='0807060504030201F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF';");
  ft::RestartPoint back{};
  ASSERT_TRUE(ft::getControlRestartPoint(block, back));
  EXPECT_EQ(back, point);

  // Lower-case digits are read too; only exactly 48 digits make a point.
  std::string lower = text(block);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  lower.replace(12, 3, "RST");
  ASSERT_TRUE(ft::getControlRestartPoint(view(lower), back));
  EXPECT_EQ(back, point);
  for (std::size_t digits : {0, 2, 46, 47, 49, 50}) {
    std::vector<char> b(200, '\0');
    const std::string hex(digits, 'A');
    ASSERT_EQ(ft::addControlEntry(b, "RST", hex.data(), hex.size()), 0);
    EXPECT_FALSE(ft::getControlRestartPoint(b, back)) << digits;
  }
  std::vector<char> b(200, '\0');
  const std::string notHex = std::string(47, 'A') + "G";
  ASSERT_EQ(ft::addControlEntry(b, "RST", notHex.data(), notHex.size()), 0);
  EXPECT_FALSE(ft::getControlRestartPoint(b, back));

  // Any bytes, as the sender sends a stored point of another length.
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  std::vector<char> c(40, '\0');
  ASSERT_EQ(ft::addControlRestartPoint(c, bytes, sizeof bytes), 0);
  EXPECT_EQ(text(c), "00025:00019-RST='00AB7F';");
}

TEST(ControlBlock, EntriesOfEveryKindReadBack) {
  std::vector<char> block(400, '\0');
  const std::string name = "/data/in/x';00014-OID='9';";  // the value's own bytes
  const std::string attributes = "isHidden=Y;isArchive=N;";
  ASSERT_EQ(ft::addControlOID(block, -12), 0);
  ASSERT_EQ(ft::addControlEntry(block, "FNAME", name.data(), name.size()), 0);
  ASSERT_EQ(ft::addControlEntry(block, "ATT", attributes.data(), attributes.size()), 0);
  ASSERT_EQ(ft::addControlEntry(block, "MSL", "", 0), 0);

  std::int32_t oid = 0;
  EXPECT_EQ(ft::getControlInt(block, "OID", oid), 0);
  EXPECT_EQ(oid, -12);
  std::string value;
  ASSERT_TRUE(ft::getControlString(block, "FNAME", value));
  EXPECT_EQ(value, name);
  ASSERT_TRUE(ft::getControlString(block, "ATT", value));
  EXPECT_EQ(value, attributes);
  ASSERT_TRUE(ft::getControlString(block, "MSL", value));
  EXPECT_EQ(value, "");
  EXPECT_EQ(ft::controlBlockLength(block), static_cast<int>(text(block).size()));
  EXPECT_EQ(ft::getControlInt(block, "FNAME", oid), -1);  // no number
}

TEST(ControlBlock, ReadersStayWithinTheBlock) {
  std::int32_t oid = 0;
  // A header of 5 or less is an empty block.
  for (const char* empty :
       {"00005:00014-OID='7';", "00000:00014-OID='7';", "", "5", "abcde:00014-OID='7';"}) {
    EXPECT_EQ(ft::getControlInt(view(empty), "OID", oid), -1) << empty;
  }
  // The total ends the entries: an entry past it is not read.
  EXPECT_EQ(ft::getControlInt(view("00019:00014-OID='7';"), "OID", oid), -1);
  EXPECT_EQ(ft::getControlInt(view("00020:00014-OID='7';"), "OID", oid), 0);
  // So do the bytes given, whatever the header claims.
  const std::string block = "99999:00014-OID='7';";
  EXPECT_EQ(ft::getControlInt(view(block), "OID", oid), 0);
  EXPECT_EQ(ft::getControlInt(std::span<const char>(block.data(), 19), "OID", oid), -1);
  // An entry whose length runs past them, or is no number, ends the search.
  EXPECT_EQ(ft::getControlInt(view("00040:00099-OID='7';00014-OID='8';"), "OID", oid), -1);
  EXPECT_EQ(ft::getControlInt(view("00034:xxxxx-OID='7';00014-OID='8';"), "OID", oid), -1);
  // A length too short for its name is skipped, not read around.
  EXPECT_EQ(ft::getControlInt(view("00034:00006-OID='7';00014-OID='8';"), "OID", oid), -1);
  EXPECT_EQ(ft::getControlInt(view("00026:00006-00014-OID='8';"), "OID", oid), 0);
  EXPECT_EQ(oid, 8);
  // Values that are no 32-bit number.
  EXPECT_EQ(ft::getControlInt(view("00029:00023-OID='2147483648';"), "OID", oid), -1);
  EXPECT_EQ(ft::getControlInt(view("00029:00023-OID='2147483647';"), "OID", oid), 0);
  EXPECT_EQ(oid, 2147483647);
}

TEST(ControlBlock, WritersRefuseWhatDoesNotFit) {
  std::vector<char> block(37, 'x');
  block[0] = '\0';
  ASSERT_EQ(ft::addControlOID(block, 7), 0);
  ASSERT_EQ(ft::addControlSize(block, 120), 0);  // 36 and the NUL: exactly full
  const std::vector<char> full = block;
  EXPECT_EQ(ft::addControlOID(block, 1), -1);
  EXPECT_EQ(block, full);

  // The 5-digit lengths bound a block at 99999 characters.
  std::vector<char> big(200000, '\0');
  const std::string value(99999 - 6 - 13, 'v');
  EXPECT_EQ(ft::addControlEntry(big, "FNAME", value.data(), value.size() - 1), -1);
  ASSERT_EQ(ft::addControlEntry(big, "FNAME", value.data(), value.size() - 2), 0);
  EXPECT_EQ(ft::controlBlockLength(big), 99999);
  EXPECT_EQ(ft::addControlOID(big, 1), -1);
  EXPECT_EQ(ft::addControlEntry(std::span<char>(big.data(), 6), "A", "b", 1), -1);
}

}  // namespace control_block_test
