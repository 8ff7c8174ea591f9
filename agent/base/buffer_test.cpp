#include "agent/base/buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/memory.h"
#include "agent/base/record_buffer.h"
#include "agent/base/tstring.h"

namespace {

TEST(Buffer, DefaultIsAnOwningZeroFilledBlock) {
  Buffer b;
  EXPECT_EQ(b.size, 32768u);
  EXPECT_TRUE(b.owned);
  EXPECT_FALSE(b.isDirect());
  EXPECT_EQ(b.length(), 0u);
  std::vector<unsigned char> zeros(b.size);
  EXPECT_EQ(std::memcmp(b.data, zeros.data(), b.size), 0);
}

TEST(Buffer, PutIntoABufferWithoutDataMakesItOwning) {
  Buffer b(nullptr, 0);
  EXPECT_TRUE(b.isDirect());
  b.put("0123456789", 10, 0);
  EXPECT_FALSE(b.isDirect());
  EXPECT_EQ(b.size, 10u);
  EXPECT_EQ(b.length(), 10u);
  // Growth is by the written length, not by doubling.
  b.put("abcde", 5, 10);
  EXPECT_EQ(b.size, 15u);
  // Room after the offset is enough but not after the length: still grows;
  // the length becomes offset + len even when that is shorter.
  b.put("XYZ", 3, 2);
  EXPECT_EQ(b.size, 18u);
  EXPECT_EQ(b.length(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.bytes()), 15), "01XYZ56789abcde");
  EXPECT_THROW(b.put("x", 1, 19), BufferOverflowException);
}

TEST(Buffer, PutFromItsOwnBytesSurvivesGrowth) {
  Buffer b(nullptr, 0);
  b.put("abcdefgh", 8, 0);
  b.put(b.bytes(), 8, 8);  // grows, which may move the source
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.bytes()), 16), "abcdefghabcdefgh");
}

TEST(Buffer, LengthAndConsume) {
  Buffer b(nullptr, 0);
  b.put("hello world", 11, 0);
  try {
    b.setLength(12);
    FAIL();
  } catch (BufferOverflowException& e) {
    EXPECT_EQ(e.capacity(), 11u);
    EXPECT_EQ(e.requested(), 12u);
    EXPECT_EQ(e.buffer(), b.data);
  }
  b.consume(6);
  EXPECT_EQ(b.length(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.bytes()), 5), "world");
  b.consume(0);
  EXPECT_EQ(b.length(), 5u);
  EXPECT_THROW(b.consume(6), BufferOverflowException);
  EXPECT_EQ(b.length(), 5u);
  b.clear();
  EXPECT_EQ(b.length(), 0u);
  EXPECT_EQ(b.bytes()[0], 0);
}

TEST(Buffer, DirectBuffersNeverResizeForeignBytes) {
  char foreign[8] = "foreign";
  Buffer direct(foreign, sizeof foreign);
  EXPECT_TRUE(direct.isDirect());
  EXPECT_THROW(direct.resize(16), BufferOverflowException);
  direct.put("FOR", 3, 0);  // fits: written in place
  EXPECT_STREQ(foreign, "FOReign");
  direct.resize(0);  // lets the bytes go without freeing them
  EXPECT_FALSE(direct.isDirect());
  EXPECT_EQ(direct.size, 0u);
  EXPECT_EQ(direct.data, nullptr);
  EXPECT_STREQ(foreign, "FOReign");
}

TEST(Buffer, ShrinkingKeepsTheLengthWithinTheSize) {
  Buffer b(nullptr, 0);
  b.put("0123456789", 10, 0);
  b.resize(4);
  EXPECT_EQ(b.size, 4u);
  EXPECT_EQ(b.length(), 4u);
  b.resize(0);
  EXPECT_EQ(b.length(), 0u);
  EXPECT_EQ(b.data, nullptr);
}

