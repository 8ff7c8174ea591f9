// libjxkeystore.so through dlopen, beside the agent's own key store functions.
#include "keystore/jxkeystore.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "agent/protocol/key_store_file.h"
#include "tests/support/temp_dir.h"

namespace {

struct Plugin {
  void* handle = nullptr;
  decltype(&KSVersion) version = nullptr;
  decltype(&KSinit) init = nullptr;
  decltype(&KSexit) exit = nullptr;
  decltype(&getEncKey) get = nullptr;
  decltype(&setEncKey) set = nullptr;
  decltype(&delEncKey) del = nullptr;
  decltype(&updEncKey) upd = nullptr;

  static Plugin& load() {
    static Plugin plugin = [] {
      Plugin p;
      p.handle = dlopen(JXKEYSTORE_SO, RTLD_NOW | RTLD_LOCAL);
      if (p.handle == nullptr) return p;
      p.version = reinterpret_cast<decltype(p.version)>(dlsym(p.handle, "KSVersion"));
      p.init = reinterpret_cast<decltype(p.init)>(dlsym(p.handle, "KSinit"));
      p.exit = reinterpret_cast<decltype(p.exit)>(dlsym(p.handle, "KSexit"));
      p.get = reinterpret_cast<decltype(p.get)>(dlsym(p.handle, "getEncKey"));
      p.set = reinterpret_cast<decltype(p.set)>(dlsym(p.handle, "setEncKey"));
      p.del = reinterpret_cast<decltype(p.del)>(dlsym(p.handle, "delEncKey"));
      p.upd = reinterpret_cast<decltype(p.upd)>(dlsym(p.handle, "updEncKey"));
      return p;
    }();
    return plugin;
  }
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(plugin.handle, nullptr) << dlerror();
    ASSERT_TRUE(plugin.version && plugin.init && plugin.exit && plugin.get && plugin.set &&
                plugin.del && plugin.upd);
  }
  Plugin& plugin = Plugin::load();
  int context = 1;
};

TEST_F(PluginTest, Version) {
  std::vector<char> text(64, 'x');
  std::int32_t version = 0;
  EXPECT_EQ(plugin.version(&version, text.data(), 46), 5002);
  EXPECT_EQ(version, 0);
  EXPECT_EQ(std::string(text.data(), text.size()), std::string(64, 'x'));
  EXPECT_EQ(plugin.version(nullptr, text.data(), 64), 5002);
  EXPECT_EQ(plugin.version(&version, nullptr, 64), 5002);

  EXPECT_EQ(plugin.version(&version, text.data(), 47), 0);
  EXPECT_EQ(version, 90);
  EXPECT_EQ(std::string(text.data(), 47),
            std::string("Vaultlink.dll v 0.9 JX7 default implementation\0", 47));
  EXPECT_EQ(text[47], 'x');

  // A larger buffer: cleared up to its last byte, which stays.
  std::fill(text.begin(), text.end(), 'x');
  EXPECT_EQ(plugin.version(&version, text.data(), 64), 0);
  EXPECT_EQ(std::string(text.data() + 46, 17), std::string(17, '\0'));
  EXPECT_EQ(text[63], 'x');
}

TEST_F(PluginTest, ExitAndStubs) {
  EXPECT_EQ(plugin.exit(nullptr), 5002);
  EXPECT_EQ(plugin.exit(&context), 0);
  EXPECT_EQ(plugin.del(), -1);
  EXPECT_EQ(plugin.upd(), -1);
  EXPECT_EQ(reinterpret_cast<void*>(plugin.del), reinterpret_cast<void*>(plugin.upd));
}

