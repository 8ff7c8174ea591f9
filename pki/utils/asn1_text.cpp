// ASN.1 times, hex texts and printable names.
#include <cstdio>
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/time_values.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModUtils;

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

namespace zrpki {

char* hexText(int version, const unsigned char* bytes, int length) {
  auto* text = static_cast<char*>(zrpki_mem_alloc(version, 2 * static_cast<size_t>(length) + 1));
  if (text == nullptr) return nullptr;
  for (int i = 0; i < length; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  text[2 * length] = '\0';
  return text;
}

}  // namespace zrpki

extern "C" {

int zrpki_time_from_asn1(int version, const ASN1_TIME* time, Zrpki_Time* out) {
  const unsigned char* data = mvopenssl_ASN1_STRING_get0_data(time);
  const int length = mvopenssl_ASN1_STRING_length(time);
  const auto* text = reinterpret_cast<const char*>(data);
  Zrpki_Time* parsed = nullptr;
  if (data != nullptr && length >= 0) {
    parsed = mvopenssl_ASN1_STRING_type(time) == V_ASN1_UTCTIME
                 ? zrpki_utctime_to_time(text, static_cast<size_t>(length), out)
                 : zrpki_gentime_to_time(text, static_cast<size_t>(length), out);
  }
  if (parsed != nullptr) return 0;
  ZRPKI_PUSH(version, kModUtils, zrpki::kErrUnderlying, "converting time value");
  out->sec = 0;
  out->usec = 0;
  return -1;
}

int zrpki_time_to_asn1_utctime(int, ASN1_TIME** time, Zrpki_Time value) {
  const bool made = *time == nullptr;
  if (made) *time = mvopenssl_ASN1_STRING_type_new(V_ASN1_UTCTIME);
  struct tm broken {};
  char text[32];
  bool ok = *time != nullptr && zrpki_gmtime(value.sec, &broken) != nullptr;
  if (ok) {
    snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", (broken.tm_year + 1900) % 100,
             broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec);
    ok = mvopenssl_ASN1_STRING_set(*time, text, static_cast<int>(strlen(text))) == 1;
  }
  if (ok) return 0;
  if (made) mvopenssl_ASN1_STRING_free(*time);
  *time = nullptr;
  return -1;
}

int zrpki_asn1_string_to_hex(int version, const ASN1_STRING* string, char** text) {
  static const unsigned char kZero = 0;
  const int length = mvopenssl_ASN1_STRING_length(string);
  const unsigned char* data = mvopenssl_ASN1_STRING_get0_data(string);
  const bool empty = length <= 0 || data == nullptr;
  *text = zrpki::hexText(version, empty ? &kZero : data, empty ? 1 : length);
  if (*text == nullptr) return -1;
  return empty ? 2 : 2 * length;
}

int zrpki_asn1_integer_to_hex(int version, const ASN1_INTEGER* integer, char** text) {
  char* digits = nullptr;
  const int length = zrpki_asn1_string_to_hex(version, integer, &digits);
  if (length < 0 || integer == nullptr ||
      mvopenssl_ASN1_STRING_type(integer) != V_ASN1_NEG_INTEGER) {
    *text = digits;
    return length;
  }
  *text = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(length) + 2));
  if (*text != nullptr) {
    (*text)[0] = '-';
    memcpy(*text + 1, digits, static_cast<size_t>(length) + 1);
  }
  zrpki_mem_free(version, digits);
  return *text != nullptr ? length + 1 : -1;
}

int zrpki_hex_to_asn1_integer(int, ASN1_INTEGER** integer, const char* text) {
  const bool made = *integer == nullptr;
  BIGNUM* number = nullptr;
  bool ok = text != nullptr && mvopenssl_BN_hex2bn(&number, text) > 0;
  if (ok) {
    ASN1_INTEGER* result = mvopenssl_BN_to_ASN1_INTEGER(number, *integer);
    ok = result != nullptr;
    if (ok) *integer = result;
  }
  mvopenssl_BN_free(number);
  if (ok) return 0;
  if (made) mvopenssl_ASN1_INTEGER_free(*integer);
  *integer = nullptr;
  return -1;
}

int zrpki_x509_name_to_str(int version, const X509_NAME* name, unsigned long flags, char** text) {
  *text = nullptr;
  BIO* bio = mvopenssl_BIO_new(mvopenssl_BIO_s_mem());
  if (bio == nullptr) {
    ZRPKI_PUSH(version, kModUtils, zrpki::kErrUnderlying, "creating memory based output stream");
    return -1;
  }
  int result = -1;
  char* data = nullptr;
  if (mvopenssl_X509_NAME_print_ex(bio, name, 0, flags) < 0) {
    ZRPKI_PUSH(version, kModUtils, zrpki::kErrUnderlying, "converting X509_NAME to string");
  } else if (mvopenssl_BIO_write(bio, "", 1) != 1 ||
             mvopenssl_BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data) <= 0 || data == nullptr) {
    ZRPKI_PUSH(version, kModUtils, zrpki::kErrUnderlying, "NULL terminating string\n");
  } else {
    const size_t length = strlen(data);
    *text = static_cast<char*>(zrpki_mem_alloc(version, length + 1));
    if (*text != nullptr) {
      memcpy(*text, data, length + 1);
      result = static_cast<int>(length);
    }
  }
  mvopenssl_BIO_free(bio);
  return result;
}

int zrpki_x509_name_to_rfc2253(int version, char** text, const X509_NAME* name) {
  return zrpki_x509_name_to_str(version, name, zrpki::kRfc2253Flags, text);
}

}  // extern "C"
