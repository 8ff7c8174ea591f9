#include "pki/zrpki_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "mvpki_layout.h"
#include "pki/base/base_module.h"
#include "pki/thread.h"
#include "thread_thunks.h"

namespace zrpkitest {
namespace {

std::mutex g_lock;
std::vector<std::string> g_opened;  // guarded by g_lock
std::atomic<int> g_sleeps{0};
bool g_fakeMissing = false;

void* recordOpen(const char* path) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_opened.emplace_back(path);
  }
  if (g_fakeMissing) {
    errno = ENOENT;
    return nullptr;
  }
  return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void* findSymbol(void* handle, const char* name) { return ::dlsym(handle, name); }
void closeModule(void* handle) { ::dlclose(handle); }
void countSleep(int) { ++g_sleeps; }

const zrpki::LoaderSystem kRecording = {recordOpen, findSymbol, closeModule, countSleep};

template <typename F>
F fakeFunction(void* handle, const char* name) {
  auto f = reinterpret_cast<F>(::dlsym(handle, name));
  EXPECT_NE(f, nullptr) << name;
  return f;
}

}  // namespace

InstallTree::InstallTree() : libDir_(dir_.path() + "/" MVPKI_PLATFORM_DIR "/" MVPKI_LIB_SUBDIR) {
  std::filesystem::create_directories(libDir_);
}

void InstallTree::add(const std::string& name, const std::string& target) const {
  std::filesystem::create_symlink(target, libDir_ + name);
}

void InstallTree::addCompanions() const {
  add(MVPKI_THREAD_LIB_FILE, ZRPKI_THREAD_SO);
  add(MVOPENSSL_CRYPTO_LIB_FILE, ZRPKI_CRYPTO_SO);
  add(MVOPENSSL_SSL_LIB_FILE, ZRPKI_SSL_SO);
}

void Environment::set(const char* name, std::optional<std::string> value) {
  if (saved_.find(name) == saved_.end()) {
    const char* old = std::getenv(name);
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

Environment::~Environment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

RecordingSystem::RecordingSystem(bool fakeMissing) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_opened.clear();
  }
  g_sleeps = 0;
  g_fakeMissing = fakeMissing;
  previous_ = zrpki::setLoaderSystem(&kRecording);
}

RecordingSystem::~RecordingSystem() { zrpki::setLoaderSystem(previous_); }

std::vector<std::string> RecordingSystem::opened() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_opened;
}

int RecordingSystem::sleeps() { return g_sleeps; }

FakeCompanion::FakeCompanion() : handle_(::dlopen(ZRPKI_FAKE_SO, RTLD_NOW | RTLD_LOCAL)) {
  EXPECT_NE(handle_, nullptr) << ::dlerror();
  fakeFunction<void (*)()>(handle_, "fake_companion_reset")();
}

FakeCompanion::~FakeCompanion() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void FakeCompanion::setMode(int mode) {
  fakeFunction<void (*)(int)>(handle_, "fake_companion_set_mode")(mode);
}

int FakeCompanion::count(int counter) {
  return fakeFunction<int (*)(int)>(handle_, "fake_companion_count")(counter);
}

std::string FakeCompanion::lastPath() {
  return fakeFunction<const char* (*)()>(handle_, "fake_companion_last_path")();
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

ThreadLibrary::ThreadLibrary() {
  const std::string dir = directoryOf(ZRPKI_THREAD_SO);
  EXPECT_EQ(zrpkiex_thread_load_functions(MVPKI_API_VERSION, dir.c_str()), 0);
  EXPECT_EQ(mvpki_thread_key_create(MVPKI_API_VERSION, zrpki_thread_data_destroy), 0);
  EXPECT_EQ(mvpki_thread_mutex_init(MVPKI_API_VERSION, &zrpki_key_lock), 0);
  EXPECT_EQ(mvpki_thread_mutex_init(MVPKI_API_VERSION, &zrpki_cond_lock), 0);
}

ThreadLibrary::~ThreadLibrary() {
  zrpki_thread_data_cleanup(MVPKI_API_VERSION);
  EXPECT_EQ(zrpkiex_mutex_destroy(MVPKI_API_VERSION, &zrpki_key_lock), 0);
  EXPECT_EQ(zrpkiex_mutex_destroy(MVPKI_API_VERSION, &zrpki_cond_lock), 0);
  mvpki_thread_key_delete(MVPKI_API_VERSION);
  zrpkiex_thread_unload_functions(MVPKI_API_VERSION);
}

BaseModule::BaseModule() {
  tree_.addCompanions();
  std::filesystem::create_directories(logDir());
  environment_.set(MVPKI_HOME_ENV, tree_.home());
  EXPECT_EQ(zrpki_libbase_init(kVersion), 0);
}

BaseModule::~BaseModule() {
  do {
    zrpki_libbase_cleanup(kVersion);
  } while (zrpki::baseReferences() > 0);
}

std::string BaseModule::logDir() const {
  return tree_.home() + "/" MVPKI_PLATFORM_DIR "/" MVPKI_LOG_SUBDIR;
}

std::vector<std::string> errorEntries() {
  std::vector<std::string> entries;
  const int depth = zrpkiex_error_depth(kVersion);
  for (int i = 0; i < depth; ++i) {
    const char *module = nullptr, *file = nullptr, *message = nullptr;
    int line = 0, code = 0;
    zrpkiex_error_info_pos(kVersion, i, &module, &file, &line, &code, &message);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", code);
    entries.push_back(std::string(hex) + "|" + (module ? module : "(null)") + "|" +
                      (file ? file : "(null)") + "|" + (message ? message : "(null)"));
  }
  return entries;
}

}  // namespace zrpkitest
