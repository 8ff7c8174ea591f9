// Fuzzes the CRL readers with bytes from files, stores and peers: the first
// byte chooses the DER CRL reader, the PEM CRL reader or the DER entry
// reader; the rest is the input. A CRL read is written back, looked up,
// then changed through its iterator and written again. OpenSSL is reached
// through the built crypto companion.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pki/crl/crl.h"
#include "pki/fuzz_support.h"

namespace {

using zrpkifuzz::kVersion;

void writeBack(Zrpki_Crl* crl) {
  unsigned char* der = nullptr;
  const int derLength = zrpkiex_crl_to_der_buf(kVersion, crl, &der);
  zrpkifuzz::checkOutput(derLength, der);
  char* text = nullptr;
  const int textLength = zrpkiex_crl_to_pem_buf(kVersion, crl, &text);
  zrpkifuzz::checkOutput(textLength, text);
}

void exercise(Zrpki_Crl* crl) {
  writeBack(crl);
  Zrpki_CrlEntry* found = nullptr;
  if (zrpkiex_crl_get_entry(kVersion, crl, "01", &found) == 1)
    zrpkiex_crlentry_release(kVersion, found);
  zrpki_crl_is_delta(kVersion, crl);
  // Drop every second entry: the CRL is rebuilt from its fields.
  Zrpki_Iterator* items = nullptr;
  if (zrpkiex_crl_items(kVersion, crl, &items) != 0) std::abort();
  Zrpki_CrlEntry* entry = nullptr;
  for (int i = 0; zrpkiex_crlentry_iter_next(kVersion, items, &entry) == 1; ++i) {
    char* serial = nullptr;
    if (zrpkiex_crlentry_get_serial(kVersion, entry, &serial) < 0) std::abort();
    zrpki_mem_free(kVersion, serial);
    Zrpki_CrlEntry* removed = nullptr;
    if (i % 2 == 0 && zrpkiex_crlentry_iter_remove(kVersion, items, &removed) < 0) std::abort();
    zrpkiex_crlentry_release(kVersion, entry);
  }
  zrpkiex_crlentry_iter_release(kVersion, items);
  writeBack(crl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::loadCryptoCompanion();
  if (size < 1) return 0;
  const auto* input = data + 1;
  const int length = static_cast<int>(size - 1);
  Zrpki_Crl* crl = nullptr;
  switch (data[0] % 3) {
    case 0:
      if (zrpkiex_der_buf_to_crl(kVersion, input, length, &crl) == 0) exercise(crl);
      break;
    case 1:
      if (zrpkiex_pem_buf_to_crl(kVersion, reinterpret_cast<const char*>(input), length, &crl) ==
          0) {
        exercise(crl);
      }
      break;
    default: {
      Zrpki_CrlEntry* entry = nullptr;
      if (zrpkiex_der_buf_to_crlentry(kVersion, input, length, &entry) != 0) break;
      unsigned int reason = 0;
      zrpkiex_crlentry_get_reason(kVersion, entry, &reason);
      Zrpki_Time date{};
      zrpkiex_crlentry_get_revdate(kVersion, entry, &date);
      unsigned char* der = nullptr;
      if (zrpkiex_crlentry_to_der_buf(kVersion, entry, &der) <= 0) std::abort();
      zrpki_mem_free(kVersion, der);
      zrpkiex_crlentry_release(kVersion, entry);
      break;
    }
  }
  zrpkiex_crl_release(kVersion, crl);
  zrpkiex_error_clear(kVersion);
  return 0;
}
