// The verify module ("zrpki_verify"): the trust policy (`Zrpki_Trust`: the
// trusted certificate database, the chain depth and the ordered revocation
// validators, over an OpenSSL certificate store whose trust anchors come
// from the trusted database), the verification result
// (`Zrpki_VerifyResult`) and the chain verification that joins them. The
// zrpkiex_trust_, zrpkiex_verifyres_ and zrpkiex_val_ functions are
// declared in mvpki_interface.h.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>

#include "pki/frmwrk/object.h"

namespace zrpki {
inline constexpr char kModVerify[] = "zrpki_verify";
}  // namespace zrpki

extern "C" {

// Reason codes of a verification result.
enum {
  ZRPKI_VERIFY_OK = 0,
  ZRPKI_VERIFY_NO_ISSUER = 1,
  ZRPKI_VERIFY_CHAIN_TOO_LONG = 2,
  ZRPKI_VERIFY_EXPIRED = 3,
  ZRPKI_VERIFY_NOT_YET_VALID = 4,
  ZRPKI_VERIFY_BAD_SIGNATURE = 5,
  ZRPKI_VERIFY_BAD_ISSUER_KEY = 6,
  ZRPKI_VERIFY_BAD_NOT_BEFORE = 7,
  ZRPKI_VERIFY_BAD_NOT_AFTER = 8,
  ZRPKI_VERIFY_NOT_TRUSTED = 9,
  ZRPKI_VERIFY_REVOKED = 10,
  ZRPKI_VERIFY_REVOCATION_UNKNOWN = 11,
};

// The interface ids of the revocation validators: the common interface
// and the two kinds.
extern const char* const zrpki_iid_Validator;
extern const char* const zrpki_iid_OcspValidator;
extern const char* const zrpki_iid_CrlValidator;

// A revocation validator's first interface. `validate` judges the
// certificate at `when` (seconds since 1970, the full 64 bits; 0 = now) and
// writes its verdict into the result: 0 good, 1 revoked (it sets reason 10
// itself), 2 status unknown, another non-negative value no opinion, negative
// failure.
struct Zrpki_ValidatorOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;  // 1
  Zrpki_QueryFn query;      // 2
  int (*validate)(int version, Zrpki_Validator* validator, Zrpki_Cert* cert, uint64_t when,
                  Zrpki_VerifyResult* result);  // 3
};
struct Zrpki_Validator {
  const Zrpki_ValidatorOps* ops;
};

// What a validator writes into a result: the reason and the revocation
// reason, at reason index 0. 0, or -1 for a null result.
int zrpki_verifyres_set_revocation(int version, Zrpki_VerifyResult* result, int reason,
                                   int revocation_reason);

// What the CRL validator writes: the judged certificate, the reason and the
// revocation reason at reason index 0; the databases stay. 0, or -1 for a
// null result.
int zrpki_verifyres_set_judged(int version, Zrpki_VerifyResult* result, Zrpki_Cert* cert,
                               int reason, int revocation_reason);

// The OCSP validator's result kept in a verification result (with a
// reference; null clears it). 0, or -1 for a null result.
int zrpki_verifyres_set_ocsp(int version, Zrpki_VerifyResult* result, Zrpki_OcspResult* ocsp);
// The result's trusted database and chain (borrowed; null when unset).
Zrpki_CertDB* zrpki_verifyres_trusted(Zrpki_VerifyResult* result);
Zrpki_CertDB* zrpki_verifyres_chain(Zrpki_VerifyResult* result);

// The policy's certificate store (borrowed), for the TLS contexts that
// share it.
X509_STORE* zrpki_trust_get_store(Zrpki_Trust* trust);

// Attaches the trust policy to a TLS context (which keeps a reference to it
// until OpenSSL frees the context and shares its store and depth). 0, or -1
// with nothing pushed.
int zrpki_ssl_attach_trust(int version, Zrpki_Trust* trust, SSL_CTX* context);
// The TLS contexts' data index of the attached policy, reserved on first
// use; -1 when it cannot be had. Forgetting it makes the next use reserve
// one again.
int zrpki_ssl_reserve_index(void);
void zrpki_ssl_forget_index(void);

// The store callback of trust policies: a failure of a missing or untrusted
// issuer is forgiven when a certificate of the chain up to the failing
// position is itself in the store. The OCSP module checks responders with it.
int zrpki_trust_policy_callback(int ok, X509_STORE_CTX* context);

// The module's start and stop (counted): the first start starts the cert
// module, then the OCSP module (its failure is tolerated), and reserves the
// TLS contexts' data index; the last stop forgets the index and stops the
// OCSP and cert modules.
int zrpki_libverify_init(int version, int fips_mode, const char* lib_dir);
int zrpki_libverify_cleanup(int version);

}  // extern "C"
