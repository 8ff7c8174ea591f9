// The service manager's binding of libmvpki, against a stand-in library that
// records its loader's calls (tests/peers/pki_standin/recording_pki.cpp):
// the forwarders while nothing is loaded, the load count, where the library
// is looked for, the companions' order, the help and debug lines, failures
// that leave nothing behind, and the lock's time-outs.
#include "pki/zrpki2_stub/pki_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mvpki_layout.h"
#include "pki/loaders.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

enum class ForwarderFailure { kMinusOne, kNull, kZero, kNone };
struct ForwarderCase {
  const char* name;
  int slot;
  ForwarderFailure failure;
  int64_t (*call)();  // with zero arguments; a pointer result as 0 (null) or 1
};
const ForwarderCase kForwarders[] = {
#include "mvpki_forwarder_cases.inc"
};

constexpr char kHelp[] =
    "Please check atleast one of the following conditions are met.\n"
    "\t*) Install MVPKI using MVPKI installer.\n"
    "\t*) Set MVPKIHOME environment variable. \n"
    "\t*) Pass valid second parameter to zrpki_lib_init function. Ex: if the second parameter is "
    "/a/b/c/[lib]cryptocme2.[dll][so][sl], it is assumed that /a/b/c has all the required MVPKI "
    "shared libraries \n";

constexpr const char* kEnvironment[] = {"MVPKIHOME", "PKI_RECORDER_FAIL", "MVPKI_INIT_DEBUG",
                                        "MVPKI_INIT_DEBUG_FILE"};

