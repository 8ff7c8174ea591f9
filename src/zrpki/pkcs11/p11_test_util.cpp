#include "src/zrpki/pkcs11/p11_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace p11test {

std::string run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  std::array<char, 4096> buffer;
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), got);
  const int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

namespace {

// Resets the test module when it is still loaded (glibc may keep it): its
// settings from ZRPKI_P11TEST again, no counts.
void resetTestModule() {
  void* handle = dlopen(TestModule::path(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return;
  reinterpret_cast<void (*)()>(dlsym(handle, "p11test_reset"))();
  dlclose(handle);
}

}  // namespace

SoftHsm::SoftHsm() : conf_(dir_.file("softhsm2.conf")) {
  const std::string tokens = dir_.file("tokens");
  jxtest::writeFile(conf_, "directories.tokendir = " + tokens +
                               "\nobjectstore.backend = file\nlog.level = ERROR\n");
  run("mkdir -p " + tokens);
  environment_.set("SOFTHSM2_CONF", conf_);
  environment_.set("ZRPKI_P11TEST", std::nullopt);
  environment_.set("MVPKI_INIT_DEBUG", std::nullopt);
  resetTestModule();
}

void SoftHsm::initToken(const std::string& label) {
  int status = -1;
  const std::string output = run("softhsm2-util --init-token --free --label '" + label +
                                     "' --so-pin " + kSoPin + " --pin " + kUserPin,
                                 &status);
  ASSERT_EQ(status, 0) << output;
}

void SoftHsm::setTestModule(const std::string& settings) {
  environment_.set("ZRPKI_P11TEST", settings);
  resetTestModule();
}

TestModule::TestModule() : handle_(dlopen(path(), RTLD_NOW | RTLD_LOCAL)) {
  EXPECT_NE(handle_, nullptr) << dlerror();
  if (handle_ != nullptr) resetTestModule();
}

TestModule::~TestModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

const char* TestModule::path() { return ZRPKI_P11_TESTMOD; }

void TestModule::set(const char* name, long value) {
  reinterpret_cast<void (*)(const char*, long)>(dlsym(handle_, "p11test_set"))(name, value);
}

long TestModule::count(const char* name) {
  return reinterpret_cast<long (*)(const char*)>(dlsym(handle_, "p11test_count"))(name);
}

int TestModule::overlaps() {
  return reinterpret_cast<int (*)()>(dlsym(handle_, "p11test_overlaps"))();
}

std::vector<CK_ATTRIBUTE_TYPE> TestModule::lastCreate() {
  unsigned long types[64];
  const int count = reinterpret_cast<int (*)(unsigned long*, int)>(
      dlsym(handle_, "p11test_last_create"))(types, 64);
  return std::vector<CK_ATTRIBUTE_TYPE>(types, types + std::min(count, 64));
}

std::vector<CK_OBJECT_HANDLE> findHandles(Zrpki_P11Token* token,
                                          std::vector<CK_ATTRIBUTE> entries) {
  std::vector<CK_OBJECT_HANDLE> handles;
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, token);
  if (session == nullptr) {
    ADD_FAILURE() << "no session";
    return handles;
  }
  CK_FUNCTION_LIST* f = token->slot->lib->functions;
  EXPECT_EQ(f->C_FindObjectsInit(session->handle, entries.data(), entries.size()), CKR_OK);
  CK_OBJECT_HANDLE found[32];
  CK_ULONG count = 0;
  EXPECT_EQ(f->C_FindObjects(session->handle, found, 32, &count), CKR_OK);
  handles.assign(found, found + count);
  f->C_FindObjectsFinal(session->handle);
  zrpki_p11_session_release(kVersion, session);
  return handles;
}

std::string tool(const std::string& arguments, bool login, int* status) {
  return run(std::string("pkcs11-tool --module ") + TestModule::path() +
                 (login ? std::string(" --login --pin ") + kUserPin : std::string()) + " " +
                 arguments,
             status);
}

std::string newestMessage() {
  const char* message = zrpkiex_error_depth(kVersion) > 0 ? zrpkiex_error_msg(kVersion) : "";
  return message != nullptr ? message : "";
}

int newestCode() { return zrpkiex_error_depth(kVersion) > 0 ? zrpkiex_error_code(kVersion) : 0; }

const unsigned char* bytes(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

Zrpki_P11Token* firstToken(Zrpki_P11Lib* lib) {
  Zrpki_P11TokenIter* iter = nullptr;
  if (zrpkiex_p11_token_iter_create(kVersion, lib, &iter) != 0) return nullptr;
  Zrpki_P11Token* token = nullptr;
  if (zrpkiex_p11_token_iter_next(kVersion, iter, &token) != 1) token = nullptr;
  zrpkiex_p11_token_iter_release(kVersion, iter);
  return token;
}

LoadedModule::LoadedModule(const char* label, const char* setting, long value) {
  hsm.initToken(label);
  if (setting != nullptr) module.set(setting, value);
  EXPECT_EQ(zrpkiex_p11_lib_load(kVersion, TestModule::path(), &ref.lib), 0) << newestMessage();
  if (ref.lib != nullptr) token = firstToken(ref.lib);
}

LoadedModule::~LoadedModule() { zrpkiex_p11_token_release(kVersion, token); }

LoggedInToken::LoggedInToken(const char* label, const char* setting, long value)
    : loaded(label, setting, value), token(loaded.token) {
  EXPECT_EQ(zrpkiex_p11_token_login_user(kVersion, token, bytes(kUserPin), 8), 0)
      << newestMessage();
}

}  // namespace p11test
