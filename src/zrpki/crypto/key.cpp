// The API functions every caller uses on any key.
#include "src/zrpki/crypto/key.h"

#include "src/zrpki/base/trace.h"
#include "src/zrpki/crypto/crypto_module.h"

extern "C" {

int zrpkiex_key_export(int version, Zrpki_Key* key, unsigned char** out) {
  zrpki::Trace trace("zrpkiex_key_export", zrpki::kModCrypto, version, key, out);
  if (key == nullptr) {
    ZRPKI_PUSH(version, zrpki::kModCrypto, zrpki::kErrParameter, "the input key is NULL");
    return trace.ret(-1);
  }
  if (key->ops->export_value == nullptr) {
    ZRPKI_PUSH(version, zrpki::kModCrypto, zrpki::kCryptoKeyKind,
               "cannot export data from this type of key");
    return trace.ret(-1);
  }
  if (out == nullptr || *out != nullptr) {
    ZRPKI_PUSH(version, zrpki::kModCrypto, zrpki::kErrParameter,
               "Cannot add to an existing buffer");
    return trace.ret(-1);
  }
  return trace.ret(key->ops->export_value(version, key, out));
}

}  // extern "C"
