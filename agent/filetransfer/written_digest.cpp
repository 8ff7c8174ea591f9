// WrittenDigest (held_file.h): the count and Poly1305 tag of the bytes a
// transfer writes, under a random key of their own, kept as it writes.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/filetransfer/held_file.h"
#include "agent/filetransfer/made_record_text.h"

namespace ft {

using made::checkDigest;
using made::hexInto;

namespace {

// A running Poly1305 as libcrypto provides it; null where no provider
// offers it (a library held to FIPS algorithms). The context holds the
// method: nothing fetched outlives it, so libcrypto's cleanup at exit frees
// its providers whole.
EVP_MAC_CTX* newPoly1305() {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  return context;
}

}  // namespace

WrittenDigest::WrittenDigest() { reset(); }

WrittenDigest::WrittenDigest(const Key& key) : key_(key) { start(); }

WrittenDigest::~WrittenDigest() {
  EVP_MAC_CTX_free(context_);
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(carry_.data(), carry_.size());
}

WrittenDigest::WrittenDigest(const WrittenDigest& other)
    : context_(other.context_ == nullptr ? nullptr : EVP_MAC_CTX_dup(other.context_)),
      key_(other.key_),
      length_(other.length_),
      carry_(other.carry_),
      carried_(other.carried_) {}

WrittenDigest& WrittenDigest::operator=(const WrittenDigest& other) {
  if (this != &other) {
    EVP_MAC_CTX_free(context_);
    context_ = other.context_ == nullptr ? nullptr : EVP_MAC_CTX_dup(other.context_);
    key_ = other.key_;
    length_ = other.length_;
    carry_ = other.carry_;
    carried_ = other.carried_;
  }
  return *this;
}

void WrittenDigest::reset() {
  // From the kernel's generator, as libcrypto seeds its own: no generator
  // state of libcrypto's left on the writing thread (each thread's would
  // outlive a worker that ends with the process).
  ssize_t got = -1;
  do {
    got = ::getrandom(key_.data(), key_.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(key_.size())) {
    EVP_MAC_CTX_free(context_);
    context_ = nullptr;
    length_ = 0;
    carried_ = 0;
    return;
  }
  start();
}

void WrittenDigest::start() {
  length_ = 0;
  carried_ = 0;
  if (context_ == nullptr) context_ = newPoly1305();
  if (context_ != nullptr && EVP_MAC_init(context_, key_.data(), key_.size(), nullptr) != 1) {
    EVP_MAC_CTX_free(context_);
    context_ = nullptr;
  }
}

void WrittenDigest::add(const void* data, std::size_t length) {
  if (context_ == nullptr) throw RuntimeException("no Poly1305 from libcrypto");
  // No bytes (an empty buffer may have no address): nothing to carry.
  if (length == 0) return;
  const auto* at = static_cast<const unsigned char*>(data);
  std::size_t left = length;
  if (carried_ > 0) {
    const std::size_t n = std::min(left, kRun - carried_);
    std::memcpy(carry_.data() + carried_, at, n);
    carried_ += n;
    at += n;
    left -= n;
    if (carried_ < kRun) {
      length_ += static_cast<std::int64_t>(length);
      return;
    }
    checkDigest(EVP_MAC_update(context_, carry_.data(), kRun), "Poly1305 update failed");
    carried_ = 0;
  }
  const std::size_t whole = left - left % kRun;
  if (whole > 0) checkDigest(EVP_MAC_update(context_, at, whole), "Poly1305 update failed");
  std::memcpy(carry_.data(), at + whole, left - whole);
  carried_ = left - whole;
  length_ += static_cast<std::int64_t>(length);
}

WrittenDigest::Tag WrittenDigest::tag() const {
  if (context_ == nullptr) throw RuntimeException("no Poly1305 from libcrypto");
  // Finished on a copy: the running tag goes on.
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(context_);
  if (copy == nullptr) throw RuntimeException("Poly1305 could not be copied");
  Tag tag{};
  std::size_t size = 0;
  const bool done = (carried_ == 0 || EVP_MAC_update(copy, carry_.data(), carried_) == 1) &&
                    EVP_MAC_final(copy, tag.data(), &size, tag.size()) == 1 && size == tag.size();
  EVP_MAC_CTX_free(copy);
  checkDigest(done ? 1 : 0, "Poly1305 could not be completed by libcrypto");
  return tag;
}

std::string WrittenDigest::hex() const {
  const Tag t = tag();
  std::string text;
  hexInto(t.data(), t.size(), text);
  return text;
}

}  // namespace ft
