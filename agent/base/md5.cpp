#include "agent/base/md5.h"

#include <openssl/evp.h>

#include "agent/base/exceptions.h"

namespace {

// Fetched once: an explicit fetch spares every digest the lookup by name.
const EVP_MD* md5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) throw RuntimeException("MD5 is not available from libcrypto");
  return md;
}

void check(int result, const char* failure) {
  if (result != 1) throw RuntimeException(failure);
}

}  // namespace

MD5Context::~MD5Context() { EVP_MD_CTX_free(evp); }  // wipes what it holds

void MD5Init(MD5Context* context) {
  const EVP_MD* md = md5();
  if (context->evp == nullptr) {
    context->evp = EVP_MD_CTX_new();
    if (context->evp == nullptr) throwOutOfMemory(sizeof(void*));
  }
  check(EVP_DigestInit_ex2(context->evp, md, nullptr), "MD5 could not be started by libcrypto");
  context->started = true;
}

void MD5Update(MD5Context* context, const void* data, std::size_t length) {
  if (!context->started) MD5Init(context);
  if (length != 0) check(EVP_DigestUpdate(context->evp, data, length), "MD5 update failed");
}

void MD5Final(unsigned char digest[16], MD5Context* context) {
  if (!context->started) MD5Init(context);
  const int result = EVP_DigestFinal_ex(context->evp, digest, nullptr);
  // Frees libcrypto's state with a wipe; the context object stays for reuse.
  EVP_MD_CTX_reset(context->evp);
  context->started = false;
  check(result, "MD5 could not be completed by libcrypto");
}

void MD5Buffer(const void* data, std::size_t length, unsigned char digest[16]) {
  check(EVP_Digest(data, length, digest, nullptr, md5(), nullptr),
        "MD5 could not be computed by libcrypto");
}

namespace sys {

MD5Digest::Value MD5Digest::digest() {
  Value value;
  MD5Final(value.data(), &context_);
  reset();
  return value;
}

MD5Digest::Value MD5Digest::current() const {
  Value value;
  if (!context_.started) {
    MD5Buffer(nullptr, 0, value.data());
    return value;
  }
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) throwOutOfMemory(sizeof(void*));
  const int copied = EVP_MD_CTX_copy_ex(copy, context_.evp);
  const int finished = copied == 1 ? EVP_DigestFinal_ex(copy, value.data(), nullptr) : 0;
  EVP_MD_CTX_free(copy);  // wipes the copied state
  check(copied, "MD5 state could not be copied by libcrypto");
  check(finished, "MD5 could not be completed by libcrypto");
  return value;
}

tstring MD5Digest::toHexString(const unsigned char* digest) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char text[2 * kSize];
  for (std::size_t i = 0; i < kSize; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return tstring(text, sizeof text);
}

}  // namespace sys
