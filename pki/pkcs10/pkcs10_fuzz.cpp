// Fuzzes the certification request readers with bytes from files and
// peers: the first byte chooses the DER or the PEM reader; the rest is the
// input. A request read is queried and written back in both forms.
// OpenSSL is reached through the built crypto companion.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pki/fuzz_support.h"
#include "pki/pkcs10/pkcs10.h"

namespace {

using zrpkifuzz::kVersion;

void exercise(Zrpki_Pkcs10* p10) {
  char* subject = nullptr;
  if (zrpkiex_p10_get_subject(kVersion, p10, &subject) >= 0) zrpki_mem_free(kVersion, subject);
  char* challenge = nullptr;
  int length = 0;
  if (zrpkiex_p10_get_challenge(kVersion, p10, &challenge, &length) == 0) {
    if (challenge == nullptr || challenge[length] != '\0') std::abort();
    zrpki_mem_free(kVersion, challenge);
  }
  Zrpki_Key* key = nullptr;
  if (zrpkiex_p10_get_pubkey(kVersion, p10, &key) == 0) zrpkiex_key_release(kVersion, key);
  zrpkiex_p10_verify(kVersion, p10, nullptr);
  unsigned char* der = nullptr;
  const int derLength = zrpkiex_p10_to_der_buf(kVersion, p10, &der);
  zrpkifuzz::checkOutput(derLength, der);
  char* text = nullptr;
  const int textLength = zrpkiex_p10_to_pem_buf(kVersion, p10, &text);
  zrpkifuzz::checkOutput(textLength, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::readDerOrPem<Zrpki_Pkcs10>(data, size, zrpkiex_der_buf_to_p10, zrpkiex_pem_buf_to_p10,
                                        exercise, zrpkiex_p10_release);
  return 0;
}
