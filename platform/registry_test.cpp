#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "tests/support/temp_dir.h"

namespace {

namespace reg = platform::registry;
using reg::Hive;

constexpr Hive kLM = Hive::kLocalMachine;
constexpr const char* kKey = "SOFTWARE\\Morvane\\Shared\\MVPKI5";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { reg::setRoot(dir_.path()); }
  void TearDown() override {
    reg::setRoot("");
    reg::setLockTimeout(10000);
  }
  std::string keyDir(const std::string& relative) const { return dir_.path() + "/" + relative; }

  jxtest::TempDir dir_;
};

TEST_F(RegistryTest, StringsAndDwordsRoundTripAndNamesIgnoreCase) {
  ASSERT_EQ(reg::writeString(kLM, kKey, "InstallDir", "/opt/MV/SC/MVPKI"), 0);
  ASSERT_EQ(reg::writeDword(Hive::kCurrentUser, "a/b", "Count", 0xdeadbeef), 0);
  std::string text;
  EXPECT_EQ(reg::readString(kLM, "software\\MORVANE/shared\\mvpki5", "installdir", text), 0);
  EXPECT_EQ(text, "/opt/MV/SC/MVPKI");
  uint32_t dword = 0;
  EXPECT_EQ(reg::readDword(Hive::kCurrentUser, "A\\B", "COUNT", dword), 0);
  EXPECT_EQ(dword, 0xdeadbeefu);
  // The hives are directories of their own; a key keeps the case it was made with.
  EXPECT_EQ(reg::readDword(kLM, "a/b", "Count", dword), platform::ERROR_FILE_NOT_FOUND);
  struct stat st;
  EXPECT_EQ(::stat(keyDir("HKLM/SOFTWARE/Morvane/Shared/MVPKI5/.values").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(::stat(keyDir("HKCU/a/b").c_str(), &st), 0);
}

TEST_F(RegistryTest, FailuresGiveTheirCodes) {
  ASSERT_EQ(reg::writeDword(kLM, kKey, "Version", 5), 0);
  std::string text = "unchanged";
  uint32_t dword = 7;
  struct Case {
    const char* key;
    const char* name;
    bool asString;
    int code;
  };
  const Case cases[] = {
      {kKey, "Version", true, platform::ERROR_UNSUPPORTED_TYPE},
      {kKey, "Missing", false, platform::ERROR_FILE_NOT_FOUND},
      {"SOFTWARE\\Nobody", "Version", false, platform::ERROR_FILE_NOT_FOUND},
      {"SOFTWARE\\\\Morvane", "Version", false, platform::ERROR_BAD_PATHNAME},
      {"SOFTWARE\\..\\HKCU", "Version", false, platform::ERROR_BAD_PATHNAME},
      {"SOFTWARE\\.values", "Version", false, platform::ERROR_BAD_PATHNAME},
      {"SOFTWARE\\", "Version", false, platform::ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) {
    const int code = c.asString ? reg::readString(kLM, c.key, c.name, text)
                                : reg::readDword(kLM, c.key, c.name, dword);
    EXPECT_EQ(code, c.code) << c.key << " " << c.name;
  }
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(dword, 7u);
  EXPECT_EQ(reg::writeString(kLM, "..", "x", "y"), platform::ERROR_BAD_PATHNAME);
  EXPECT_EQ(reg::deleteKey(kLM, ""), platform::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(reg::deleteKey(kLM, "SOFTWARE\\Nobody"), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg::deleteValue(kLM, kKey, "Missing"), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ValueFileHasItsDocumentedForm) {
  const std::string odd = std::string("a\"b\\c\nd\te\x01\x7f") + "\xc3\xa9";
  ASSERT_EQ(reg::writeString(kLM, "K", "Path", "/opt/x"), 0);
  ASSERT_EQ(reg::writeDword(kLM, "K", "Count", 42), 0);
  ASSERT_EQ(reg::writeString(kLM, "K", "", odd), 0);
  ASSERT_EQ(reg::writeString(kLM, "K", "PATH", "/opt/y"), 0);  // replaced in place
  EXPECT_EQ(jxtest::readFile(keyDir("HKLM/K/.values")),
            "\"PATH\"=\"/opt/y\"\n"
            "\"Count\"=dword:0000002a\n"
            "\"\"=\"a\\\"b\\\\c\\nd\\te\\x01\\x7f\xc3\xa9\"\n");
  std::string text;
  EXPECT_EQ(reg::readString(kLM, "K", "", text), 0);
  EXPECT_EQ(text, odd);
}

TEST_F(RegistryTest, ReadsAFileWrittenElsewhereAndRefusesACorruptOne) {
  ASSERT_EQ(reg::createKey(kLM, "K"), 0);
  jxtest::writeFile(keyDir("HKLM/K/.values"),
                    "\"Name\"=\"tab\\there \\x41\"\n\"Mask\"=dword:FFFFFFFF\n");
  std::string text;
  uint32_t dword = 0;
  EXPECT_EQ(reg::readString(kLM, "K", "name", text), 0);
  EXPECT_EQ(text, "tab\there A");
  EXPECT_EQ(reg::readDword(kLM, "K", "mask", dword), 0);
  EXPECT_EQ(dword, 0xffffffffu);

  const char* corrupt[] = {
      "\"Name\"=\"unended\n",
      "\"Name\"=dword:123\n",
      "\"Name\"=dword:0000000g\n",
      "Name=\"x\"\n",
      "\"Name\"=\"x\"",
      "\"Name\"=\"x\" trailing\n",
      "\"Name\"=\"bad escape \\q\"\n",
      "\"Name\"=\"\\x4\"\n",
  };
  for (const char* content : corrupt) {
    jxtest::writeFile(keyDir("HKLM/K/.values"), content);
    EXPECT_EQ(reg::readString(kLM, "K", "Name", text), platform::ERROR_FILE_CORRUPT) << content;
    EXPECT_EQ(reg::writeString(kLM, "K", "Other", "x"), platform::ERROR_FILE_CORRUPT) << content;
  }
}

TEST_F(RegistryTest, ListsCountsAndDeletes) {
  ASSERT_EQ(reg::writeString(kLM, "Top", "b", "2"), 0);
  ASSERT_EQ(reg::writeDword(kLM, "Top", "a", 1), 0);
  ASSERT_EQ(reg::writeString(kLM, "Top", "c", "3"), 0);
  for (const char* sub : {"Top\\beta", "Top\\Alpha\\deep\\er", "Top\\gamma"}) {
    ASSERT_EQ(reg::createKey(kLM, sub), 0);
  }
  jxtest::writeFile(keyDir("HKLM/Top/not-a-key"), "");
  uint32_t count = 0;
  EXPECT_EQ(reg::countValues(kLM, "Top", count), 0);
  EXPECT_EQ(count, 3u);
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::listValues(kLM, "top", values), 0);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "b");
  EXPECT_EQ(values[1].type, reg::ValueType::kDword);
  EXPECT_EQ(values[2].text, "3");
  std::vector<std::string> names;
  ASSERT_EQ(reg::listSubkeys(kLM, "Top", names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));

  EXPECT_EQ(reg::deleteValue(kLM, "Top", "A"), 0);
  EXPECT_EQ(reg::countValues(kLM, "Top", count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(reg::deleteKey(kLM, "TOP\\ALPHA"), 0);
  ASSERT_EQ(reg::listSubkeys(kLM, "Top", names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_EQ(reg::deleteKey(kLM, "Top"), 0);
  EXPECT_EQ(reg::countValues(kLM, "Top", count), platform::ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(reg::listSubkeys(kLM, "", names), 0);
  EXPECT_TRUE(names.empty());
}

TEST_F(RegistryTest, FollowsNoSymbolicLink) {
  jxtest::TempDir elsewhere;
  ASSERT_EQ(reg::createKey(kLM, "Real"), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), keyDir("HKLM/Link").c_str()), 0);
  EXPECT_EQ(reg::writeString(kLM, "Link", "x", "y"), platform::ERROR_FILE_NOT_FOUND);
  std::string text;
  EXPECT_EQ(reg::readString(kLM, "link", "x", text), platform::ERROR_FILE_NOT_FOUND);
  std::vector<std::string> names;
  ASSERT_EQ(reg::listSubkeys(kLM, "", names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"Real"});
  ASSERT_EQ(reg::createKey(kLM, "Real\\Sub"), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), keyDir("HKLM/Real/Sub/escape").c_str()), 0);
  jxtest::writeFile(elsewhere.file("keep"), "kept");
  EXPECT_EQ(reg::deleteKey(kLM, "Real"), 0);
  EXPECT_EQ(jxtest::readFile(elsewhere.file("keep")), "kept");
}

TEST_F(RegistryTest, TheRootComesFromTheSettingWhenNotSet) {
  jxtest::TempDir other;
  reg::setRoot("");
  ::setenv("JX_REGISTRY_ROOT", other.path().c_str(), 1);
  EXPECT_EQ(reg::root(), other.path());
  ASSERT_EQ(reg::writeString(kLM, "K", "v", "x"), 0);
  ::unsetenv("JX_REGISTRY_ROOT");
  EXPECT_EQ(reg::root(), "/var/lib/jx7/registry");
  EXPECT_EQ(jxtest::readFile(other.path() + "/HKLM/K/.values"), "\"v\"=\"x\"\n");
}

// Runs `child` in a forked process; its result is the process's exit code.
int inChild(int (*child)()) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RegistryTest, ValuesWrittenByOneProcessAreReadByAnother) {
  EXPECT_EQ(inChild([] { return reg::writeString(kLM, kKey, "InstallDir", "/from/child"); }), 0);
  std::string text;
  EXPECT_EQ(reg::readString(kLM, kKey, "InstallDir", text), 0);
  EXPECT_EQ(text, "/from/child");

  ASSERT_EQ(reg::writeDword(kLM, kKey, "Seen", 77), 0);
  EXPECT_EQ(inChild([] {
              uint32_t dword = 0;
              return reg::readDword(kLM, kKey, "Seen", dword) == 0 && dword == 77 ? 0 : 1;
            }),
            0);
}

TEST_F(RegistryTest, ReadersIgnoreAWritersLockAndWritersWaitForIt) {
  ASSERT_EQ(reg::writeString(kLM, "K", "v", "before"), 0);
  // Another writer's hold: a lock on a description of our own.
  const int held = ::open(keyDir("HKLM/K/.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::string text;
  EXPECT_EQ(reg::readString(kLM, "K", "v", text), 0);
  EXPECT_EQ(text, "before");
  reg::setLockTimeout(30);
  EXPECT_EQ(reg::writeString(kLM, "K", "v", "after"), platform::ERROR_TIMEOUT);
  EXPECT_EQ(reg::deleteKey(kLM, "K"), platform::ERROR_TIMEOUT);
  ::close(held);
  EXPECT_EQ(reg::writeString(kLM, "K", "v", "after"), 0);
  EXPECT_EQ(reg::readString(kLM, "K", "v", text), 0);
  EXPECT_EQ(text, "after");
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = std::to_string(t) + "." + std::to_string(i);
        EXPECT_EQ(reg::writeDword(kLM, "Shared", name, static_cast<uint32_t>(i)), 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  uint32_t count = 0;
  EXPECT_EQ(reg::countValues(kLM, "shared", count), 0);
  EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kEach));
}

}  // namespace
