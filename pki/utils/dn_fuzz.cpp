// Fuzzes the DN parsers with texts that come from callers and certificates:
// the first byte chooses the LDAP DN parser (with the name's DER and text
// made from what it parsed), one of the value decoders, or the attribute
// parser with the flags of the second byte; the rest is the text. OpenSSL
// is reached through the built crypto companion.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto_thunks.h"
#include "pki/cert/cert.h"
#include "pki/fuzz_support.h"
#include "pki/utils/utils.h"

namespace {

using zrpkifuzz::kVersion;

void parseName(const std::string& text) {
  X509_NAME* name = nullptr;
  if (zrpki_ldapdn_str_to_x509_name(kVersion, text.c_str(), &name) != 0) {
    if (name != nullptr) std::abort();
    return;
  }
  char* printed = nullptr;
  zrpki_x509_name_to_rfc2253(kVersion, &printed, name);
  zrpki_mem_free(kVersion, printed);
  Zrpki_DN* dn = nullptr;
  if (zrpki_dn_from_x509_name(kVersion, name, &dn) == 0) {
    for (int format : {0x10, 0x11, 0x20, 0x21, 0x30, 0x31}) {
      char* formatted = nullptr;
      if (zrpki_dn_format(kVersion, dn, format, &formatted) >= 0)
        zrpki_mem_free(kVersion, formatted);
    }
    zrpkiex_dn_release(kVersion, dn);
  }
  mvopenssl_X509_NAME_free(name);
}

void decodeValue(int which, const std::string& text) {
  using Decoder = int (*)(int, const char**, int, char**, int*);
  const Decoder decoders[] = {zrpki_dn_value_latin1, zrpki_dn_value_utf8_codes,
                              zrpki_dn_value_utf8_hex_codes, zrpki_dn_value_raw};
  const char* cursor = text.data();
  char* value = nullptr;
  int printable = 0;
  const int length =
      decoders[which % 4](kVersion, &cursor, static_cast<int>(text.size()), &value, &printable);
  if (length >= 0) {
    if (cursor < text.data() || cursor > text.data() + text.size()) std::abort();
    zrpki_mem_free(kVersion, value);
  }
}

void parseAttributes(int flags, const std::string& text) {
  X509_NAME* name = nullptr;
  if (zrpki_ldapdn_to_x509_name_enc(kVersion, text.c_str(), flags, &name) == 0) {
    mvopenssl_X509_NAME_free(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::loadCryptoCompanion();
  if (size < 2) return 0;
  // A copy of exactly the text (terminated: the parsers take C texts).
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      parseName(text);
      break;
    case 1:
      decodeValue(data[1], text);
      break;
    default:
      parseAttributes((data[1] & 0x3) << 8 | (data[1] & 0x30), text);
      break;
  }
  zrpkiex_error_clear(kVersion);
  return 0;
}