TEST(Buffer, TakeOver) {
  Buffer a(nullptr, 0), b(nullptr, 0);
  a.put("aaaa", 4, 0);
  b.put("bb", 2, 0);
  void* aData = a.data;
  a.takeOver(a);
  EXPECT_EQ(a.data, aData);
  EXPECT_TRUE(a.owned);

  b.takeOver(a);  // b frees its own bytes and owns a's
  EXPECT_EQ(b.data, aData);
  EXPECT_TRUE(b.owned);
  EXPECT_FALSE(a.owned);
  EXPECT_EQ(a.data, aData);   // a still points at them
  EXPECT_EQ(b.length(), 2u);  // lengths are not touched
  EXPECT_EQ(a.length(), 4u);
}

TEST(IoBuffer, WriteChecksOffsetThenLength) {
  sys::io_buffer io;
  io.allocateHeapBuffer(8);
  io.write(4, "abcd", 4);
  try {
    io.write(9, "x", 1);
    FAIL();
  } catch (OutOfBoundsException& e) {
    EXPECT_EQ(e.index(), 9u);
    EXPECT_EQ(e.limit(), 8u);
  }
  try {
    io.write(6, "xyz", 3);
    FAIL();
  } catch (OutOfBoundsException& e) {
    EXPECT_EQ(e.index(), 3u);
    EXPECT_EQ(e.limit(), 2u);
  }
  io.destroy();
  EXPECT_EQ(io.data, nullptr);
  EXPECT_EQ(io.size, 0u);
}

TEST(ByteBuffer, DirectFlagIsItsOwn) {
  ByteBuffer b;
  EXPECT_FALSE(b.isDirect());
  DynamicBuffer d(nullptr, 0);
  EXPECT_TRUE(d.isDirect());
}

// ---- RecordBuffer -------------------------------------------------------

std::string recordOf(const RecordBuffer::Record& r) {
  return std::string(reinterpret_cast<const char*>(r.data), r.length);
}

TEST(RecordBuffer, AgreesWithADequeAcrossBlockBoundaries) {
  std::mt19937 rng(42);
  RecordBuffer buffer(8192);
  std::deque<std::string> model;
  std::size_t bytes = 0;  // the model's record bytes
  std::vector<char> out(9000);
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      // Mostly small records, some that fill most of a block.
      std::size_t n = rng() % 8 == 0 ? 4000 + rng() % 4191 : 1 + rng() % 700;
      std::string rec(n, static_cast<char>('a' + step % 26));
      rec[0] = static_cast<char>(step);
      ASSERT_EQ(buffer.append(rec.data(), static_cast<std::uint16_t>(n)), static_cast<int>(n));
      model.push_back(rec);
      bytes += n;
    } else if (op < 8) {
      int limit = static_cast<int>(rng() % 9000) + 1;
      int got = buffer.read(out.data(), limit);
      if (model.empty()) {
        ASSERT_EQ(got, -1);
      } else {
        std::string expected = model.front().substr(0, static_cast<std::size_t>(limit));
        ASSERT_EQ(got, static_cast<int>(expected.size()));
        ASSERT_EQ(std::string(out.data(), static_cast<std::size_t>(got)), expected);
        bytes -= model.front().size();
        model.pop_front();
      }
    } else {
      RecordBuffer::Record r = buffer.peek();
      if (model.empty()) {
        ASSERT_EQ(r.data, nullptr);
        ASSERT_EQ(r.length, 0);
      } else {
        ASSERT_EQ(recordOf(r), model.front());
      }
    }
    ASSERT_EQ(buffer.getSize(), model.size());
    ASSERT_EQ(buffer.getBytes(), bytes);
  }
}

TEST(RecordBuffer, BlockLimits) {
  RecordBuffer buffer(8192);
  std::string big(8191, 'x');
  EXPECT_EQ(buffer.append(big.data(), 8191), -1);
  EXPECT_EQ(buffer.append(big.data(), 8190), 8190);  // fills a fresh block exactly
  EXPECT_EQ(buffer.append("", 0), -1);               // empty records are refused
  EXPECT_EQ(buffer.append("next", 4), 4);            // goes to a second block
  EXPECT_EQ(buffer.getSize(), 2u);
  EXPECT_EQ(buffer.peek().length, 8190);
  std::vector<char> out(8192);
  EXPECT_EQ(buffer.read(out.data(), 8192), 8190);
  EXPECT_EQ(recordOf(buffer.peek()), "next");
}

