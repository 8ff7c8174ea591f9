#include "agent/protocol/key_store_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/protocol/python_peer_test_util.h"
#include "tests/support/killed_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::readFile;
using jxtest::writeFile;
namespace ks = keystore;

using peertest::counting;

unsigned fileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class KeyStoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("agent.kstr");
    ASSERT_EQ(ks::KSinit("context", path_.c_str(), nullptr), 0);
  }
  void TearDown() override { ks::setFileInForce(std::string()); }

  jxtest::TempDir dir_;
  std::string path_;
};

TEST_F(KeyStoreFileTest, CompanyKeyOnAnEmptyFileIsTwoLines) {
  const auto key = counting(32, 0xe0);
  EXPECT_EQ(ks::setEncKey("CompanyKey", 0, key.data(), 32, 2), 0);
  EXPECT_EQ(readFile(path_),
            "[CompanyKey]\n2.0 = "
            "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\n");
  EXPECT_EQ(fileMode(path_), 0600u);
}

// Each case sets key 0.0 of [AGENT] to "NEW" in the text before.
struct RewriteCase {
  const char* name;
  const char* before;
  const char* after;
};

TEST(KeyStoreRewrite, GoldenTexts) {
  const RewriteCase cases[] = {
      {"replaced in place, the section normalised, the rest unchanged",
       "# keys\n[Other]\nx=1 ; c\n[agent]\n  a=1 ; comment\n0.0=OLD\n; note\n\nb ==  2\n"
       "[Next]\ny=2;z\n",
       "# keys\n[Other]\nx=1 ; c\n[agent]\na = 1\n0.0 = NEW\n; note\n\nb = 2\n[Next]\ny=2;z\n"},
      {"inserted before the next section line", "[AGENT]\na = 1\n\n[Next]\ny = 2\n",
       "[AGENT]\na = 1\n\n0.0 = NEW\n[Next]\ny = 2\n"},
      {"appended to the last section", "[Other]\nx = 1\n[AGENT]\na = 1",
       "[Other]\nx = 1\n[AGENT]\na = 1\n0.0 = NEW\n"},
      {"a new section at the end", "[Other]\r\nx = 1\r\n",
       "[Other]\r\nx = 1\r\n[AGENT]\n0.0 = NEW\n"},
      {"only the first of two equal keys", "[AGENT]\n0.0 = A\n0.0 = B\n",
       "[AGENT]\n0.0 = NEW\n0.0 = B\n"},
      {"quoted values keep their quotes, lines without '=' stay",
       "[AGENT]\nq = \"x;y\"  \nstray text\n", "[AGENT]\nq = \"x;y\"\nstray text\n0.0 = NEW\n"},
      {"a value that would read shorter stays", "[AGENT]\nc=1;2;3\n",
       "[AGENT]\nc=1;2;3\n0.0 = NEW\n"},
      {"set where it stands in a section that stands twice",
       "[AGENT]\na = 1\n[Other]\n[agent]\n0.0 = OLD\n",
       "[AGENT]\na = 1\n[Other]\n[agent]\n0.0 = NEW\n"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ks::setEntry(c.before, {"AGENT", "0.0", "NEW"}), c.after);
  }
}

