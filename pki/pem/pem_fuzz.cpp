// Fuzzes the PEM readers with texts from files and peers: the first byte
// chooses the certificate reader, the database reader, the key reader
// without or with a passphrase, or the Base64 decoder (with or without line
// breaks); the rest is the text. What is read is written back. OpenSSL is
// reached through the built crypto companion.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto_thunks.h"
#include "pki/certdb/certdb.h"
#include "pki/crypto/key.h"
#include "pki/fuzz_support.h"

namespace {

using zrpkifuzz::kVersion;

// The written text must be there exactly when the write succeeded.
void checkText(int length, char* text) {
  if ((length >= 0) != (text != nullptr)) std::abort();
  zrpki_mem_free(kVersion, text);
}

void readCert(const std::string& text) {
  Zrpki_Cert* cert = nullptr;
  if (zrpkiex_pem_buf_to_cert(kVersion, text.data(), static_cast<int>(text.size()), &cert) != 0) {
    if (cert != nullptr) std::abort();
    return;
  }
  char* written = nullptr;
  const int length = zrpkiex_cert_to_pem_buf(kVersion, cert, &written);
  checkText(length, written);
  zrpkiex_cert_release(kVersion, cert);
}

void readDb(const std::string& text) {
  Zrpki_CertDB* db = nullptr;
  if (zrpkiex_pem_buf_to_certdb(kVersion, text.data(), static_cast<int>(text.size()), &db) != 0) {
    if (db != nullptr) std::abort();
    return;
  }
  char* written = nullptr;
  const int length = zrpkiex_certdb_to_pem_buf(kVersion, db, &written);
  checkText(length, written);
  zrpkiex_certdb_release(kVersion, db);
}

void readKey(const std::string& text, const char* passphrase) {
  Zrpki_Key* key = nullptr;
  if (zrpkiex_pem_buf_to_key(kVersion, text.data(), static_cast<int>(text.size()), passphrase,
                             &key) != 0) {
    if (key != nullptr) std::abort();
    return;
  }
  char* written = nullptr;
  const int length = zrpkiex_key_to_pem_buf(kVersion, key, &written, 0, nullptr);
  checkText(length, written);
  zrpkiex_key_release(kVersion, key);
}

void decodeBase64(const std::string& text, int lineBreaks) {
  unsigned char* data = nullptr;
  const int length = zrpkiex_base64_decode(kVersion, text.data(), static_cast<int>(text.size()),
                                           &data, lineBreaks);
  if ((length > 0) != (data != nullptr) || (length > 0 && data[length - 1] != 0)) std::abort();
  zrpki_mem_free(kVersion, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::loadCryptoCompanion();
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      readCert(text);
      break;
    case 1:
      readDb(text);
      break;
    case 2:
      readKey(text, nullptr);
      break;
    case 3:
      readKey(text, "x");
      break;
    default:
      decodeBase64(text, data[0] % 6 - 4);
      break;
  }
  zrpkiex_error_clear(kVersion);
  return 0;
}
