// Fuzzes the readers of CMC responses with bytes from the authority: the
// first byte chooses the reader (the response message with its body and
// status look-up, a status, its other information, a key recovery
// response, a control with its recovery look-up, an encrypted content);
// the rest is the input. OpenSSL is reached through the built crypto
// companion.
#include <cstdint>

#include "crypto_thunks.h"
#include "pki/cmc/cmc.h"
#include "pki/fuzz_support.h"

namespace {

using zrpkifuzz::kVersion;

template <typename T>
T* decode(T* (*d2i)(T**, const unsigned char**, long), const unsigned char* in, int length) {
  const unsigned char* cursor = in;
  return d2i(nullptr, &cursor, length);
}

void readResponse(const unsigned char* in, int length) {
  Zrpki_Pkcs7* p7 = nullptr;
  if (zrpkiex_der_buf_to_p7(kVersion, in, length, &p7) != 0) return;
  if (ResponseBody* body = zrpki_cmc_response_body(kVersion, p7)) {
    for (long part = 0; part < 4; ++part) {
      zrpki_cmc_check_status(kVersion, body, part, "get crl request");
      TaggedContentInfo* tci = nullptr;
      zrpki_cmc_find_tci(body->cmsSequence, part, &tci);
    }
    mvopenssl_ResponseBody_free(body);
  }
  zrpkiex_p7_release(kVersion, p7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::loadCryptoCompanion();
  if (size < 1) return 0;
  const unsigned char* in = data + 1;
  const int length = static_cast<int>(size - 1);
  switch (data[0] % 6) {
    case 0:
      readResponse(in, length);
      break;
    case 1:
      if (CMCStatusInfo* info = decode(mvopenssl_d2i_CMCStatusInfo, in, length)) {
        zrpki_cmc_report_status(kVersion, info, "revoke request");
        mvopenssl_CMCStatusInfo_free(info);
      }
      break;
    case 2:
      mvopenssl_OtherInfo_free(decode(mvopenssl_d2i_OtherInfo, in, length));
      break;
    case 3:
      mvopenssl_KeyRecoveryRsp_free(decode(mvopenssl_d2i_KeyRecoveryRsp, in, length));
      break;
    case 4:
      if (TaggedAttribute* attr = decode(mvopenssl_d2i_TaggedAttribute, in, length)) {
        long part = 0;
        int nid = 0;
        zrpki_cmc_attr_get_type(kVersion, attr, &nid);
        zrpki_cmc_attr_recovery_bpid(kVersion, attr, &part);
        mvopenssl_TaggedAttribute_free(attr);
      }
      break;
    default:
      mvopenssl_TaggedContentInfo_free(decode(mvopenssl_d2i_TaggedContentInfo, in, length));
      break;
  }
  mvopenssl_ERR_clear_error();
  zrpkiex_error_clear(kVersion);
  return 0;
}