class PkiLoaderTest : public ::testing::Test {
 protected:
  PkiLoaderTest() {
    for (const char* name : kEnvironment) unsetenv(name);
    // Held open by the test, so that its record outlives the loader's
    // unloads.
    recorder_ = dlopen(RECORDER_SO, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(recorder_, nullptr) << dlerror();
    calls_ = reinterpret_cast<const char* (*)()>(dlsym(recorder_, "pki_recorder_calls"));
    reinterpret_cast<void (*)()>(dlsym(recorder_, "pki_recorder_reset"))();
    home_ = dir_.file("home");
    libDir_ = installLibrary(home_);
    platform::registry::setRoot(dir_.file("registry"));
  }
  ~PkiLoaderTest() override {
    while (zrpki2::pkiLoaderState().count > 0) UnloadPkiLibrary(MVPKI_API_VERSION);
    platform::registry::setRoot("");
    for (const char* name : kEnvironment) unsetenv(name);
    dlclose(recorder_);
  }
  // The stand-in as <home>'s library; its directory.
  static std::string installLibrary(const std::string& home) {
    std::string lib = home + "/" MVPKI_PLATFORM_DIR "/" MVPKI_LIB_SUBDIR;
    std::filesystem::create_directories(lib);
    EXPECT_EQ(symlink(RECORDER_SO, (lib + MVPKI_LIB_FILE).c_str()), 0);
    return lib;
  }
  std::string calls() const { return calls_(); }
  // The record of a load that binds the companions from the directory.
  static std::string loadRecord(int version, const std::string& dir) {
    std::string v = std::to_string(version), path = dir + MVPKI_LIB_FILE;
    return "get_interface 324\ncrypto_load " + v + " " + path + "\nssl_load " + v + " " + path +
           "\nthread_load " + v + " " + dir + "\n";
  }
  static bool tableEmpty() {
    for (void* slot : mvpki_lib_interface) {
      if (slot != nullptr) return false;
    }
    return true;
  }

  jxtest::TempDir dir_;
  void* recorder_ = nullptr;
  const char* (*calls_)() = nullptr;
  std::string home_, libDir_;
};

void expectForwardersFail() {
  for (const ForwarderCase& c : kForwarders) {
    SCOPED_TRACE(c.name);
    int64_t want = c.failure == ForwarderFailure::kMinusOne ? -1 : 0;
    EXPECT_EQ(c.call(), want);
  }
}

TEST_F(PkiLoaderTest, ForwardersFailAtOnceBeforeALoadAndAfterTheLastUnload) {
  ASSERT_GT(std::size(kForwarders), 40u);
  expectForwardersFail();
  EXPECT_EQ(zrpkiex_lib_cleanup(MVPKI_API_VERSION), -1);
  setenv("MVPKIHOME", home_.c_str(), 1);
  ASSERT_EQ(zrpkiex_lib_init_ex(MVPKI_API_VERSION, 1, nullptr), 0);
  ASSERT_EQ(zrpkiex_lib_cleanup(MVPKI_API_VERSION), 0);
  EXPECT_TRUE(tableEmpty());
  reinterpret_cast<void (*)()>(dlsym(recorder_, "pki_recorder_reset"))();
  expectForwardersFail();
  EXPECT_EQ(calls(), "");
}

TEST_F(PkiLoaderTest, TwoInitsCountTwoAndOneCleanupKeepsTheLibrary) {
  setenv("MVPKIHOME", home_.c_str(), 1);
  EXPECT_EQ(zrpkiex_lib_init_ex(MVPKI_API_VERSION, 1, nullptr), 0);
  EXPECT_EQ(zrpkiex_lib_init_ex(MVPKI_API_VERSION, 1, nullptr), 0);
  EXPECT_EQ(zrpki2::pkiLoaderState().count, 2);
  EXPECT_EQ(zrpkiex_lib_cleanup(MVPKI_API_VERSION), 0);
  EXPECT_TRUE(zrpki2::pkiLoaderState().loaded);
  zrpkiex_cert_release(MVPKI_API_VERSION, nullptr);
  char buffer[16];
  EXPECT_EQ(zrpkiex_ssock_read(MVPKI_API_VERSION, 9, buffer, sizeof buffer), 16);
  EXPECT_EQ(zrpkiex_lib_cleanup(MVPKI_API_VERSION), 0);
  EXPECT_FALSE(zrpki2::pkiLoaderState().loaded);
  EXPECT_EQ(zrpkiex_ssock_read(MVPKI_API_VERSION, 9, buffer, sizeof buffer), -1);
  EXPECT_EQ(calls(), loadRecord(324, libDir_) +
                         "lib_init_ex 324 1 (null)\nlib_init_ex 324 1 (null)\nlib_cleanup 324\n"
                         "cert_release 324 null\nssock_read 324 9 16\nlib_cleanup 324\n"
                         "crypto_unload 324\nssl_unload 324\nthread_unload 324\n");
}

TEST_F(PkiLoaderTest, AGivenPathCountsUpToItsLaterSeparatorAndTheTableIsAskedAt324) {
  // A directory whose name ends in a backslash: "b\" in "a".
  std::string odd = dir_.file("a/b\\");
  std::filesystem::create_directories(odd);
  ASSERT_EQ(symlink(RECORDER_SO, (odd + MVPKI_LIB_FILE).c_str()), 0);
  struct Case {
    std::string path, dir;
  };
  const Case cases[] = {{libDir_ + "any.so", libDir_}, {dir_.file("a/b\\c.so"), odd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    reinterpret_cast<void (*)()>(dlsym(recorder_, "pki_recorder_reset"))();
    ASSERT_EQ(LoadPkiLibrary(170, c.path.c_str(), nullptr), 0);
    EXPECT_EQ(calls(), loadRecord(170, c.dir));
    UnloadPkiLibrary(170);
  }
}

TEST_F(PkiLoaderTest, WhereTheLibraryIsLookedFor) {
  platform::registry::writeString(platform::registry::Hive::kLocalMachine, MVPKI_REGISTRY_KEY,
                                  MVPKI_REGISTRY_INSTALL_DIR, home_);
  // MVPKIHOME wins, even without the library.
  setenv("MVPKIHOME", dir_.file("empty").c_str(), 1);
  CaptureStderr();
  EXPECT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, nullptr, nullptr), -1);
  EXPECT_EQ(GetCapturedStderr(), "Could not open MVPKI shared library, errno is 2\n");
  unsetenv("MVPKIHOME");
  EXPECT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, nullptr, nullptr), 0);
  EXPECT_EQ(calls(), loadRecord(324, libDir_));
  UnloadPkiLibrary(MVPKI_API_VERSION);

  // A bare name has no directory.
  CaptureStderr();
  EXPECT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, "libmvpki.so", nullptr), -1);
  EXPECT_EQ(GetCapturedStderr(), kHelp);

  // A home of 300 characters is used whole; one that makes the path longer
  // than PATH_MAX is refused.
  std::string longHome = dir_.path();
  while (longHome.size() < 300) longHome += "/" + std::string(40, 'h');
  std::string longLib = installLibrary(longHome);
  setenv("MVPKIHOME", longHome.c_str(), 1);
  reinterpret_cast<void (*)()>(dlsym(recorder_, "pki_recorder_reset"))();
  EXPECT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, nullptr, nullptr), 0);
  EXPECT_EQ(calls(), loadRecord(324, longLib));
  UnloadPkiLibrary(MVPKI_API_VERSION);
  std::string tooLong(PATH_MAX, 'x');
  tooLong[0] = '/';
  setenv("MVPKIHOME", tooLong.c_str(), 1);
  CaptureStderr();
  EXPECT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, nullptr, nullptr), -1);
  EXPECT_EQ(GetCapturedStderr(), "Library path too long: " + tooLong +
                                     "/" MVPKI_PLATFORM_DIR "/" MVPKI_LIB_SUBDIR MVPKI_LIB_FILE
                                     "\n");
}

