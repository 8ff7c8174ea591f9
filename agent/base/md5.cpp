#include "agent/base/md5.h"

#include <cstring>

// The MD5 routines are deprecated in favour of the EVP interface, which
// allocates a context and the provider's state for every digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/md5.h>

#include "agent/base/exceptions.h"

namespace {

static_assert(sizeof(MD5_CTX) <= sizeof(MD5Context::state) && alignof(MD5_CTX) <= 8);

MD5_CTX* stateOf(MD5Context* context) { return reinterpret_cast<MD5_CTX*>(context->state); }

void checkDigest(int result, const char* failure) {
  if (result != 1) throw RuntimeException(failure);
}

}  // namespace

MD5Context::~MD5Context() { OPENSSL_cleanse(state, sizeof state); }

void MD5Init(MD5Context* context) {
  checkDigest(MD5_Init(stateOf(context)), "MD5 could not be started by libcrypto");
  context->started = true;
}

void MD5Update(MD5Context* context, const void* data, std::size_t length) {
  if (!context->started) MD5Init(context);
  if (length != 0) checkDigest(MD5_Update(stateOf(context), data, length), "MD5 update failed");
}

void MD5Final(unsigned char digest[16], MD5Context* context) {
  if (!context->started) MD5Init(context);
  const int result = MD5_Final(digest, stateOf(context));
  // Nothing of the running state stays; the context serves the next digest.
  OPENSSL_cleanse(context->state, sizeof context->state);
  context->started = false;
  checkDigest(result, "MD5 could not be completed by libcrypto");
}

void MD5Buffer(const void* data, std::size_t length, unsigned char digest[16]) {
  MD5Context context;
  MD5Update(&context, data, length);
  MD5Final(digest, &context);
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
  MD5Context copy;
  std::memcpy(copy.state, context_.state, sizeof copy.state);
  copy.started = true;
  MD5Final(value.data(), &copy);  // wipes the copied state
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
