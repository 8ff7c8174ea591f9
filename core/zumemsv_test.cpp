#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/msv_test_fixture.h"
#include "jxcore.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::Records;

class VarStore : public jxtest::MsvTest {
 protected:
  static ZUMEMSV_Information info(int32_t h) {
    ZUMEMSV_Information i{};
    i.size = sizeof i;
    i.reserved = 77;
    EXPECT_EQ(ZUMEMSV_GetInformation(h, &i), 0);
    return i;
  }
  // Whether records i and i + 1 follow each other in one block.
  static bool adjacent(int32_t h, int i) {
    uint32_t n, m;
    auto* a = static_cast<char*>(ZUMEMSV_GetAddr2(h, i, &n));
    auto* b = static_cast<char*>(ZUMEMSV_GetAddr2(h, i + 1, &m));
    return a + n + 4 == b;
  }
};

TEST_F(VarStore, RecordsFillABlockThenOpenTheNext) {
  int32_t h = open(64);  // 32 bytes of records per block
  for (const char* r : {"0123456789", "abcdefghij", "ABCDEFGHIJ"}) put(h, r);
  EXPECT_TRUE(adjacent(h, 0));
  EXPECT_FALSE(adjacent(h, 1));  // 14 + 14 + 14 > 32
  // A record larger than a block gets a block of its own.
  put(h, std::string(100, 'x'));
  put(h, "y");
  EXPECT_FALSE(adjacent(h, 2));
  EXPECT_FALSE(adjacent(h, 3));
  EXPECT_EQ(all(h),
            (Records{"0123456789", "abcdefghij", "ABCDEFGHIJ", std::string(100, 'x'), "y"}));
  ZUMEMSV_Information i = info(h);
  EXPECT_EQ(i.recordCount, 5);
  EXPECT_EQ(i.byteTotal, 131);
  EXPECT_EQ(i.reserved, 0);
  int32_t block;
  int16_t block16;
  EXPECT_EQ(ZUMEMSV_GetInfo2(h, &block), 0);
  EXPECT_EQ(ZUMEMSV_GetInfo(h, &block16), 0);
  EXPECT_EQ(block, 64);
  EXPECT_EQ(block16, 64);
  EXPECT_EQ(ZUMEMSV_GetInfo2(open(32), &block), 0);
  EXPECT_EQ(block, 4096);
}

TEST_F(VarStore, GetThatDoesNotFitReturnsThree) {
  int32_t h = open();
  put(h, "abcde");
  put(h, "");
  char buf[8] = {};
  uint16_t n = 99;
  EXPECT_EQ(ZUMEMSV_Get(h, 0, buf, 3, &n), 3);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));
  EXPECT_EQ(ZUMEMSV_Get(h, 0, buf, 5, &n), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(ZUMEMSV_Get(h, 1, buf, 8, &n), 0);
  EXPECT_EQ(n, 0);
  uint32_t n32 = 99;
  EXPECT_EQ(ZUMEMSV_Get2(h, 0, buf, 4, &n32), 3);
  EXPECT_EQ(n32, 4u);
  EXPECT_EQ(ZUMEMSV_Get2(h, 2, buf, 8, &n32), 1);
  EXPECT_EQ(ZUMEMSV_Get2(h, -1, buf, 8, &n32), 1);
}

TEST_F(VarStore, GetWithoutAPlaceForTheResultFails) {
  int32_t h = open();
  put(h, "abcde");
  char buf[8] = "-------";
  uint16_t n = 99;
  uint32_t n32 = 99;
  // No out length (like GetAddr, no crash), or no buffer behind a capacity.
  EXPECT_EQ(ZUMEMSV_Get(h, 0, buf, 8, nullptr), 1001002);
  EXPECT_EQ(ZUMEMSV_Get2(h, 0, buf, 8, nullptr), 1001002);
  EXPECT_EQ(ZUMEMSV_Get(h, 0, nullptr, 8, &n), 1001002);
  EXPECT_EQ(ZUMEMSV_Get2(h, 0, nullptr, 8, &n32), 1001002);
  EXPECT_STREQ(buf, "-------");
  EXPECT_EQ(n, 99);
  EXPECT_EQ(n32, 99u);
  // A capacity of 0 needs no buffer.
  EXPECT_EQ(ZUMEMSV_Get2(h, 0, nullptr, 0, &n32), 3);
  EXPECT_EQ(n32, 0u);
}

