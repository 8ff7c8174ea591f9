// CMC responses: the body of a PKIResponse message, the status the
// authority gives a body part, and the report of a failure status.
#include <string>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/cmc/cmc.h"

namespace {

using zrpki::kModCmc;

bool names(const CMCStatusInfo* info, long body_part) {
  auto* list = reinterpret_cast<OPENSSL_STACK*>(info->bodyList);
  const int count = list != nullptr ? mvopenssl_OPENSSL_sk_num(list) : 0;
  for (int i = 0; i < count; ++i) {
    auto* id = static_cast<ASN1_INTEGER*>(mvopenssl_OPENSSL_sk_value(list, i));
    if (id != nullptr && mvopenssl_ASN1_INTEGER_get(id) == body_part) return true;
  }
  return false;
}

}  // namespace

extern "C" {

ResponseBody* zrpki_cmc_response_body(int version, Zrpki_Pkcs7* p7) {
  if (p7 == nullptr) return nullptr;
  unsigned char* content = nullptr;
  const int length = zrpki_p7_get_content(version, p7, &content);
  ResponseBody* body = nullptr;
  if (length > 0) {
    const unsigned char* cursor = content;
    body = mvopenssl_d2i_ResponseBody(nullptr, &cursor, length);
    if (body != nullptr && cursor != content + length) {
      mvopenssl_ResponseBody_free(body);
      body = nullptr;
    }
  }
  zrpki_mem_free(version, content);
  return body;
}

int zrpki_cmc_check_status(int version, ResponseBody* body, long body_part, const char* context) {
  auto* controls =
      body != nullptr ? reinterpret_cast<OPENSSL_STACK*>(body->controlSequence) : nullptr;
  const int count = controls != nullptr ? mvopenssl_OPENSSL_sk_num(controls) : 0;
  for (int i = 0; i < count; ++i) {
    auto* control = static_cast<TaggedAttribute*>(mvopenssl_OPENSSL_sk_value(controls, i));
    if (control == nullptr ||
        mvopenssl_OBJ_obj2nid(control->attrType) != zrpki::kNidCmcStatusInfo) {
      continue;
    }
    auto* values = reinterpret_cast<OPENSSL_STACK*>(control->attrValues);
    const int valueCount = values != nullptr ? mvopenssl_OPENSSL_sk_num(values) : 0;
    for (int v = 0; v < valueCount; ++v) {
      CMCStatusInfo* info =
          zrpki::decodeOctets(static_cast<ASN1_TYPE*>(mvopenssl_OPENSSL_sk_value(values, v)),
                              mvopenssl_d2i_CMCStatusInfo, mvopenssl_CMCStatusInfo_free);
      if (info == nullptr) {
        mvopenssl_ERR_clear_error();
        return -1;
      }
      int result = 1;
      if (names(info, body_part)) result = zrpki_cmc_report_status(version, info, context);
      mvopenssl_CMCStatusInfo_free(info);
      if (result != 1) return result;
    }
  }
  return -1;
}

// A status without a statusString is reported with the context alone.
int zrpki_cmc_report_status(int version, CMCStatusInfo* info, const char* context) {
  if (info == nullptr) return -1;
  // The entry code of each failure status: failed, pending, noSupport,
  // confirmRequired.
  static constexpr int32_t kCodes[] = {0,
                                       0,
                                       zrpki::kCmcFailed,
                                       zrpki::kCmcPending,
                                       zrpki::kCmcNoSupport,
                                       zrpki::kCmcConfirmRequired};
  const long status = mvopenssl_ASN1_INTEGER_get(info->cMCStatus);
  const int32_t code = status >= 0 && status < 6 ? kCodes[status] : 0;
  if (code == 0) return 0;
  std::string message = context != nullptr ? context : "";
  if (info->statusString != nullptr) {
    const unsigned char* text = mvopenssl_ASN1_STRING_get0_data(info->statusString);
    const int length = mvopenssl_ASN1_STRING_length(info->statusString);
    message += ": ";
    if (text != nullptr && length > 0) {
      message.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    }
  }
  ZRPKI_PUSH(version, kModCmc, code, message.c_str());
  return -1;
}

}  // extern "C"