TEST_F(PkiLoaderTest, DebugLinesGoToStandardErrorUnlessTheFileOpens) {
  setenv("MVPKIHOME", home_.c_str(), 1);
  struct Case {
    const char* debug;
    std::string file;
    bool inFile;
  };
  const Case cases[] = {{"0", dir_.file("debug.txt"), false},
                        {"1", dir_.file("no/such/debug.txt"), false},
                        {"1", dir_.file("debug.txt"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.debug) + " " + c.file);
    setenv("MVPKI_INIT_DEBUG", c.debug, 1);
    setenv("MVPKI_INIT_DEBUG_FILE", c.file.c_str(), 1);
    CaptureStderr();
    ASSERT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, nullptr, nullptr), 0);
    std::string err = GetCapturedStderr();
    UnloadPkiLibrary(MVPKI_API_VERSION);
    std::string line = "***\tMVPKIHOME=[" + home_ + "]\n";
    EXPECT_EQ(err.find(line) != std::string::npos, !c.inFile) << err;
    if (c.inFile) {
      EXPECT_NE(jxtest::readFile(c.file).find("lib file path is [" + libDir_ + MVPKI_LIB_FILE),
                std::string::npos);
    }
  }
}

TEST_F(PkiLoaderTest, AFailureLeavesNothingAndTheNextLoadStartsAfresh) {
  setenv("MVPKIHOME", home_.c_str(), 1);
  struct Case {
    const char* fail;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"interface", 7, "Could not get function dispatch table for MVPKI library\n"},
      {"crypto", -1, "Call to mvopenssl_crypto_load_functions_ext failed\n"},
      {"ssl", -1, "Call to mvopenssl_ssl_load_functions_ext failed\n"},
      {"thread", -1, "Call to zrpkiex_thread_load_functions_ext failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    setenv("PKI_RECORDER_FAIL", c.fail, 1);
    CaptureStderr();
    EXPECT_EQ(zrpkiex_lib_init_ex(MVPKI_API_VERSION, 1, nullptr), -1);
    EXPECT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, nullptr, nullptr), c.result);
    EXPECT_EQ(GetCapturedStderr(), std::string(c.line) + c.line);
    EXPECT_TRUE(tableEmpty());
    EXPECT_FALSE(zrpki2::pkiLoaderState().loaded);
    EXPECT_EQ(zrpki2::pkiLoaderState().count, 0);
    unsetenv("PKI_RECORDER_FAIL");
    reinterpret_cast<void (*)()>(dlsym(recorder_, "pki_recorder_reset"))();
    EXPECT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, nullptr, nullptr), 0);
    EXPECT_EQ(calls(), loadRecord(324, libDir_));
    UnloadPkiLibrary(MVPKI_API_VERSION);
  }
}

int g_pauses = 0;
void countPause(int) { ++g_pauses; }

TEST_F(PkiLoaderTest, AHeldLockTimesOutAndChangesNothing) {
  setenv("MVPKIHOME", home_.c_str(), 1);
  ASSERT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, nullptr, nullptr), 0);
  const zrpki::LoaderSystem* real = zrpki::setLoaderSystem(nullptr);
  zrpki::LoaderSystem counting = *real;
  counting.sleepMs = countPause;
  zrpki::setLoaderSystem(&counting);
  zrpki2::setPkiLoadLockFlag(1);
  g_pauses = 0;
  CaptureStderr();
  EXPECT_EQ(LoadPkiLibrary(MVPKI_API_VERSION, nullptr, nullptr), -1);
  UnloadPkiLibrary(MVPKI_API_VERSION);
  EXPECT_EQ(GetCapturedStderr(),
            "Could not lock the mutex\ncould not set the load_functions_lock\n");
  EXPECT_EQ(g_pauses, 2 * 4799);
  EXPECT_EQ(zrpki2::pkiLoaderState().count, 1);
  EXPECT_TRUE(zrpki2::pkiLoaderState().loaded);
  zrpki2::setPkiLoadLockFlag(0);
  zrpki::setLoaderSystem(real);
}

}  // namespace
