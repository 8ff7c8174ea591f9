// A trust policy on a TLS context: the context shares the policy's
// certificate store and depth, holds a reference to the policy until
// OpenSSL frees the context, and checks peer chains through the store,
// reporting a failure in the library's words.
#include <openssl/ssl.h>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/verify/verify.h"
#include "ssl_thunks.h"

namespace {

int contextIndex = -1;  // the TLS contexts' data index of the attached policy

// Run by OpenSSL when it frees a context: the context's reference goes.
void detach(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  zrpkiex_trust_release(-1, static_cast<Zrpki_Trust*>(data));
}

const char* peerFailure(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return "unable to get issuer cert";
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      return "unable to decrypt cert signature";
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return "unable to decode issuer public key";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "cert signature failure";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "cert not yet valid";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "cert has expired";
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "unable to verify leaf signature";
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return "cert chain too long";
    case X509_V_ERR_INVALID_CA:
      return "invalid CA cert";
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return "path length exceeded";
    case X509_V_ERR_INVALID_PURPOSE:
      return "invalid certificate purpose";
    default:
      return "could not verify certificate(s)";
  }
}

// The context's check of a peer chain, on the shared store (whose policy
// callback makes certificates of the trusted database trust anchors).
int peerChain(X509_STORE_CTX* context, void*) {
  const auto* session = static_cast<const SSL*>(mvopenssl_X509_STORE_CTX_get_ex_data(
      context, mvopenssl_SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (session == nullptr) return 0;
  const int result = mvopenssl_X509_verify_cert(context);
  if (result != 0) return result;
  const int error = mvopenssl_X509_STORE_CTX_get_error(context);
  if (error == X509_V_OK || error == X509_V_ERR_UNSPECIFIED) return 0;
  // A session that does not verify its peer goes on: nothing failed.
  if ((mvopenssl_SSL_get_verify_mode(session) & SSL_VERIFY_PEER) == 0) return 0;
  ZRPKI_PUSH(-1, zrpki::kModVerify, zrpki::kErrUnderlying, peerFailure(error));
  return 0;
}

}  // namespace

extern "C" {

int zrpki_ssl_reserve_index(void) {
  if (contextIndex < 0) {
    contextIndex = mvopenssl_CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr,
                                                     nullptr, detach);
  }
  return contextIndex;
}

void zrpki_ssl_forget_index(void) { contextIndex = -1; }

int zrpki_ssl_attach_trust(int version, Zrpki_Trust* trust, SSL_CTX* context) {
  if (trust == nullptr || context == nullptr || zrpki_ssl_reserve_index() < 0) return -1;
  if (mvopenssl_SSL_CTX_set_ex_data(context, contextIndex, trust) != 1) return -1;
  zrpkiex_trust_addref(version, trust);
  X509_STORE* store = zrpki_trust_get_store(trust);
  // The context takes a reference of its own on the shared store.
  if (mvopenssl_SSL_CTX_get_cert_store(context) != store) {
    mvopenssl_SSL_CTX_set1_cert_store(context, store);
  }
  int depth = 0;
  zrpkiex_trust_get_depth(version, trust, &depth);
  mvopenssl_SSL_CTX_set_verify_depth(context, depth);
  mvopenssl_SSL_CTX_set_cert_verify_callback(context, peerChain, trust);
  return 0;
}

}  // extern "C"
