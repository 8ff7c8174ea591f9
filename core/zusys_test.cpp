#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "jxcore.h"

namespace {

// VmRSS of this process in bytes, read here independently of the library.
uint64_t vmRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS";
  return 0;
}

TEST(MemInfo, WorkingSetFollowsVmRss) {
  ZUSYS_MemInfo before;
  std::memset(&before, 0xAB, sizeof before);
  ASSERT_EQ(ZUSYS_GetMemInfo(&before), 0);
  for (unsigned char b : before.reserved) ASSERT_EQ(b, 0);
  EXPECT_GT(before.privateUsage, 0u);
  EXPECT_EQ(before.pagefileUsage, before.privateUsage);

  constexpr size_t kSize = 50u << 20;
  auto* block = static_cast<volatile char*>(std::malloc(kSize));
  ASSERT_NE(block, nullptr);
  for (size_t i = 0; i < kSize; i += 4096) block[i] = 1;  // touch every page
  ZUSYS_MemInfo after;
  uint64_t rssBefore = vmRss();
  ASSERT_EQ(ZUSYS_GetMemInfo(&after), 0);
  uint64_t rssAfter = vmRss();
  std::free(const_cast<char*>(block));

  EXPECT_GE(after.workingSetSize, before.workingSetSize + kSize - (2u << 20));
  EXPECT_GE(after.privateUsage, before.privateUsage + kSize - (2u << 20));
  // Between two readings of VmRSS taken around it, give or take a page table.
  EXPECT_GE(after.workingSetSize + (1u << 20), rssBefore);
  EXPECT_LE(after.workingSetSize, rssAfter + (1u << 20));
}

TEST(MemInfo, SafeModeIsNeverSet) {
  EXPECT_EQ(ZUSYS_GetSafeMode(), 0);
  EXPECT_EQ(ZUSYS_GetMemInfo(nullptr), 87);
}

}  // namespace
