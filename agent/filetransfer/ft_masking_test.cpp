// The message table's view of the transfer's messages: FT_SEND2 and
// FT-RECV2 read as FT_SEND, and the restart records (which carry a user's
// enciphered password) masked in every trace and dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "shared-c/msgconv.h"

namespace ftmasktest {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& m, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    m[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// FT_SEND at version 2 (1200 bytes, offsets written out) with a restart
// content behind it.
Bytes ftSend(const char* name, const std::string& cont) {
  Bytes m(1200, ' ');
  std::memcpy(m.data(), name, 8);
  std::memcpy(m.data() + 8, "02", 2);
  std::fill(m.begin() + 10, m.begin() + 20, 0);
  for (std::size_t at = 980; at < 1200; ++at) m[at] = 0;
  put32(m, 1176, static_cast<std::uint32_t>(m.size()));
  put32(m, 1180, static_cast<std::uint32_t>(cont.size()));
  m.insert(m.end(), cont.begin(), cont.end());
  return m;
}

bool holds(const Bytes& b, const std::string& text) {
  return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

}  // namespace ftmasktest

namespace {

using ftmasktest::Bytes;

TEST(FtMaskingTest, RestartContentIsMaskedInEveryName) {
  const std::string secret = "0000000016SECRET-CIPHER-BYTES";
  for (const char* name : {"FT_SEND ", "FT_SEND2", "FT_RECV ", "FT-RECV2"}) {
    SCOPED_TRACE(name);
    Bytes m = ftmasktest::ftSend(name, secret);
    // The conversion takes the other names as FT_SEND.
    MsgConvError error;
    EXPECT_EQ(ToHOST(m.data(), m.size(), nullptr, kMsgConvScratch, &error), kMsgConvDone)
        << error.number << " " << error.insert;
    const Bytes masked = msgMaskedCopy(m.data(), m.size());
    EXPECT_FALSE(ftmasktest::holds(masked, secret));
    EXPECT_EQ(std::string(masked.end() - 4, masked.end()), "****");
    // The fixed part stays, but for the two (unused) password fields at 1008-1133.
    EXPECT_TRUE(std::equal(masked.begin(), masked.begin() + 1008, m.begin()));
    EXPECT_TRUE(std::equal(masked.begin() + 1134, masked.begin() + 1200, m.begin() + 1134));
  }
}

TEST(FtMaskingTest, StpIsMaskedAndOtherContStays) {
  // FT_QUIT at version 2: stp behind the 360 bytes.
  Bytes quit(360, 0);
  std::memcpy(quit.data(), "FT_QUIT 02", 10);
  ftmasktest::put32(quit, 352, 360);
  ftmasktest::put32(quit, 356, 6);
  const std::string stp = "HIDDEN";
  quit.insert(quit.end(), stp.begin(), stp.end());
  EXPECT_FALSE(ftmasktest::holds(msgMaskedCopy(quit.data(), quit.size()), stp));

  // FSCAN's cont is the search, not a secret.
  Bytes scan(312, ' ');
  std::memcpy(scan.data(), "FSCAN   01", 10);
  std::fill(scan.begin() + 10, scan.begin() + 16, 0);
  ftmasktest::put32(scan, 16, 1);
  scan[283] = 'A';
  std::fill(scan.begin() + 284, scan.end(), 0);
  ftmasktest::put32(scan, 284, 1);    // cont_entries
  ftmasktest::put32(scan, 288, 312);  // cont_dist
  Bytes entry(520, ' ');
  std::memcpy(entry.data(), "/var/log/app.log", 16);
  std::memcpy(entry.data() + 256, "VISIBLE", 7);
  entry[512] = 'C';
  scan.insert(scan.end(), entry.begin(), entry.end());
  EXPECT_TRUE(ftmasktest::holds(msgMaskedCopy(scan.data(), scan.size()), "VISIBLE"));
}

}  // namespace