TEST(KeyStoreRead, ValuesAsTheReaderSplitsThem) {
  const std::string text =
      "[companykey]\n"
      "2.0=0x1F\n"
      "\t  a ==  = b  \n"
      "c = 1;2;3\n"
      "q = \"x;y\" \n"
      "e = \"\n"
      "[CompanyKey ]\n"
      "z = hidden\n";
  struct {
    const char* key;
    int count;
    const char* value;
  } const cases[] = {
      {"2.0", 1, "0x1F"}, {"A", 1, "b"}, {"c", 1, "1;2"}, {"q", 1, "x;y"},
      {"e", 1, ""},       {"z", 0, ""},  {"none", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string value;
    EXPECT_EQ(ks::findValue(text, "CompanyKey", c.key, &value), c.count);
    EXPECT_EQ(value, c.value);
  }
}

// What the agent's start refuses a key store for, in words; the store as the
// agent and the plug-in write it is sound.
TEST(KeyStoreRead, DamageIsNamed) {
  const std::string sound = "; keys\n[CompanyKey]\n2.0 = " + std::string(64, 'A') +
                            "\n[AGENT1]\n0.0 = \"" + std::string(64, 'b') +
                            "\" ; quoted\n0.1 = 00\n\n";
  const struct {
    std::string text;
    std::string damage;
  } cases[] = {
      {sound, ""},
      {"", ""},
      {sound + "garbage\n", "line 8 is no section, key or comment"},
      {std::string("[CompanyKey]\n2.0 = 00\0\n", 23), "it holds a NUL byte"},
      {"[CompanyKey]\n2.0 = 0G\n", "the key [CompanyKey] 2.0 is no hexadecimal key (line 2)"},
      {"[CompanyKey]\n2.0 = ABC\n", "the key [CompanyKey] 2.0 is no hexadecimal key (line 2)"},
      {"[A]\n0.0 =\n", "the key [A] 0.0 is no hexadecimal key (line 2)"},
      {"[A]\n0.0 = 00\n0.1 = 11\n0.0 = 22\n", "the key [A] 0.0 stands twice (line 4)"},
      {"[A]\n0.0 = 00\n[B]\n0.0 = 11\n", ""},
      {"[A]\n0.0 = 00\n[B]\n0.1 = 11\n[a]\n0.0 = 22\n", "the key [a] 0.0 stands twice (line 6)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ks::describeDamage(c.text), c.damage) << c.text;
}

TEST_F(KeyStoreFileTest, InsertionAndReplacementThroughSetEncKey) {
  writeFile(path_, "[AGENT]\na=1 ; c\n[CompanyKey]\n2.0 = 00\n");
  const auto key = counting(2, 0xab);
  ASSERT_EQ(ks::setEncKey("AGENT", 0, key.data(), 2, 0), 0);
  ASSERT_EQ(ks::setEncKey("agent", 0, key.data(), 1, 0), 0);
  EXPECT_EQ(readFile(path_), "[AGENT]\na = 1\n0.0 = AB\n[CompanyKey]\n2.0 = 00\n");
}

TEST_F(KeyStoreFileTest, GetEncKeyLengthsAndLookups) {
  writeFile(path_, "[companykey]\n2.0=" + std::string(64, 'a') +
                       "\nshort=0x1F\nodd = ABC\n[AGENT]\n0.0 = 01\n0.0 = 02\n");
  unsigned char key[32];
  int length = 16;
  const int version2 = 2;
  EXPECT_EQ(ks::getEncKey("CompanyKey", nullptr, 0, key, &length, &version2),
            ks::kKsBufferTooSmall);
  length = 32;
  EXPECT_EQ(ks::getEncKey("CompanyKey", nullptr, 0, key, &length, &version2), 0);
  EXPECT_EQ(length, 32);
  EXPECT_EQ(key[0], 0xaa);
  EXPECT_EQ(key[31], 0xaa);

  std::size_t n = 4;
  const ks::KeyStoreFile file(path_);
  ASSERT_EQ(file.getKeyValue("CompanyKey", "short", key, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(key[0], 0x00);  // the x reads as 0
  EXPECT_EQ(key[1], 0x1f);
  n = 4;
  ASSERT_EQ(file.getKeyValue("CompanyKey", "odd", key, &n), 0);  // the odd digit is dropped
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(key[0], 0xab);

  const int version0 = 0;
  length = 32;
  EXPECT_EQ(ks::getEncKey("AGENT", nullptr, 0, key, &length, &version0), ks::kKsCannotGetValue);
  EXPECT_EQ(ks::getEncKey("AGENT", nullptr, 1, key, &length, &version0), ks::kKsNameUnknown);
  EXPECT_EQ(ks::getEncKey("AGENT", nullptr, 0, key, &length, nullptr), ks::kKsWrongParameter);
  ks::setFileInForce(dir_.file("missing"));
  EXPECT_EQ(ks::getEncKey("AGENT", nullptr, 1, key, &length, &version0), ks::kKsCannotOpenFile);
}

TEST_F(KeyStoreFileTest, SetEncKeyArguments) {
  const auto key = counting(300);
  EXPECT_EQ(ks::setEncKey("AGENT", 0, key.data(), 257, 0), ks::kKsWrongData);
  EXPECT_EQ(ks::setEncKey("AGENT", 0, key.data(), 0, 0), ks::kKsWrongParameter);
  EXPECT_EQ(ks::setEncKey(nullptr, 0, key.data(), 1, 0), ks::kKsWrongParameter);
  EXPECT_EQ(readFile(path_), "");
  // The plug-in's rule writes the first 256 bytes.
  EXPECT_EQ(ks::setEncKey("AGENT", 0, key.data(), 300, 0, ks::LongKeys::kWriteFirst256), 0);
  EXPECT_EQ(readFile(path_), "[AGENT]\n0.0 = " + ks::toHex(key.data(), 256) + "\n");
  // Without the file the rewrite fails and nothing is created.
  ks::setFileInForce(dir_.file("gone.kstr"));
  EXPECT_EQ(ks::setEncKey("AGENT", 0, key.data(), 1, 0), ks::kKsCannotSetValue);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("gone.kstr")));
}

TEST_F(KeyStoreFileTest, LongLinesAreReadWhole) {
  const auto key = counting(200, 7);
  writeFile(path_, "[AGENT]\n# " + std::string(5000, 'c') + "\n");
  ASSERT_EQ(ks::setEncKey("AGENT", 3, key.data(), 200, 1), 0);
  unsigned char out[256];
  int length = sizeof out;
  const int version = 1;
  ASSERT_EQ(ks::getEncKey("AGENT", nullptr, 3, out, &length, &version), 0);
  EXPECT_EQ(std::vector<unsigned char>(out, out + length), key);
}

TEST_F(KeyStoreFileTest, TheRewriteIsAnotherFileRenamedOverTheOld) {
  // A key store named like a temporary file does not truncate itself.
  const std::string tmp = dir_.file("keys.tmp");
  writeFile(tmp, "[Other]\nx = 1\n");
  ::chmod(tmp.c_str(), 0644);
  struct stat before;
  ASSERT_EQ(::stat(tmp.c_str(), &before), 0);
  ASSERT_EQ(ks::KeyStoreFile(tmp).writeKeyValue({"AGENT", "0.0", "01"}), 0);
  EXPECT_EQ(readFile(tmp), "[Other]\nx = 1\n[AGENT]\n0.0 = 01\n");
  struct stat after;
  ASSERT_EQ(::stat(tmp.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // keys.tmp and agent.kstr: no temporary file is left
}

TEST(KeyStoreInit, EmptyNameCreatesKStoreIniInTheWorkingDirectory) {
  jxtest::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(ks::KSinit("context", "", nullptr), 0);
  EXPECT_EQ(ks::fileInForce(), "KStore.ini");
  EXPECT_TRUE(std::filesystem::exists(dir.file("KStore.ini")));
  EXPECT_EQ(fileMode(dir.file("KStore.ini")), 0600u);
  std::filesystem::current_path(cwd);

  EXPECT_EQ(ks::KSinit(nullptr, "x", nullptr), ks::kKsWrongParameter);
  EXPECT_EQ(ks::KSinit("context", std::string(512, 'n').c_str(), nullptr), ks::kKsWrongParameter);
  EXPECT_EQ(ks::KSinit("context", dir.file("no/such/dir").c_str(), nullptr), ks::kKsCannotOpenFile);
  ks::setFileInForce(std::string());
}

// Every state the file passes through while a rewrite is killed at any of
// its system calls is the old or the new file, whole.
TEST_F(KeyStoreFileTest, KilledWriterNeverLosesTheFile) {
  const std::string before = "[Other]\nx = 1\n[AGENT]\n0.0 = OLD\n";
  const std::string after = "[Other]\nx = 1\n[AGENT]\n0.0 = NEW\n";
  const int killed = jxtest::killAtEachSystemCall(
      [&] { writeFile(path_, before); },
      [&] {
        return ks::KeyStoreFile(path_).writeKeyValue({"AGENT", "0.0", "NEW"}) == 0;
      },
      [&](bool wasKilled) {
        const std::string text = readFile(path_);
        if (wasKilled) {
          EXPECT_TRUE(text == before || text == after) << text;
        } else {
          EXPECT_EQ(text, after);
        }
      });
  if (killed < 0) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_GT(killed, 10);  // the rewrite was stopped at each of its calls
}

// Writers in several processes take turns: no key is lost.
TEST_F(KeyStoreFileTest, ConcurrentWritersLoseNoKey) {
  constexpr int kWriters = 4;
  constexpr int kKeys = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int k = 0; k < kKeys; ++k) {
        const unsigned char byte = static_cast<unsigned char>(w * 16 + k);
        if (ks::KeyStoreFile(path_).writeKeyValue(
                {w % 2 ? "AGENT" : "OTHER", ks::keyName(w, k), ks::toHex(&byte, 1)}) != 0) {
          _exit(1);
        }
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string text = readFile(path_);
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      std::string value;
      EXPECT_EQ(ks::findValue(text, w % 2 ? "AGENT" : "OTHER", ks::keyName(w, k), &value), 1);
      const unsigned char byte = static_cast<unsigned char>(w * 16 + k);
      EXPECT_EQ(value, ks::toHex(&byte, 1));
    }
  }
}

}  // namespace