TEST(RecordBuffer, RecordLayoutIsALittleEndianLengthBeforeTheBytes) {
  RecordBuffer buffer(8192);
  std::string rec(0x1234, 'r');
  buffer.append(rec.data(), 0x1234);
  RecordBuffer::Record r = buffer.peek();
  EXPECT_EQ(r.data[-2], 0x34);
  EXPECT_EQ(r.data[-1], 0x12);
}

TEST(RecordBuffer, CountsPeekAndDrain) {
  RecordBuffer buffer(8192);
  RecordBuffer::Record none = buffer.peek();
  EXPECT_EQ(none.length, 0);
  EXPECT_EQ(none.data, nullptr);
  for (const char* s : {"one", "two", "three", "four"}) {
    buffer.append(s, static_cast<std::uint16_t>(std::strlen(s)));
  }
  char small[2];
  EXPECT_EQ(buffer.read(small, 2), 2);  // cut to the limit; the record is gone
  EXPECT_EQ(buffer.getSize(), 3u);
  EXPECT_EQ(recordOf(buffer.peek()), "two");
  EXPECT_EQ(buffer.getBytes(), 12u);       // "two" "three" "four"
  EXPECT_EQ(buffer.read(nullptr, 0), -1);  // drops everything
  EXPECT_EQ(buffer.getBytes(), 0u);
  EXPECT_EQ(buffer.getSize(), 0u);
  EXPECT_EQ(buffer.peek().data, nullptr);
  EXPECT_EQ(buffer.append("again", 5), 5);
  EXPECT_EQ(recordOf(buffer.peek()), "again");
}

TEST(RecordBuffer, ClearAndHandOver) {
  RecordBuffer buffer(8192);
  buffer.append("kept", 4);
  RecordBuffer taken(std::move(buffer));
  EXPECT_EQ(taken.getSize(), 1u);
  EXPECT_EQ(buffer.getSize(), 0u);
  EXPECT_EQ(buffer.append("fresh", 5), 5);  // the emptied source still works
  taken.clear();
  EXPECT_EQ(taken.getSize(), 0u);
  EXPECT_EQ(taken.peek().data, nullptr);
  EXPECT_EQ(taken.append("after", 5), 5);
  EXPECT_EQ(recordOf(taken.peek()), "after");
}

// ---- allocation failures --------------------------------------------------

// Refuses requests of one size and serves the rest from the C run-time.
std::size_t g_refusedSize = 0;
void* refusingAllocate(std::size_t n) { return n == g_refusedSize ? nullptr : std::malloc(n); }
void* refusingReallocate(void* p, std::size_t n) {
  return n == g_refusedSize ? nullptr : std::realloc(p, n);
}
const sys::heap::Allocator kRefusing{refusingAllocate, refusingReallocate, std::free};

class RefusingHeap {
 public:
  explicit RefusingHeap(std::size_t size) {
    g_refusedSize = size;
    previous_ = sys::heap::setAllocator(&kRefusing);
  }
  ~RefusingHeap() { sys::heap::setAllocator(previous_); }

 private:
  const sys::heap::Allocator* previous_;
};

TEST(RecordBuffer, ABlockThatCannotBeHadGivesMinusOne) {
  RecordBuffer buffer(4096);
  std::string rec(3000, 'x');
  EXPECT_EQ(buffer.append(rec.data(), 3000), 3000);
  RefusingHeap heap(4096);
  EXPECT_EQ(buffer.append(rec.data(), 3000), -1);
  EXPECT_EQ(buffer.getSize(), 1u);
}

TEST(OutOfMemoryDeathTest, BufferAndStringFailuresEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RefusingHeap heap(40);
        Buffer b(nullptr, 0);
        b.put("x", 1, 0);
        b.resize(40);
      },
      "Unable to allocate memory 40bbytes\\.");
  EXPECT_DEATH(
      {
        RefusingHeap heap(8 + 24);  // block header and the 24-byte data area
        tstring t("sixteen chars!!!");
      },
      "Unable to allocate memory 24bbytes\\.");
}

}  // namespace
