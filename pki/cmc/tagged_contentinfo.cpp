// CMC request and content parts: the certification request as a tcr
// request, and the private key that travels encrypted with a session key
// (triple-DES CBC from the all-zero IV) in a data message, both ways.
// Decrypted and exported key bytes are wiped before they are freed.
#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/cmc/cmc.h"
#include "pki/crypto/der.h"
#include "pki/crypto/key.h"

namespace {

using zrpki::kCmcContent;
using zrpki::kModCmc;

int contentFail(int version, const char* message) {
  ZRPKI_PUSH(version, kModCmc, kCmcContent, message);
  return -1;
}

// Runs `bytes` through the session key in one final step: the output in a
// new buffer and its length, or -1.
int crypt(int version, bool encrypt, Zrpki_Key* session, const unsigned char* bytes, int length,
          unsigned char** out) {
  *out = nullptr;
  Zrpki_CryptState* state = nullptr;
  const int started =
      encrypt ? zrpkiex_encrypt_init(version, session, zrpki::kCmcCipherCbc, nullptr, &state)
              : zrpkiex_decrypt_init(version, session, zrpki::kCmcCipherCbc, nullptr, &state);
  if (started != 0) return -1;
  const int room = zrpkiex_crypt_final(version, state, bytes, length, nullptr);
  auto* buffer = room > 0 ? static_cast<unsigned char*>(zrpki_mem_alloc(version, room)) : nullptr;
  const int written =
      buffer != nullptr ? zrpkiex_crypt_final(version, state, bytes, length, buffer) : -1;
  zrpkiex_crypt_release(version, state);
  if (written < 0) {
    zrpki::wipeAndFree(version, buffer, room > 0 ? room : 0);
    return -1;
  }
  *out = buffer;
  return written;
}

}  // namespace

