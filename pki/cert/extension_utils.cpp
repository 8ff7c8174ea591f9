// General-name operations and the DNS name and e-mail address checks that
// the alternative names and authority information access kinds share.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/cert/extension.h"

namespace {

using zrpki::kModCert;

int extUtilFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

namespace zrpki {

int installValue(int version, X509_EXTENSION* extension, const unsigned char* der, int length,
                 X509_EXTENSION** out) {
  ASN1_OCTET_STRING* value = mvopenssl_ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  int result = -1;
  if (value == nullptr) {
    extUtilFail(version, kErrMemory, "creating ASN1 octet string");
  } else if (length <= 0) {
    extUtilFail(version, kErrUnderlying, "extracting extension value");
  } else if (mvopenssl_ASN1_STRING_set(value, der, length) != 1) {
    extUtilFail(version, kErrUnderlying, "setting ASN1 string");
  } else if (mvopenssl_X509_EXTENSION_set_data(extension, value) != 1) {
    extUtilFail(version, kErrUnderlying, "setting value on X509_EXTENSION object");
  } else if ((*out = mvopenssl_X509_EXTENSION_dup(extension)) == nullptr) {
    extUtilFail(version, kErrUnderlying, "duplicating internal X509_EXTENSION object");
  } else {
    result = 0;
  }
  mvopenssl_ASN1_STRING_free(value);
  return result;
}

}  // namespace zrpki

extern "C" {

void zrpki_general_name_free(void* name) {
  mvopenssl_GENERAL_NAME_free(static_cast<GENERAL_NAME*>(name));
}

int zrpki_gennames_add_ia5(int version, GENERAL_NAMES* names, const char* text, int kind) {
  if (names == nullptr) return extUtilFail(version, zrpki::kErrParameter, "bad general names");
  GENERAL_NAME* name = mvopenssl_GENERAL_NAME_new();
  if (name == nullptr) return extUtilFail(version, zrpki::kErrMemory, "creating general name");
  ASN1_IA5STRING* ia5 = mvopenssl_ASN1_STRING_type_new(V_ASN1_IA5STRING);
  if (ia5 == nullptr) {
    mvopenssl_GENERAL_NAME_free(name);
    return extUtilFail(version, zrpki::kErrMemory, "creating IA5String");
  }
  name->type = kind;
  name->d.ia5 = ia5;
  if (mvopenssl_ASN1_STRING_set(ia5, text, static_cast<int>(strlen(text))) != 1) {
    mvopenssl_GENERAL_NAME_free(name);
    return extUtilFail(version, zrpki::kErrUnderlying, "seting IA5String");
  }
  if (mvopenssl_OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(names), name) <= 0) {
    mvopenssl_GENERAL_NAME_free(name);
    return extUtilFail(version, zrpki::kErrUnderlying, "adding general name to stack");
  }
  return 0;
}

int zrpki_gennames_get_ia5(int version, GENERAL_NAMES* names, int kind, char** text) {
  if (names == nullptr) return extUtilFail(version, zrpki::kErrParameter, "bad general names");
  auto* stack = reinterpret_cast<OPENSSL_STACK*>(names);
  const int count = mvopenssl_OPENSSL_sk_num(stack);
  const ASN1_IA5STRING* found = nullptr;
  for (int i = 0; i < count; ++i) {
    const auto* name = static_cast<const GENERAL_NAME*>(mvopenssl_OPENSSL_sk_value(stack, i));
    if (name != nullptr && name->type == kind) {
      found = name->d.ia5;  // only the first name of the kind is read
      break;
    }
  }
  const int length = found == nullptr ? 0 : mvopenssl_ASN1_STRING_length(found);
  if (length <= 0) return extUtilFail(version, zrpki::kErrParameter, "no subject alternative name");
  auto* copy = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(length) + 1));
  if (copy == nullptr) return extUtilFail(version, zrpki::kErrMemory, "creating name");
  memset(copy, 0, static_cast<size_t>(length) + 1);
  memcpy(copy, mvopenssl_ASN1_STRING_get0_data(found), static_cast<size_t>(length));
  *text = copy;
  return length;
}

int zrpki_check_dns_name(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  bool labelStart = true;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (isLetter(c)) {
      labelStart = false;
    } else if (labelStart) {
      return -1;
    } else if (c == '.') {
      labelStart = true;
    } else if (!((c >= '0' && c <= '9') || c == '-')) {
      return -1;
    }
  }
  return 0;
}

int zrpki_check_email(const char* text) {
  const char* at = text == nullptr ? nullptr : strchr(text, '@');
  if (at == nullptr) return -1;
  return zrpki_check_dns_name(at + 1);
}

}  // extern "C"
