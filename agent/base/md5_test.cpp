#include "agent/base/md5.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/file_store.h"
#include "agent/base/path.h"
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

  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, "x", 1);
  unsigned char digest[16];
  MD5Final(digest, &context);
  const MD5Context zero = {};
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);

  // The block transform is the step of the running digest.
  unsigned char block[128];
  for (int i = 0; i < 128; ++i) block[i] = static_cast<unsigned char>(i);
  MD5Init(&context);
  MD5Update(&context, block, 128);
  MD5Context blocks;
  MD5Init(&blocks);
  MD5Blocks(blocks.state, block, 2);
  EXPECT_EQ(std::memcmp(context.state, blocks.state, sizeof blocks.state), 0);
}

TEST(FileStore, MatchesStatvfsOfThePathItself) {
  TempDir dir;
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  const std::uint64_t unit = vfs.f_frsize;
  // Other writers share the disk: free space may move a little between the calls.
  const std::uint64_t slack = 256ull << 20;
  auto near = [&](std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b <= slack : b - a <= slack;
  };

  for (const std::string& path : {dir.path(), dir.file("not-yet.dat")}) {
    const sys::FileStore store = sys::FileStore::of(path.c_str());
    EXPECT_STREQ(store.name().c_str(), dir.path().c_str()) << path;
    EXPECT_STREQ(store.type().c_str(), "Unix");
    EXPECT_EQ(store.getTotalSpace(), vfs.f_blocks * unit);
    EXPECT_TRUE(near(store.getUsableSpace(), vfs.f_bavail * unit));
    EXPECT_TRUE(near(store.getUnallocatedSpace(), vfs.f_bfree * unit));
  }

  // A directory that does not exist yet is answered by its nearest existing parent.
  const sys::FileStore deep(sys::Path(dir.file("a/b/c").c_str()));
  EXPECT_EQ(deep.getTotalSpace(), vfs.f_blocks * unit);

  // Not the root's file system: the path's own.
  struct statvfs shm;
  if (statvfs("/dev/shm", &shm) == 0 && shm.f_fsid != vfs.f_fsid) {
    EXPECT_EQ(sys::FileStore::of("/dev/shm").getTotalSpace(), shm.f_blocks * shm.f_frsize);
  }

  try {
    sys::FileStore::of("C:\\data\\x.dat");
    FAIL();
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 3);
  }
}

}  // namespace
