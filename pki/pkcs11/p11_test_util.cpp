#include "pki/pkcs11/p11_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "pki/crypto/key.h"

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

std::string TestModule::lastMechanism(CK_MECHANISM_TYPE* type) {
  unsigned char parameter[64];
  const int length = reinterpret_cast<int (*)(unsigned long*, unsigned char*, int)>(
      dlsym(handle_, "p11test_last_mechanism"))(type, parameter, 64);
  return std::string(reinterpret_cast<char*>(parameter), std::min(length, 64));
}

std::vector<CK_ATTRIBUTE_TYPE> TestModule::lastPair(int which) {
  unsigned long types[64];
  const int count = reinterpret_cast<int (*)(int, unsigned long*, int)>(
      dlsym(handle_, "p11test_last_pair"))(which, types, 64);
  return std::vector<CK_ATTRIBUTE_TYPE>(types, types + std::min(count, 64));
}

std::optional<std::string> TestModule::pairValue(int which, CK_ATTRIBUTE_TYPE type) {
  unsigned char value[1024];
  const int length = reinterpret_cast<int (*)(int, unsigned long, unsigned char*, int)>(
      dlsym(handle_, "p11test_pair_value"))(which, type, value, sizeof value);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<char*>(value), std::min<size_t>(length, sizeof value));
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

// ---- Token keys ----

TokenKeys::TokenKeys(const char* setting, long value) : loaded("keys", setting, value) {
  token = loaded.token;
  EXPECT_NE(token, nullptr);
  if (token != nullptr) {
    EXPECT_EQ(zrpkiex_p11_token_login_user(kVersion, token, bytes(kUserPin), 8), 0)
        << newestMessage();
  }
}

Zrpki_Key* tokenKeyOf(Zrpki_P11Token* token, EVP_PKEY* key, Zrpki_PKCS11KeyObjectAttributes* koa) {
  Zrpki_Key* made = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA
                        ? zrpki_p11_rsa_import(kVersion, token, koa, key)
                        : zrpki_p11_dsa_import(kVersion, token, koa, key);
  EXPECT_NE(made, nullptr) << newestMessage();
  return made;
}

EVP_PKEY* evpOf(Zrpki_Key* key) {
  EVP_PKEY* pkey = nullptr;
  EXPECT_EQ(zrpki_key_get_evp_pkey(kVersion, key, &pkey), 0);
  return pkey;
}

std::string publicPemFile(const jxtest::TempDir& dir, EVP_PKEY* key, const std::string& name) {
  const std::string path = dir.file(name + ".pem");
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  EXPECT_GT(length, 0);
  jxtest::writeFile(dir.file(name + ".der"),
                    std::string(reinterpret_cast<char*>(der), length > 0 ? length : 0));
  OPENSSL_free(der);
  run("openssl pkey -pubin -inform DER -in " + dir.file(name + ".der") + " -out " + path);
  return path;
}

std::string librarySignature(Zrpki_Key* key, int digestType, const std::string& data) {
  Zrpki_SignState* state = nullptr;
  EXPECT_EQ(zrpkiex_sign_init(kVersion, digestType, key, &state), 0) << newestMessage();
  if (state == nullptr) return "";
  zrpkiex_sign_update(kVersion, state, data.data(), static_cast<int>(data.size()));
  unsigned char* signature = nullptr;
  const int length = zrpkiex_sign_final(kVersion, state, &signature);
  EXPECT_GT(length, 0) << newestMessage();
  std::string bytes(reinterpret_cast<char*>(signature), length > 0 ? length : 0);
  zrpki_mem_free(kVersion, signature);
  zrpkiex_sign_release(kVersion, state);
  return bytes;
}

bool opensslVerifies(const std::string& pubPem, const std::string& digest, const std::string& data,
                     const std::string& signature) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("data"), data);
  jxtest::writeFile(dir.file("sig"), signature);
  return run("openssl dgst -" + digest + " -verify " + pubPem + " -signature " + dir.file("sig") +
             " " + dir.file("data")) == "Verified OK\n";
}

CK_OBJECT_HANDLE objectWithId(Zrpki_P11Token* token, CK_OBJECT_CLASS objectClass,
                              const std::string& id) {
  const auto handles = findHandles(token, {{CKA_CLASS, &objectClass, sizeof objectClass},
                                           {CKA_ID, const_cast<char*>(id.data()), id.size()}});
  EXPECT_EQ(handles.size(), 1u) << id;
  return handles.empty() ? 0 : handles[0];
}

std::string objectBytes(Zrpki_P11Token* token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, token);
  unsigned char* value = nullptr;
  CK_ULONG length = 0;
  EXPECT_EQ(zrpki_p11_attr_read(kVersion, session, handle, type, &value, &length), CKR_OK);
  zrpki_p11_session_release(kVersion, session);
  return cryptotest::takeBuffer(value, static_cast<int>(length));
}

std::string ulongBytes(CK_ULONG value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

Zrpki_PKCS11KeyObjectAttributes* keySet(const std::vector<std::pair<int, std::string>>& params) {
  Zrpki_PKCS11KeyObjectAttributes* koa = nullptr;
  EXPECT_EQ(zrpkiex_p11_key_object_attributes_init(kVersion, &koa), 0);
  for (const auto& [param, value] : params) {
    EXPECT_EQ(zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, param,
                                                           bytes(value.c_str()), value.size()),
              0)
        << param;
  }
  return koa;
}

std::string randomText(std::mt19937& random, size_t length) {
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string hexText(const std::string& bytes) {
  return cryptotest::toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// One message through the library's cipher functions; "error" on failure.
std::string libraryCrypt(Zrpki_Key* key, int mode, const std::string& iv, const std::string& in,
                         bool encrypt) {
  Zrpki_CryptState* state = nullptr;
  const auto* ivBytes = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  const int started = encrypt ? zrpkiex_encrypt_init(kVersion, key, mode, ivBytes, &state)
                              : zrpkiex_decrypt_init(kVersion, key, mode, ivBytes, &state);
  if (started != 0) return "error";
  const auto* input = reinterpret_cast<const unsigned char*>(in.data());
  const int length = static_cast<int>(in.size());
  std::vector<unsigned char> out(zrpkiex_crypt_update(kVersion, state, input, length, nullptr) +
                                 zrpkiex_crypt_final(kVersion, state, nullptr, 0, nullptr));
  const int n = zrpkiex_crypt_update(kVersion, state, input, length, out.data());
  const int m = n < 0 ? -1 : zrpkiex_crypt_final(kVersion, state, nullptr, 0, out.data() + n);
  zrpkiex_crypt_release(kVersion, state);
  if (m < 0) return "error";
  return std::string(reinterpret_cast<char*>(out.data()), n + m);
}

std::string numberHex(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return "(none)";
  char* text = BN_bn2hex(number);
  std::string out = text;
  OPENSSL_free(text);
  BN_clear_free(number);
  return out;
}

std::string opensslEnc(const jxtest::TempDir& dir, const char* cipher, const std::string& key,
                       const std::string& iv, const std::string& in, bool encrypt) {
  jxtest::writeFile(dir.file("in"), in);
  std::string command = std::string("openssl enc ") + (encrypt ? "-e -" : "-d -") + cipher +
                        " -K " + hexText(key) + (iv.empty() ? "" : " -iv " + hexText(iv)) +
                        " -in " + dir.file("in") + " -out " + dir.file("out");
  cryptotest::runCommand(command);
  return jxtest::readFile(dir.file("out"));
}

// ---- end of token keys ----

}  // namespace p11test
