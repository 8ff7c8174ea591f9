#include "agent/base/mapped_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::readFile;
using jxtest::TempDir;
using jxtest::writeFile;

int codeOf(sys::descriptor& d, std::size_t size) {
  try {
    sys::MappedBuffer m(d, size);
  } catch (const sys::IOException& e) {
    return e.code();
  }
  return 0;
}

// True when the process maps the file (the kernel's own list of mappings).
bool isMapped(const std::string& path) {
  return readFile("/proc/self/maps").find(path) != std::string::npos;
}

TEST(MappedBuffer, WritesThroughTheViewReachTheFile) {
  TempDir dir;
  const std::string path = dir.file("store");
  writeFile(path, "0123456789abcdef");
  sys::descriptor d = sys::openFile(path.c_str(), 0x1040);
  sys::MappedBuffer m(d, 16);
  EXPECT_TRUE(m.isDirect());
  ASSERT_EQ(m.size, 16u);
  EXPECT_EQ(std::memcmp(m.data, "0123456789abcdef", 16), 0);
  std::memcpy(m.bytes() + 3, "HELLO", 5);
  m.unmap();
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.size, 0u);
  m.unmap();  // nothing the second time
  d.close();
  EXPECT_EQ(readFile(path), "012HELLO89abcdef");
}

TEST(MappedBuffer, LargerViewExtendsTheFile) {
  TempDir dir;
  const std::string path = dir.file("store");
  writeFile(path, "abc");
  sys::descriptor d = sys::openFile(path.c_str(), 0x1040);
  {
    sys::MappedBuffer m(d, 8192);
    ASSERT_EQ(m.size, 8192u);
    m.bytes()[8191] = 'Z';
  }  // unmapped by the destructor
  d.close();
  const std::string contents = readFile(path);
  ASSERT_EQ(contents.size(), 8192u);
  EXPECT_EQ(contents.substr(0, 3), "abc");
  EXPECT_EQ(contents.find_first_not_of('\0', 3), 8191u);
  EXPECT_EQ(contents[8191], 'Z');
  EXPECT_FALSE(isMapped(path));
}

TEST(MappedBuffer, SizeZeroMapsTheWholeFile) {
  TempDir dir;
  const std::string path = dir.file("store");
  writeFile(path, "0123456789");
  sys::descriptor d = sys::openFile(path.c_str(), 0x1040);
  {
    sys::MappedBuffer m(d, 0);
    EXPECT_EQ(m.size, 10u);
    EXPECT_TRUE(isMapped(path));
  }
  EXPECT_FALSE(isMapped(path));
  d.close();
}

TEST(MappedBuffer, Failures) {
  TempDir dir;
  const std::string path = dir.file("store");
  writeFile(path, "0123456789");
  sys::descriptor readOnly = sys::openFile(path.c_str(), 0x40);
  EXPECT_EQ(codeOf(readOnly, 10), 5);
  readOnly.close();
  EXPECT_EQ(codeOf(readOnly, 10), 6);

  writeFile(path, "");
  sys::descriptor empty = sys::openFile(path.c_str(), 0x1040);
  EXPECT_EQ(codeOf(empty, 0), 87);  // nothing to map
  empty.close();
  EXPECT_EQ(readFile(path), "");
}

TEST(MappedBuffer, ReadOnlyViewNeverChangesTheFile) {
  TempDir dir;
  const std::string path = dir.file("store");
  writeFile(path, "0123456789");
  sys::descriptor d = sys::openFile(path.c_str(), 0x40);
  struct Case {
    std::size_t asked;
    std::size_t mapped;
  };
  // Past the end maps only what is there; 0 maps it all.
  for (const Case c : {Case{4, 4}, Case{0, 10}, Case{8192, 10}}) {
    sys::MappedBuffer m(d, c.asked, sys::MappedBuffer::Access::kReadOnly);
    ASSERT_EQ(m.size, c.mapped) << c.asked;
    EXPECT_EQ(std::memcmp(m.data, "0123456789", c.mapped), 0);
  }
  // The kernel's list shows the view without write permission.
  {
    sys::MappedBuffer m(d, 0, sys::MappedBuffer::Access::kReadOnly);
    const std::string maps = readFile("/proc/self/maps");
    const std::size_t at = maps.find(path);
    ASSERT_NE(at, std::string::npos);
    const std::size_t line = maps.rfind('\n', at) + 1;
    EXPECT_EQ(maps.substr(maps.find(' ', line) + 1, 4), "r--s");
  }
  d.close();
  EXPECT_EQ(readFile(path), "0123456789");

  sys::descriptor writeOnly = sys::openFile(path.c_str(), 0x1000);
  EXPECT_THROW(sys::MappedBuffer(writeOnly, 0, sys::MappedBuffer::Access::kReadOnly),
               sys::IOException);
  writeOnly.close();
  writeFile(path, "");
  sys::descriptor empty = sys::openFile(path.c_str(), 0x40);
  try {
    sys::MappedBuffer m(empty, 16, sys::MappedBuffer::Access::kReadOnly);
    ADD_FAILURE() << "an empty file was mapped";
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 87);
  }
  empty.close();
  EXPECT_EQ(readFile(path), "");
}

}  // namespace