extern "C" {

int zrpki_cmc_tagged_request_from_p10(int version, Zrpki_Pkcs10* p10, long body_part,
                                      TaggedRequest** request) {
  *request = nullptr;
  if (p10 == nullptr) return -1;
  TaggedCertificationRequest* tcr = mvopenssl_TaggedCertificationRequest_new();
  unsigned char* der = nullptr;
  const int length = tcr != nullptr ? zrpkiex_p10_to_der_buf(version, p10, &der) : -1;
  const unsigned char* cursor = der;
  X509_REQ* copy = length > 0 ? mvopenssl_d2i_X509_REQ(nullptr, &cursor, length) : nullptr;
  zrpki_mem_free(version, der);
  TaggedRequest* made = nullptr;
  if (copy == nullptr || mvopenssl_ASN1_INTEGER_set(tcr->bodyPartID, body_part) != 1 ||
      (made = mvopenssl_TaggedRequest_new()) == nullptr) {
    mvopenssl_X509_REQ_free(copy);
    mvopenssl_TaggedCertificationRequest_free(tcr);
    return -1;
  }
  mvopenssl_X509_REQ_free(tcr->certificationRequest);
  tcr->certificationRequest = copy;
  made->type = 0;
  made->d.tcr = tcr;
  *request = made;
  return 0;
}

int zrpki_cmc_tci_set_content(int version, TaggedContentInfo* tci, Zrpki_Pkcs7* p7) {
  if (tci == nullptr || p7 == nullptr) return -1;
  unsigned char* der = nullptr;
  const int length = zrpkiex_p7_to_der_buf(version, p7, &der);
  const unsigned char* cursor = der;
  PKCS7* copy = length > 0 ? mvopenssl_d2i_PKCS7(nullptr, &cursor, length) : nullptr;
  zrpki_mem_free(version, der);
  if (copy == nullptr) return -1;
  mvopenssl_PKCS7_free(tci->contentInfo);
  tci->contentInfo = copy;
  return 0;
}

int zrpki_cmc_tci_encrypt(int version, const unsigned char* bytes, int length, long body_part,
                          Zrpki_Key* session, TaggedContentInfo** tci) {
  *tci = nullptr;
  unsigned char* cipher = nullptr;
  const int cipherLength = crypt(version, true, session, bytes, length, &cipher);
  if (cipherLength < 0) return -1;
  Zrpki_Pkcs7* p7 = nullptr;
  const int wrapped = zrpki_p7_create_data(version, &p7, cipher, cipherLength);
  zrpki_mem_free(version, cipher);
  TaggedContentInfo* made = wrapped == 0 ? mvopenssl_TaggedContentInfo_new() : nullptr;
  const bool filled = made != nullptr &&
                      mvopenssl_ASN1_INTEGER_set(made->bodyPartID, body_part) == 1 &&
                      zrpki_cmc_tci_set_content(version, made, p7) == 0;
  zrpkiex_p7_release(version, p7);
  if (!filled) {
    mvopenssl_TaggedContentInfo_free(made);
    return -1;
  }
  *tci = made;
  return 0;
}

int zrpki_cmc_tci_from_key(int version, Zrpki_Key* key, long body_part, Zrpki_Key* session,
                           TaggedContentInfo** tci) {
  *tci = nullptr;
  if (key == nullptr || session == nullptr) return -1;
  unsigned char* exported = nullptr;
  const int length = zrpkiex_key_export(version, key, &exported);
  if (length < 0) return -1;
  const int result = zrpki_cmc_tci_encrypt(version, exported, length, body_part, session, tci);
  zrpki::wipeAndFree(version, exported, length);
  return result;
}

int zrpki_cmc_find_tci(STACK_OF(TaggedContentInfo) * list, long body_part,
                       TaggedContentInfo** tci) {
  auto* stack = reinterpret_cast<OPENSSL_STACK*>(list);
  if (tci == nullptr) return -1;
  *tci = nullptr;
  const int count = stack != nullptr ? mvopenssl_OPENSSL_sk_num(stack) : 0;
  for (int i = 0; i < count; ++i) {
    auto* entry = static_cast<TaggedContentInfo*>(mvopenssl_OPENSSL_sk_value(stack, i));
    if (entry != nullptr && mvopenssl_ASN1_INTEGER_get(entry->bodyPartID) == body_part) {
      *tci = entry;
      return 0;
    }
  }
  return -1;
}

int zrpki_cmc_tci_decrypt(int version, TaggedContentInfo* tci, Zrpki_Key* session,
                          unsigned char** bytes, int* length) {
  if (tci == nullptr || session == nullptr || bytes == nullptr || length == nullptr) {
    return contentFail(version, "Invalid arguments");
  }
  *bytes = nullptr;
  unsigned char* der = nullptr;
  const int derLength = zrpki_asn1_to_der_buf(
      version, reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_PKCS7), tci->contentInfo, &der);
  Zrpki_Pkcs7* p7 = nullptr;
  unsigned char* content = nullptr;
  const int contentLength =
      derLength > 0 && zrpkiex_der_buf_to_p7(version, der, derLength, &p7) == 0
          ? zrpki_p7_get_content(version, p7, &content)
          : -1;
  zrpki_mem_free(version, der);
  zrpkiex_p7_release(version, p7);
  if (contentLength < 0) return contentFail(version, "Extracting the result.");
  unsigned char* plain = nullptr;
  const int plainLength = crypt(version, false, session, content, contentLength, &plain);
  zrpki_mem_free(version, content);
  if (plainLength < 0) return contentFail(version, "Decrypting the returned private key.");
  *bytes = plain;
  *length = plainLength;
  return 0;
}

int zrpki_cmc_tci_to_key(int version, TaggedContentInfo* tci, Zrpki_Key* session, Zrpki_Key** key) {
  if (tci == nullptr || session == nullptr || key == nullptr) {
    return contentFail(version, "Invalid arguments");
  }
  *key = nullptr;
  unsigned char* plain = nullptr;
  int length = 0;
  if (zrpki_cmc_tci_decrypt(version, tci, session, &plain, &length) != 0) {
    return contentFail(version, "Getting the DER encoded private key.");
  }
  Zrpki_KeyGen* generator = nullptr;
  int result = 0;
  if (zrpkiex_create_keygen(version, &generator) != 0) {
    result = contentFail(version, "Creating a key generator.");
  } else if (zrpkiex_keygen_imp_rsa_priv_key(version, generator, plain, length, key) != 0) {
    result = contentFail(version, "Decoding the private key.");
  }
  zrpkiex_keygen_release(version, generator);
  zrpki::wipeAndFree(version, plain, length);
  return result;
}

}  // extern "C"
