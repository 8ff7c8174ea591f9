// Symmetric encryption: cipher states started through the key's
// cipher_init, updates and the final with their size queries, padding.
#include <openssl/err.h>

#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypt.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/key.h"

namespace {

using zrpki::kModCrypto;

// OpenSSL 3's providers report both final-block faults with one reason of
// their own; the direction tells them apart.
constexpr int kProvWrongFinalBlockLength = 107;

int startState(const char* name, int version, Zrpki_Key* key, int mode, const unsigned char* iv,
               Zrpki_CryptState** out, int encrypt) {
  zrpki::Trace trace(name, kModCrypto, version, key, mode, iv, out);
  if (key == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "bad key");
    return trace.ret(-1);
  }
  if (key->ops->cipher_init == nullptr) {
    ZRPKI_PUSH(
        version, kModCrypto, zrpki::kCryptoKeyKind,
        encrypt ? "cannot encrypt with this type of key" : "cannot decrypt with this type of key");
    return trace.ret(-1);
  }
  int ivSize = 0;
  if (iv != nullptr) {
    ivSize = zrpkiex_key_iv_size(version, key, mode);
    if (ivSize < 0) {
      ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoKeyKind,
                 "could not determine the required IV size for this key");
      return trace.ret(-1);
    }
  }
  auto* state = static_cast<Zrpki_CryptState*>(zrpki_mem_alloc(version, sizeof(Zrpki_CryptState)));
  if (state != nullptr) {
    state->ctx = mvopenssl_EVP_CIPHER_CTX_new();
    state->finished = 0;
  }
  if (state == nullptr || state->ctx == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoCipherState, "memory allocation failure");
  } else if (key->ops->cipher_init(version, key, state->ctx, mode, encrypt, iv, ivSize) >= 0) {
    *out = state;
    return trace.ret(0);
  }
  zrpkiex_crypt_release(version, state);
  return trace.ret(-1);
}

// The refusals every step shares; true when the state may go on.
bool usable(int version, Zrpki_CryptState* state, const char* afterFinal) {
  if (state == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "state parameter must be non NULL");
    return false;
  }
  if (state->finished != 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrUnderlying, afterFinal);
    return false;
  }
  return true;
}

void pushCryptFailure(int version) {
  ZRPKI_PUSH(version, kModCrypto, zrpki::kErrData, "crypt/encrypt failure");
}

// A failed final: the entry for OpenSSL's oldest pending error, which is
// then taken off its queue.
void pushFinalFailure(int version, Zrpki_CryptState* state) {
  const unsigned long error = mvopenssl_ERR_peek_error();
  const int reason = static_cast<int>(error & 0xfff);
  const bool provider = ERR_GET_LIB(error) == ERR_LIB_PROV;
  const bool encrypting = mvopenssl_EVP_CIPHER_CTX_is_encrypting(state->ctx) == 1;
  if ((!provider && reason == EVP_R_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH) ||
      (provider && reason == kProvWrongFinalBlockLength && encrypting)) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBlockLength, "data not multiple of block length");
  } else if ((!provider && reason == EVP_R_WRONG_FINAL_BLOCK_LENGTH) ||
             (provider && reason == kProvWrongFinalBlockLength)) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoFinalBlock, "wrong final block length");
  } else {
    pushCryptFailure(version);
  }
  mvopenssl_ERR_get_error();
}

}  // namespace

extern "C" {

int zrpkiex_encrypt_init(int version, Zrpki_Key* key, int mode, const unsigned char* iv,
                         Zrpki_CryptState** state) {
  return startState("zrpkiex_encrypt_init", version, key, mode, iv, state, 1);
}

int zrpkiex_decrypt_init(int version, Zrpki_Key* key, int mode, const unsigned char* iv,
                         Zrpki_CryptState** state) {
  return startState("zrpkiex_decrypt_init", version, key, mode, iv, state, 0);
}

int zrpkiex_crypt_update(int version, Zrpki_CryptState* state, const unsigned char* input,
                         int length, unsigned char* output) {
  zrpki::Trace trace("zrpkiex_crypt_update", kModCrypto, version, state, input, length, output);
  if (!usable(version, state, "call to update after final called in update/final mode")) {
    return trace.ret(-1);
  }
  if (output == nullptr) {
    return trace.ret(mvopenssl_EVP_CIPHER_CTX_get_block_size(state->ctx) + length);
  }
  int written = 0;
  if (mvopenssl_EVP_CipherUpdate(state->ctx, output, &written, input, length) != 1) {
    pushCryptFailure(version);
    return trace.ret(-1);
  }
  return trace.ret(written);
}

int zrpkiex_crypt_final(int version, Zrpki_CryptState* state, const unsigned char* input,
                        int length, unsigned char* output) {
  zrpki::Trace trace("zrpkiex_crypt_final", kModCrypto, version, state, input, length, output);
  if (!usable(version, state, "cannot call final more than once in update/final mode")) {
    return trace.ret(-1);
  }
  const int block = mvopenssl_EVP_CIPHER_CTX_get_block_size(state->ctx);
  const bool hasInput = input != nullptr && length != 0;
  if (output == nullptr) return trace.ret(block + (hasInput ? length + block : 0));
  state->finished = 1;
  int written = 0;
  if (hasInput && mvopenssl_EVP_CipherUpdate(state->ctx, output, &written, input, length) != 1) {
    pushCryptFailure(version);
    return trace.ret(-1);
  }
  int last = 0;
  mvopenssl_ERR_clear_error();  // only this call's errors name the fault
  if (mvopenssl_EVP_CipherFinal_ex(state->ctx, output + written, &last) != 1) {
    pushFinalFailure(version, state);
    return trace.ret(-1);
  }
  return trace.ret(written + last);
}

int zrpkiex_crypt_padding_mode(int version, Zrpki_CryptState* state, int padding) {
  zrpki::Trace trace("zrpkiex_crypt_padding_mode", kModCrypto, version, state, padding);
  if (!usable(version, state, "call to padding_mode after final called in update/final mode")) {
    return trace.ret(-1);
  }
  mvopenssl_EVP_CIPHER_CTX_set_padding(state->ctx, padding != 0 ? 1 : 0);
  return trace.ret(0);
}

// The context (key schedule included) is wiped by OpenSSL's free.
void zrpkiex_crypt_release(int version, Zrpki_CryptState* state) {
  zrpki::Trace trace("zrpkiex_crypt_release", kModCrypto, version, state);
  if (state != nullptr) {
    mvopenssl_EVP_CIPHER_CTX_free(state->ctx);
    zrpki_mem_free(version, state);
  }
  trace.retVoid();
}

}  // extern "C"