TEST_F(VarStore, SixteenBitLengthOfLongRecords) {
  int32_t h = open();
  put(h, std::string(40000, 'a'));
  put(h, std::string(65534, 'b'));
  put(h, std::string(70000, 'c'));
  int16_t n;
  ASSERT_NE(ZUMEMSV_GetAddr(h, 0, &n), nullptr);
  EXPECT_EQ(static_cast<uint16_t>(n), 40000);
  ZUMEMSV_GetAddr(h, 1, &n);
  EXPECT_EQ(static_cast<uint16_t>(n), 65534);
  ZUMEMSV_GetAddr(h, 2, &n);
  EXPECT_EQ(n, -1);
  uint32_t n32;
  ZUMEMSV_GetAddr2(h, 2, &n32);
  EXPECT_EQ(n32, 70000u);
  EXPECT_EQ(ZUMEMSV_GetAddr(h, 3, &n), nullptr);
}

TEST_F(VarStore, UpdatesInPlaceShorterAndGrowing) {
  int32_t h = open(64);
  for (const char* r : {"aaaa", "bbbbbb", "cc"}) put(h, r);
  const void* before = ZUMEMSV_GetAddr2(h, 0, nullptr);
  EXPECT_EQ(ZUMEMSV_Update(h, 1, "BBBBBB", 6), 0);
  EXPECT_EQ(ZUMEMSV_Update(h, 0, "A", 1), 0);
  EXPECT_EQ(all(h), (Records{"A", "BBBBBB", "cc"}));
  EXPECT_EQ(ZUMEMSV_GetAddr2(h, 0, nullptr), before);
  // Past the block's free room: the block grows (and may move), the rest of
  // it moves up behind the longer record.
  std::string big(200, 'Z');
  EXPECT_EQ(ZUMEMSV_Update(h, 1, big.data(), 200), 0);
  EXPECT_EQ(all(h), (Records{"A", big, "cc"}));
  EXPECT_TRUE(adjacent(h, 0));
  EXPECT_TRUE(adjacent(h, 1));
  EXPECT_EQ(info(h).byteTotal, 203);
  EXPECT_EQ(ZUMEMSV_Update(h, 3, "x", 1), 1);
  put(h, "dd");
  EXPECT_EQ(all(h), (Records{"A", big, "cc", "dd"}));
}

// Random puts, updates, deletes and reads against a vector, in small blocks
// so that splits, growth and freed blocks all happen.
TEST_F(VarStore, MatchesAModelUnderRandomChanges) {
  int32_t h = open(48);
  Records model;
  std::mt19937 random(12345);
  auto text = [&] {
    std::string s(random() % 40, '\0');
    for (char& c : s) c = static_cast<char>('a' + random() % 26);
    return s;
  };
  for (int step = 0; step < 3000; ++step) {
    int op = static_cast<int>(random() % 4);
    int32_t index = model.empty() ? 0 : static_cast<int32_t>(random() % (model.size() + 1));
    if (op == 0 || model.empty()) {
      std::string r = text();
      put(h, r);
      model.push_back(r);
    } else if (op == 1) {
      std::string r = text();
      int32_t want = index < static_cast<int32_t>(model.size()) ? 0 : 1;
      ASSERT_EQ(ZUMEMSV_Update(h, index, r.data(), static_cast<uint32_t>(r.size())), want);
      if (want == 0) model[index] = r;
    } else if (op == 2) {
      int32_t want = index < static_cast<int32_t>(model.size()) ? 0 : 1;
      ASSERT_EQ(ZUMEMSV_Delete(h, index), want);
      if (want == 0) model.erase(model.begin() + index);
    } else {
      char buf[64];
      uint32_t n;
      int32_t want = index < static_cast<int32_t>(model.size()) ? 0 : 1;
      ASSERT_EQ(ZUMEMSV_Get2(h, index, buf, sizeof buf, &n), want);
      if (want == 0) {
        ASSERT_EQ(std::string(buf, n), model[index]);
      }
    }
    if (step % 50 == 0) {
      ASSERT_EQ(all(h), model) << step;
    }
  }
  ASSERT_EQ(all(h), model);
  size_t total = 0;
  for (const auto& r : model) total += r.size();
  EXPECT_EQ(info(h).byteTotal, static_cast<int64_t>(total));
  EXPECT_EQ(info(h).recordCount, static_cast<int32_t>(model.size()));
}

TEST_F(VarStore, RecordsThatWouldOverflowASizeAreRefused) {
  int32_t h = open();
  put(h, "kept");
  // Refused on their lengths alone, before a byte is read.
  for (uint32_t length : {0x7FFFFFE0u, 0xFFFFFFF0u, UINT32_MAX}) {
    EXPECT_EQ(ZUMEMSV_Put(h, "x", length), 1001000) << length;
    EXPECT_EQ(ZUMEMSV_Update(h, 0, "x", length), 1001000) << length;
  }
  EXPECT_EQ(all(h), (Records{"kept"}));
  EXPECT_EQ(info(h).byteTotal, 4);
}