TEST_F(PluginTest, InitWithoutANameCreatesKStoreIniHere) {
  jxtest::TempDir dir;
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(plugin.init(nullptr, ""), 5002);
  const int empty = plugin.init(&context, "");
  struct stat st {};
  const int statted = stat("KStore.ini", &st);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(empty, 0);
  ASSERT_EQ(statted, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(PluginTest, InitOfAnUnwritablePlace) {
  jxtest::TempDir dir;
  EXPECT_EQ(plugin.init(&context, dir.file("missing/KStore.ini").c_str()), 5014);
}

struct Key {
  const char* section;
  int index;
  int version;
  std::vector<unsigned char> bytes;
};

std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
  std::vector<unsigned char> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(seed + 37 * i);
  return bytes;
}

// Keys written by the plug-in and by the agent's functions give the same
// file, and each reads what the other wrote.
TEST_F(PluginTest, SameFileAsTheAgent) {
  jxtest::TempDir dir;
  const std::string byPlugin = dir.file("plugin.kstr");
  const std::string byAgent = dir.file("agent.kstr");
  jxtest::writeFile(byPlugin, "# keys\n[Other]\na=1 ; note\n");
  jxtest::writeFile(byAgent, "# keys\n[Other]\na=1 ; note\n");
  const std::vector<Key> keys = {{"CompanyKey", 0, 2, pattern(32, 1)},
                                 {"Agent1", 0, 0, pattern(16, 2)},
                                 {"Other", 3, 4, pattern(256, 3)},
                                 {"CompanyKey", 0, 2, pattern(32, 4)}};
  ASSERT_EQ(plugin.init(&context, byPlugin.c_str()), 0);
  ASSERT_EQ(keystore::KSinit(&context, byAgent.c_str(), nullptr), 0);
  for (const Key& k : keys) {
    EXPECT_EQ(
        plugin.set(k.section, k.index, k.bytes.data(), static_cast<int>(k.bytes.size()), k.version),
        0);
    EXPECT_EQ(keystore::setEncKey(k.section, k.index, k.bytes.data(),
                                  static_cast<int>(k.bytes.size()), k.version),
              0);
  }
  const std::string text = jxtest::readFile(byPlugin);
  EXPECT_EQ(text, jxtest::readFile(byAgent));
  EXPECT_NE(text.find("[CompanyKey]\n2.0 = 0429"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(byPlugin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each reads the other's file.
  ASSERT_EQ(plugin.init(&context, byAgent.c_str()), 0);
  ASSERT_EQ(keystore::KSinit(&context, byPlugin.c_str(), nullptr), 0);
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const Key& k = keys[i];
    std::vector<unsigned char> read(300, 0xEE);
    int length = static_cast<int>(read.size());
    EXPECT_EQ(plugin.get(k.section, nullptr, k.index, read.data(), &length, &k.version), 0);
    EXPECT_EQ(std::vector<unsigned char>(read.begin(), read.begin() + length), k.bytes);
    length = static_cast<int>(read.size());
    EXPECT_EQ(keystore::getEncKey(k.section, nullptr, k.index, read.data(), &length, &k.version),
              0);
    EXPECT_EQ(std::vector<unsigned char>(read.begin(), read.begin() + length), k.bytes);
  }
  const int version = 2;
  unsigned char small[8];
  int length = sizeof small;
  EXPECT_EQ(plugin.get("CompanyKey", nullptr, 0, small, &length, &version), 5010);
  EXPECT_EQ(plugin.get("CompanyKey", nullptr, 0, small, nullptr, &version), 5002);
  length = sizeof small;
  EXPECT_EQ(plugin.get("Nobody", nullptr, 0, small, &length, &version), 5020);
}

TEST_F(PluginTest, LongKeyIsRefusedAndTheFileStays) {
  jxtest::TempDir dir;
  const std::string path = dir.file("k.kstr");
  ASSERT_EQ(plugin.init(&context, path.c_str()), 0);
  const std::vector<unsigned char> key = pattern(300, 9);
  ASSERT_EQ(plugin.set("A", 0, key.data(), 256, 1), 0);
  const std::string before = jxtest::readFile(path);
  EXPECT_EQ(plugin.set("A", 0, key.data(), 300, 1), 5011);
  EXPECT_EQ(plugin.set("A", 1, key.data(), 257, 1), 5011);
  EXPECT_EQ(jxtest::readFile(path), before);
  EXPECT_EQ(plugin.set(nullptr, 0, key.data(), 4, 1), 5002);
  EXPECT_EQ(plugin.set("A", 0, key.data(), 0, 1), 5002);
}

}  // namespace
