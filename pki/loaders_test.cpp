// The run-time binding of the companion libraries: where each loader looks,
// what it prints, how it counts, and that a failure leaves nothing behind.
#include "pki/loaders.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "mvpki_layout.h"
#include "pki/fake_companion.h"
#include "pki/zrpki_test_util.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using zrpkitest::Environment;
using zrpkitest::FakeCompanion;
using zrpkitest::InstallTree;
using zrpkitest::RecordingSystem;

using zrpkitest::kVersion;

enum class Library { kThread, kCrypto, kSsl };

const char* const kHelp =
    "Please check atleast one of the following conditions are met.\n"
    "       *) Install MVPKI using MVPKI installer.\n"
    "       *) Set MVPKIHOME environment variable. \n";
const std::string kCryptoHelp =
    std::string(kHelp) +
    "       *) Pass valid second parameter. Ex: if second parameter is /a/b/c/library.so , we "
    "assume /a/b/c has all required MV-OpenSSL shared libraries \n";
const std::string kSslHelp =
    std::string(kHelp) +
    "       *) Pass valid second parameter. Ex: if the second parameter is /a/b/c/library.so , "
    "we assume /a/b/c has all required MV-OpenSSL shared libraries \n";
const char* const kThreadOpenFailed =
    "Could not open MVPKI posix threads shared library, errno is 2\n";
const char* const kCryptoOpenFailed =
    "Could not open MVOPENSSL crypto shared library, errno is 2\n";
const char* const kSslOpenFailed = "Could not open MVOPENSSL ssl shared library, errno is 2\n";
const char* const kNoThreadDir =
    "Please make sure you pass valid directory containing MVPKI threads library.\n";

int load(Library library, const char* libDir, Zrpki_NameCallback nameCb = nullptr) {
  switch (library) {
    case Library::kThread:
      return zrpkiex_thread_load_functions_ext(kVersion, libDir, nameCb);
    case Library::kCrypto:
      return mvopenssl_crypto_load_functions_ext(kVersion, libDir, nameCb);
    case Library::kSsl:
      return mvopenssl_ssl_load_functions_ext(kVersion, libDir, nameCb);
  }
  return -2;
}

void unload(Library library) {
  switch (library) {
    case Library::kThread:
      return zrpkiex_thread_unload_functions(kVersion);
    case Library::kCrypto:
      return mvopenssl_crypto_unload_functions(kVersion);
    case Library::kSsl:
      return mvopenssl_ssl_unload_functions(kVersion);
  }
}

zrpki::LoaderState stateOf(Library library) {
  switch (library) {
    case Library::kThread:
      return zrpki::threadLoaderState();
    case Library::kCrypto:
      return zrpki::cryptoLoaderState();
    case Library::kSsl:
      return zrpki::sslLoaderState();
  }
  return {};
}

bool tableEmpty(Library library) {
  void* const* table = library == Library::kThread   ? mvpki_threadlib_interface
                       : library == Library::kCrypto ? mvopenssl_cryptolib_interface
                                                     : mvopenssl_ssllib_interface;
  const int slots = library == Library::kThread   ? kThreadSlots
                    : library == Library::kCrypto ? kCryptoSlots
                                                  : kSslSlots;
  for (int i = 0; i < slots; ++i) {
    if (table[i] != nullptr) return false;
  }
  return true;
}

// Answers every library number with a name that shows the number.
const char* namesByNumber(int library) {
  static const char* const kNames[] = {"asked-0.so", "asked-1.so", "asked-2.so", "asked-3.so",
                                       "asked-4.so"};
  return library >= 0 && library <= 4 ? kNames[library] : nullptr;
}

const char* answersNull(int) { return nullptr; }

struct PathCase {
  const char* what;
  Library library;
  std::optional<std::string> libDir;
  std::optional<std::string> home;  // MVPKIHOME
  std::string installDir;           // the registry's InstallDir ("" none)
  Zrpki_NameCallback nameCb;
  std::string opened;  // the file the loader tries ("" none)
  std::string printed;
};

std::string tooLong(const std::string& home, const char* rest) {
  return "Library path too long: " + home + rest + "\n";
}