TEST_F(VarStore, InformationWritesOnlyTheFieldsItsSizeCovers) {
  int32_t h = open();
  put(h, "abc");
  ZUMEMSV_Information i{8, -1, -1, -1};
  EXPECT_EQ(ZUMEMSV_GetInformation(h, &i), 0);
  EXPECT_EQ(i.recordCount, 1);
  EXPECT_EQ(i.byteTotal, -1);
  EXPECT_EQ(i.reserved, -1);
}

TEST_F(VarStore, TextForm) {
  int32_t h = open();
  EXPECT_EQ(ZUMEMSV_TextToMsv(h, "a\r\n\nb", 0), 0);
  EXPECT_EQ(all(h), (Records{"a", "", "b"}));
  EXPECT_EQ(ZUMEMSV_TextToMsv(h, "c\r\nd\n", 0), 0);
  EXPECT_EQ(ZUMEMSV_TextToMsv(h, "", 0), 0);
  EXPECT_EQ(all(h), (Records{"a", "", "b", "c", "d"}));

  struct Case {
    int32_t first, end;
    const char* want;
  } cases[] = {{0, -1, "a\r\n\r\nb\r\nc\r\nd\r\n"},
               {1, 3, "\r\nb\r\n"},
               {3, 99, "c\r\nd\r\n"},
               {4, 5, "d\r\n"},
               {5, -1, nullptr},
               {2, 2, nullptr},
               {-1, 2, nullptr}};
  for (const Case& c : cases) {
    int32_t n = -5;
    char* text = ZUMEMSV_MsvToText(h, c.first, c.end, &n);
    if (c.want == nullptr) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, n), c.want);
    EXPECT_EQ(text[n], '\0');
    EXPECT_EQ(ZUMEMSV_ReleaseMemory(h, text), 0);
  }
  // The text reads back as the same records.
  int32_t n;
  char* text = ZUMEMSV_MsvToText(h, 0, -1, &n);
  int32_t copy = open();
  EXPECT_EQ(ZUMEMSV_TextToMsv(copy, text, 0), 0);
  EXPECT_EQ(all(copy), all(h));
  ZUMEMSV_ReleaseMemory(h, text);
}

// The memory form built independently: 4-byte little-endian length, bytes.
std::string memoryForm(const Records& records) {
  std::string m;
  for (const auto& r : records) {
    uint32_t n = static_cast<uint32_t>(r.size());
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>(n >> (8 * i)));
    m += r;
  }
  return m;
}

TEST_F(VarStore, MemoryFormRoundTrips) {
  int32_t h = open(40);
  Records records{"one", "", std::string(300, 't'), std::string("n\0l", 3)};
  for (const auto& r : records) put(h, r);
  const std::string want = memoryForm(records);
  uint32_t size = 0;
  EXPECT_EQ(ZUMEMSV_MsvToMemSize(h, &size), 0);
  EXPECT_EQ(size, want.size());
  std::string buf(size, '\0');
  uint32_t small = size - 1;
  EXPECT_EQ(ZUMEMSV_MsvToMem(h, buf.data(), &small), 1001004);
  uint32_t room = size + 10;
  EXPECT_EQ(ZUMEMSV_MsvToMem(h, buf.data(), &room), 0);
  EXPECT_EQ(room, size);
  EXPECT_EQ(buf, want);
  int32_t copy = open(40);
  EXPECT_EQ(ZUMEMSV_MemToMsv(copy, buf.data(), size), 0);
  EXPECT_EQ(all(copy), records);
}

TEST_F(VarStore, MemoryFormWithBadLengthsIsRefused) {
  const std::string good = memoryForm({"ab", "cd"});
  struct Case {
    std::string memory;
    Records kept;
  } cases[] = {
      {good.substr(0, good.size() - 1), {"ab"}},          // last record cut short
      {good + std::string("\x01\x00", 2), {"ab", "cd"}},  // a length cut short
      {std::string("\xff\xff\xff\xff", 4) + "x", {}},     // a length far past the end
      {good + std::string("\x00\x00\x00\x00", 4), {"ab", "cd", ""}},
  };
  for (const Case& c : cases) {
    int32_t h = open();
    int32_t want = c.kept.size() == 3 ? 0 : 1001004;
    EXPECT_EQ(ZUMEMSV_MemToMsv(h, c.memory.data(), static_cast<uint32_t>(c.memory.size())), want);
    EXPECT_EQ(all(h), c.kept);
  }
}