TEST(Loaders, FindTheirFilesWhereTheLayoutSays) {
  const std::string home300 = "/" + std::string(299, 'h');
  const std::string home4100 = "/" + std::string(4099, 'x');
  const std::string kLib = "/MVPKI5/Linux/x86_64/64/lib/";
  const PathCase cases[] = {
      {"lib_dir's directory",
       Library::kCrypto,
       "/a/b/libmvpki.so",
       {},
       "",
       nullptr,
       "/a/b/libmvopenssl_crypto.so",
       kCryptoOpenFailed},
      {"the later separator, '/'",
       Library::kCrypto,
       "/a\\b/c.so",
       {},
       "",
       nullptr,
       "/a\\b/libmvopenssl_crypto.so",
       kCryptoOpenFailed},
      {"the later separator, '\\'",
       Library::kSsl,
       "/a/b\\c.so",
       {},
       "",
       nullptr,
       "/a/b\\libmvopenssl_ssl.so",
       kSslOpenFailed},
      {"thread: lib_dir whole",
       Library::kThread,
       "/a/b",
       {},
       "",
       nullptr,
       "/a/b/libmvpki_thread.so",
       kThreadOpenFailed},
      {"crypto: no separator", Library::kCrypto, "libmvpki.so", "/pki", "/inst", nullptr, "",
       kCryptoHelp},
      {"ssl: no separator", Library::kSsl, "libmvpki.so", {}, "", nullptr, "", kSslHelp},
      {"crypto: MVPKIHOME",
       Library::kCrypto,
       {},
       "/pki",
       "",
       nullptr,
       "/pki" + kLib + "libmvopenssl_crypto.so",
       kCryptoOpenFailed},
      {"thread: MVPKIHOME",
       Library::kThread,
       {},
       "/pki",
       "/inst",
       nullptr,
       "/pki" + kLib + "libmvpki_thread.so",
       kThreadOpenFailed},
      {"crypto: MVPKIHOME before InstallDir",
       Library::kCrypto,
       {},
       "/pki",
       "/inst",
       nullptr,
       "/pki" + kLib + "libmvopenssl_crypto.so",
       kCryptoOpenFailed},
      {"crypto: InstallDir",
       Library::kCrypto,
       {},
       {},
       "/inst",
       nullptr,
       "/inst" + kLib + "libmvopenssl_crypto.so",
       kCryptoOpenFailed},
      {"ssl: InstallDir",
       Library::kSsl,
       {},
       {},
       "/inst",
       nullptr,
       "/inst" + kLib + "libmvopenssl_ssl.so",
       kSslOpenFailed},
      {"thread: never the registry", Library::kThread, {}, {}, "/inst", nullptr, "", kNoThreadDir},
      {"crypto: nowhere to look", Library::kCrypto, {}, {}, "", nullptr, "", kCryptoHelp},
      {"crypto: a 300-character home whole",
       Library::kCrypto,
       {},
       home300,
       "",
       nullptr,
       home300 + kLib + "libmvopenssl_crypto.so",
       kCryptoOpenFailed},
      {"crypto: too long",
       Library::kCrypto,
       {},
       home4100,
       "",
       nullptr,
       "",
       tooLong(home4100, "/MVPKI5/Linux/x86_64/64/lib/libmvopenssl_crypto.so")},
      {"ssl: too long",
       Library::kSsl,
       {},
       home4100,
       "",
       nullptr,
       "",
       tooLong(home4100, "/MVPKI5/Linux/x86_64/64/lib/libmvopenssl_ssl.so")},
      {"thread: too long",
       Library::kThread,
       home4100,
       {},
       "",
       nullptr,
       "",
       tooLong(home4100, "/libmvpki_thread.so")},
      {"crypto: the callback asked with 2",
       Library::kCrypto,
       "/a/x",
       {},
       "",
       namesByNumber,
       "/a/asked-2.so",
       kCryptoOpenFailed},
      {"ssl: the callback asked with 3",
       Library::kSsl,
       "/a/x",
       {},
       "",
       namesByNumber,
       "/a/asked-3.so",
       kSslOpenFailed},
      {"thread: the callback asked with 4",
       Library::kThread,
       "/a",
       {},
       "",
       namesByNumber,
       "/a/asked-4.so",
       kThreadOpenFailed},
      {"a null answer is the default",
       Library::kCrypto,
       "/a/x",
       {},
       "",
       answersNull,
       "/a/libmvopenssl_crypto.so",
       kCryptoOpenFailed},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    jxtest::TempDir registry;
    platform::registry::setRoot(registry.path());
    if (!c.installDir.empty()) {
      ASSERT_EQ(platform::registry::writeString(platform::registry::Hive::kLocalMachine,
                                                MVPKI_REGISTRY_KEY, MVPKI_REGISTRY_INSTALL_DIR,
                                                c.installDir),
                0);
    }
    Environment env;
    env.set(MVPKI_HOME_ENV, c.home);
    env.set(MVPKI_INIT_DEBUG_ENV, std::nullopt);
    RecordingSystem system(/*fakeMissing=*/true);
    CaptureStderr();
    EXPECT_EQ(load(c.library, c.libDir ? c.libDir->c_str() : nullptr, c.nameCb), -1);
    EXPECT_EQ(GetCapturedStderr(), c.printed);
    const auto opened = RecordingSystem::opened();
    EXPECT_EQ(opened,
              c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    const zrpki::LoaderState state = stateOf(c.library);
    EXPECT_EQ(state.count, 0);
    EXPECT_FALSE(state.handleSet);
    EXPECT_TRUE(tableEmpty(c.library));
    platform::registry::setRoot("");
  }
}

TEST(Loaders, ASecondLoadOnlyCountsAndTheLastUnloadEmptiesTheTable) {
  InstallTree tree;
  tree.addCompanions();
  Environment env;
  env.set(MVPKI_HOME_ENV, tree.home());
  RecordingSystem system(/*fakeMissing=*/false);
  for (Library library : {Library::kThread, Library::kCrypto, Library::kSsl}) {
    SCOPED_TRACE(static_cast<int>(library));
    unload(library);  // at count 0: nothing to release
    EXPECT_EQ(stateOf(library).count, 0);
    ASSERT_EQ(load(library, nullptr), 0);
    const std::size_t opens = RecordingSystem::opened().size();
    EXPECT_EQ(load(library, "/elsewhere/libmvpki.so"), 0);  // only counts
    EXPECT_EQ(RecordingSystem::opened().size(), opens);
    EXPECT_EQ(stateOf(library).count, 2);
    unload(library);
    EXPECT_EQ(stateOf(library).count, 1);
    EXPECT_TRUE(stateOf(library).handleSet);
    EXPECT_FALSE(tableEmpty(library));
    unload(library);
    EXPECT_EQ(stateOf(library).count, 0);
    EXPECT_FALSE(stateOf(library).handleSet);
    EXPECT_TRUE(tableEmpty(library));
  }
}

TEST(Loaders, TheSslLibraryBindsTheCryptoLibraryBesideIt) {
  InstallTree tree;
  tree.addCompanions();
  const std::string crypto = tree.libDir() + MVOPENSSL_CRYPTO_LIB_FILE;
  const std::string sslPath = tree.libDir() + MVOPENSSL_SSL_LIB_FILE;
  EXPECT_EQ(::dlopen(ZRPKI_CRYPTO_SO, RTLD_NOW | RTLD_NOLOAD), nullptr);
  ASSERT_EQ(mvopenssl_ssl_load_functions(kVersion, sslPath.c_str()), 0);
  // Slot 204 loaded the crypto companion from the ssl library's directory;
  // libmvpki's own crypto binding is untouched.
  void* bound = ::dlopen(crypto.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(bound, nullptr);
  if (bound != nullptr) ::dlclose(bound);
  EXPECT_EQ(zrpki::cryptoLoaderState().count, 0);
  // Its initialisation starts the crypto companion it bound.
  EXPECT_EQ(mvopenssl_ssl_init(0, sslPath.c_str()), 1);
  EXPECT_EQ(mvopenssl_ssl_cleanup(), 1);
  EXPECT_EQ(zrpki::sslLoaderState().count, 1);
  mvopenssl_ssl_unload_functions(kVersion);
  EXPECT_TRUE(tableEmpty(Library::kSsl));

  // Without a crypto companion beside it the ssl library does not load.
  InstallTree lonely;
  lonely.add(MVOPENSSL_SSL_LIB_FILE, ZRPKI_SSL_SO);
  const std::string lonelySsl = lonely.libDir() + MVOPENSSL_SSL_LIB_FILE;
  CaptureStderr();
  EXPECT_EQ(mvopenssl_ssl_load_functions(kVersion, lonelySsl.c_str()), -1);
  EXPECT_EQ(GetCapturedStderr(), std::string(kCryptoOpenFailed) +
                                     "Call to mvopenssl_crypto_load_functions_ext failed\n");
  EXPECT_EQ(zrpki::sslLoaderState().count, 0);
  EXPECT_TRUE(tableEmpty(Library::kSsl));
}

struct FailureCase {
  const char* what;
  Library library;
  std::string file;  // what the library's default name links to
  int mode;          // of the stand-in companion
  int result;
  std::string printed;
};

TEST(Loaders, AFailureLeavesCountAndTableEmpty) {
  const FailureCase cases[] = {
      {"thread: no export", Library::kThread, ZRPKI_CRYPTO_SO, kFakeWorks, -1, ""},
      {"crypto: no export", Library::kCrypto, ZRPKI_THREAD_SO, kFakeWorks, -1,
       "Could not find mvopenssl_cryptolib_get_interface function for MV-OpenSSL Crypto "
       "library\n"},
      {"ssl: no export", Library::kSsl, ZRPKI_THREAD_SO, kFakeWorks, -1,
       "Could not find mvopenssl_ssllib_get_interface function from MV-OpenSSL SSL library\n"},
      {"thread: table refused", Library::kThread, ZRPKI_FAKE_SO, kFakeRefusesTable, 7, ""},
      {"crypto: table refused", Library::kCrypto, ZRPKI_FAKE_SO, kFakeRefusesTable, 7,
       "Could not get function dispatch table for MV-OpenSSL Crypto library\n"},
      {"ssl: table refused", Library::kSsl, ZRPKI_FAKE_SO, kFakeRefusesTable, 7,
       "Could not get function dispatch table for MV-OpenSSL SSL library\n"},
      {"thread: no start", Library::kThread, ZRPKI_FAKE_SO, kFakeLacksEntry, -1,
       "Could not call ipthreads_load_functions_ext \n"},
      {"thread: start fails", Library::kThread, ZRPKI_FAKE_SO, kFakeEntryFails, -1,
       "Call to ipthreads_load_functions_ext failed\n"},
      {"ssl: no crypto binding", Library::kSsl, ZRPKI_FAKE_SO, kFakeLacksEntry, -1,
       "Could not call mvopenssl_crypto_load_functions_ext\n"},
      {"ssl: crypto binding fails", Library::kSsl, ZRPKI_FAKE_SO, kFakeEntryFails, -1,
       "Call to mvopenssl_crypto_load_functions_ext failed\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    InstallTree tree;
    const char* name = c.library == Library::kThread   ? MVPKI_THREAD_LIB_FILE
                       : c.library == Library::kCrypto ? MVOPENSSL_CRYPTO_LIB_FILE
                                                       : MVOPENSSL_SSL_LIB_FILE;
    tree.add(name, c.file);
    FakeCompanion fake;
    fake.setMode(c.mode);
    const std::string libDir = c.library == Library::kThread ? tree.libDir() : tree.libDir() + "x";
    CaptureStderr();
    EXPECT_EQ(load(c.library, libDir.c_str()), c.result);
    EXPECT_EQ(GetCapturedStderr(), c.printed);
    EXPECT_EQ(stateOf(c.library).count, 0);
    EXPECT_FALSE(stateOf(c.library).handleSet);
    EXPECT_TRUE(tableEmpty(c.library));
  }
}

TEST(Loaders, CompanionEntriesGetTheirDirectoryAndUnloadSlot) {
  FakeCompanion fake;
  InstallTree tree;
  tree.add(MVPKI_THREAD_LIB_FILE, ZRPKI_FAKE_SO);
  tree.add(MVOPENSSL_SSL_LIB_FILE, ZRPKI_FAKE_SO);
  std::string dir = tree.libDir();
  dir.pop_back();  // the thread loader appends the separator itself
  ASSERT_EQ(zrpkiex_thread_load_functions(kVersion, dir.c_str()), 0);
  EXPECT_EQ(fake.lastPath(), tree.libDir());
  zrpkiex_thread_unload_functions(kVersion);
  EXPECT_EQ(fake.count(kFakeThreadUnload), 1);

  const std::string anyFile = tree.libDir() + "libmvpki.so";
  ASSERT_EQ(mvopenssl_ssl_load_functions(kVersion, anyFile.c_str()), 0);
  EXPECT_EQ(fake.lastPath(), tree.libDir() + MVOPENSSL_SSL_LIB_FILE);
  mvopenssl_ssl_unload_functions(kVersion);
  EXPECT_EQ(fake.count(kFakeSslUnload), 1);
}

TEST(Loaders, InitAndCleanupPairs) {
  FakeCompanion fake;
  InstallTree tree;
  tree.add(MVOPENSSL_CRYPTO_LIB_FILE, ZRPKI_FAKE_SO);
  tree.add(MVOPENSSL_SSL_LIB_FILE, ZRPKI_FAKE_SO);
  const std::string anyFile = tree.libDir() + "libmvpki.so";
  EXPECT_EQ(mvopenssl_crypto_cleanup(), -1);  // nothing loaded
  EXPECT_EQ(mvopenssl_ssl_cleanup(), -1);
  EXPECT_EQ(mvopenssl_crypto_init(1, "nowhere"), -1);
  EXPECT_EQ(mvopenssl_crypto_init(1, anyFile.c_str()), 1);
  EXPECT_EQ(mvopenssl_ssl_init(1, anyFile.c_str()), 1);
  EXPECT_EQ(mvopenssl_crypto_cleanup(), 1);  // its last user: unloaded
  EXPECT_EQ(mvopenssl_ssl_cleanup(), 1);
  EXPECT_EQ(zrpki::cryptoLoaderState().count, 0);
  EXPECT_EQ(zrpki::sslLoaderState().count, 0);

  fake.setMode(kFakeLacksEntry);  // loads, but without its init entry
  EXPECT_EQ(mvopenssl_crypto_init(1, anyFile.c_str()), -1);
  EXPECT_EQ(zrpki::cryptoLoaderState().count, 1);
  mvopenssl_crypto_unload_functions(kVersion);
}

TEST(Loaders, DebugLinesGoWhereTheEnvironmentSays) {
  InstallTree tree;
  jxtest::TempDir dir;
  const std::string file = dir.file("debug.txt");
  const std::regex line(R"(\*\*\* \[loader_support\.cpp:[0-9]+\] \*\*\*\tMVPKIHOME=\[/pki\]\n)");
  struct Case {
    const char* debug;
    std::optional<std::string> file;
    bool toFile;
  };
  const Case cases[] = {
      {"0", file, false},
      {"", std::nullopt, false},
      {"1", file, true},
      {"1", dir.path(), false},  // cannot be opened for appending
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.debug) + " " + c.file.value_or("-"));
    jxtest::writeFile(file, "");
    Environment env;
    env.set(MVPKI_INIT_DEBUG_ENV, c.debug);
    env.set(MVPKI_INIT_DEBUG_FILE_ENV, c.file);
    env.set(MVPKI_HOME_ENV, "/pki");
    RecordingSystem system(/*fakeMissing=*/true);
    CaptureStderr();
    EXPECT_EQ(mvopenssl_crypto_load_functions(kVersion, nullptr), -1);
    const std::string printed = GetCapturedStderr();
    const std::string written = jxtest::readFile(file);
    const std::string& debug = c.toFile ? written : printed;
    std::smatch first;
    EXPECT_TRUE(std::regex_search(debug, first, line)) << debug;
    EXPECT_NE(debug.find("***\tlib file path is [/pki/MVPKI5/Linux/x86_64/64/lib/"
                         "libmvopenssl_crypto.so]\n"),
              std::string::npos)
        << debug;
    EXPECT_EQ((c.toFile ? printed : written).find("***"), std::string::npos);
    EXPECT_NE(printed.find(kCryptoOpenFailed), std::string::npos);
  }
  // Without MVPKI_INIT_DEBUG nothing but the failure is printed.
  Environment env;
  env.set(MVPKI_INIT_DEBUG_ENV, std::nullopt);
  env.set(MVPKI_HOME_ENV, "/pki");
  RecordingSystem system(/*fakeMissing=*/true);
  CaptureStderr();
  EXPECT_EQ(mvopenssl_crypto_load_functions(kVersion, nullptr), -1);
  EXPECT_EQ(GetCapturedStderr(), kCryptoOpenFailed);
}

// Thread A is inside the crypto library's load when thread B asks for it
// too: B waits on the load lock, then only counts.
std::mutex g_raceLock;
std::condition_variable g_raceChanged;
bool g_aOpening = false, g_bWaiting = false, g_aDone = false;

void* raceOpen(const char* path) {
  std::unique_lock<std::mutex> lock(g_raceLock);
  g_aOpening = true;
  g_raceChanged.notify_all();
  g_raceChanged.wait(lock, [] { return g_bWaiting; });
  return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void raceSleep(int) {
  std::unique_lock<std::mutex> lock(g_raceLock);
  g_bWaiting = true;
  g_raceChanged.notify_all();
  g_raceChanged.wait(lock, [] { return g_aDone; });
}

void* raceSymbol(void* handle, const char* name) { return ::dlsym(handle, name); }
void raceClose(void* handle) { ::dlclose(handle); }

TEST(Loaders, TwoThreadsLoadingCryptoAtOnceLoadItOnce) {
  FakeCompanion fake;
  InstallTree tree;
  tree.add(MVOPENSSL_CRYPTO_LIB_FILE, ZRPKI_FAKE_SO);
  const std::string anyFile = tree.libDir() + "libmvpki.so";
  static const zrpki::LoaderSystem kRace = {raceOpen, raceSymbol, raceClose, raceSleep};
  const zrpki::LoaderSystem* previous = zrpki::setLoaderSystem(&kRace);
  int resultA = -2, resultB = -2;
  std::thread a([&] {
    resultA = mvopenssl_crypto_load_functions(kVersion, anyFile.c_str());
    std::lock_guard<std::mutex> lock(g_raceLock);
    g_aDone = true;
    g_raceChanged.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(g_raceLock);
    g_raceChanged.wait(lock, [] { return g_aOpening; });
  }
  std::thread b([&] { resultB = mvopenssl_crypto_load_functions(kVersion, anyFile.c_str()); });
  a.join();
  b.join();
  zrpki::setLoaderSystem(previous);
  EXPECT_EQ(resultA, 0);
  EXPECT_EQ(resultB, 0);
  EXPECT_EQ(fake.count(kFakeCryptoInterface), 1);
  EXPECT_EQ(zrpki::cryptoLoaderState().count, 2);
  mvopenssl_crypto_unload_functions(kVersion);
  mvopenssl_crypto_unload_functions(kVersion);
  EXPECT_TRUE(tableEmpty(Library::kCrypto));
}

TEST(Loaders, AHeldLoadLockIsGivenUpAfterItsTries) {
  RecordingSystem system(/*fakeMissing=*/true);
  zrpki::setCryptoLoadLockFlag(1);
  CaptureStderr();
  EXPECT_EQ(mvopenssl_crypto_load_functions(kVersion, "/a/b/c.so"), -1);
  EXPECT_EQ(GetCapturedStderr(), "Could not lock the mutex\n");
  EXPECT_EQ(RecordingSystem::sleeps(), 4799);  // 4800 tries, a pause between two
  EXPECT_TRUE(RecordingSystem::opened().empty());
  CaptureStderr();
  mvopenssl_crypto_unload_functions(kVersion);
  EXPECT_EQ(GetCapturedStderr(), "could not set the load_functions_lock\n");
  EXPECT_EQ(zrpki::cryptoLoaderState().lockFlag, 1);
  zrpki::setCryptoLoadLockFlag(0);
}

TEST(Loaders, StrnlenIsBounded) {
  EXPECT_EQ(zrpki_stub_strnlen(nullptr, 10), 0u);
  EXPECT_EQ(zrpki_stub_strnlen("abc", 10), 3u);
  EXPECT_EQ(zrpki_stub_strnlen("abcdef", 4), 4u);
  EXPECT_EQ(zrpki_stub_strnlen("", 4), 0u);
}

}  // namespace