TEST_F(VarStore, WriteFileModes) {
  jxtest::TempDir dir;
  const std::string name = dir.file("out.txt");
  int32_t h = open();
  put(h, "a");
  put(h, "bb");
  char text[256];
  EXPECT_EQ(ZUMEMSV_WriteFile(h, name.c_str(), 0, text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(jxtest::readFile(name), "a\r\nbb\r\n");
  int32_t back = open();
  EXPECT_EQ(ZUMEMSV_TextToMsv(back, jxtest::readFile(name).c_str(), 0), 0);
  EXPECT_EQ(all(back), all(h));
  EXPECT_EQ(ZUMEMSV_WriteFile(h, name.c_str(), 0, text), 80);
  EXPECT_STREQ(text, "EEXIST: File exists");
  EXPECT_EQ(ZUMEMSV_WriteFile(h, name.c_str(), 2, text), 0);
  EXPECT_EQ(jxtest::readFile(name), "a\r\nbb\r\na\r\nbb\r\n");
  EXPECT_EQ(ZUMEMSV_WriteFile(h, name.c_str(), 1, text), 0);
  EXPECT_EQ(jxtest::readFile(name), "a\r\nbb\r\n");
  EXPECT_EQ(ZUMEMSV_WriteFile(open(), name.c_str(), 1, text), 0);
  EXPECT_EQ(jxtest::readFile(name), "");
  EXPECT_EQ(ZUMEMSV_WriteFile(h, dir.file("no/such/dir").c_str(), 1, text), 3);
  EXPECT_STREQ(text, "ENOENT: No such file or directory");
}

TEST_F(VarStore, WriteFileAcrossBufferFillsAndTooLongRecords) {
  jxtest::TempDir dir;
  int32_t h = open();
  std::string want;
  // Records that end exactly at, one before and one past a buffer fill.
  for (size_t n : {65534u, 1u, 65535u, 0u, 65536u, 1000u, 65533u}) {
    std::string r(n, static_cast<char>('a' + n % 26));
    put(h, r);
    want += r + "\r\n";
  }
  char text[256];
  EXPECT_EQ(ZUMEMSV_WriteFile(h, dir.file("big").c_str(), 1, text), 0);
  EXPECT_EQ(jxtest::readFile(dir.file("big")), want);
  // A record above 64 KB stops the writing behind what came before it.
  put(h, std::string(65537, 'z'));
  put(h, "never");
  EXPECT_EQ(ZUMEMSV_WriteFile(h, dir.file("cut").c_str(), 1, text), 3);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(jxtest::readFile(dir.file("cut")), want);
}

TEST_F(VarStore, HexDumpRows) {
  int32_t h = open();
  std::string equal(40, 'A');
  EXPECT_EQ(ZUMEMSV_TraceToMsv(h, equal.data(), 40, 16), 0);
  EXPECT_EQ(all(h), (Records{"00000000= 41414141 41414141 41414141 41414141  >AAAAAAAAAAAAAAAA<",
                             "00000020  41414141 41414141                    >AAAAAAAA<"}));

  int32_t h2 = open();
  const unsigned char bytes[] = {0x00, 0x7f, 'a', 0x80, '\n', 'z', 0xff};
  EXPECT_EQ(ZUMEMSV_TraceToMsv(h2, bytes, 7, 0), 0);  // width 0: 16
  EXPECT_EQ(ZUMEMSV_TraceToMsv(h2, bytes, 7, 5), 0);
  EXPECT_EQ(ZUMEMSV_TraceToMsv(h2, bytes, 0, 5), 0);  // nothing
  Records rows = all(h2);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "00000000  007f6180 0a7aff" + std::string(22, ' ') + ">..a\x80.z\xff<");
  EXPECT_EQ(rows[1], "00000000  007f6180 0a  >..a\x80.<");
  EXPECT_EQ(rows[2], "00000005  7aff" + std::string(9, ' ') + ">z\xff<");

  int32_t h3 = open();
  std::string wide(130, 'w');
  EXPECT_EQ(ZUMEMSV_TraceToMsv(h3, wide.data(), 130, 100), 0);  // width above 64: 64
  rows = all(h3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].substr(0, 10), "00000000= ");
  EXPECT_EQ(rows[1].substr(0, 14), "00000080  7777");
  EXPECT_EQ(rows[0].size(), 10 + 128 + 15 + 2 + 66u);
}

TEST_F(VarStore, BadHandles) {
  int32_t h = open();
  int32_t fixed = ZUMEMSQ_Open(4, 0);
  char buf[4];
  uint16_t n;
  for (int32_t bad : {0, fixed, h ^ 0xff}) {
    EXPECT_EQ(ZUMEMSV_Put(bad, "x", 1), 1001002);
    EXPECT_EQ(ZUMEMSV_Get(bad, 0, buf, 4, &n), 1001002);
    EXPECT_EQ(ZUMEMSV_Delete(bad, 0), 1001002);
    EXPECT_EQ(ZUMEMSV_GetAddr2(bad, 0, nullptr), nullptr);
    EXPECT_EQ(ZUMEMSV_MsvToText(bad, 0, -1, nullptr), nullptr);
    EXPECT_EQ(ZUMEMSV_Close(bad), 1001002);
  }
  EXPECT_EQ(ZUMEMSQ_Close(fixed), 0);
}

}  // namespace
