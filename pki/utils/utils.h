// The utilities ("zrpki_utils") that the certificate, CRL, PKCS#11 and
// certificate-creation code share: ASN.1 times and hex texts, names as
// printable text, the decoder of one attribute value of a DN string and the
// LDAP DN parser.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "mvpki_types.h"

extern "C" {

// ASN.1 times: a UTCTime (type 23) or GeneralizedTime into a Zrpki_Time
// (saturated at its ends): 0, or -1 with "converting time value" and zero.
int zrpki_time_from_asn1(int version, const ASN1_TIME* time, Zrpki_Time* out);
// The seconds as UTCTime text into `*time` (a new UTCTime when null): 0, or
// -1 with a string this call made freed and `*time` null.
int zrpki_time_to_asn1_utctime(int version, ASN1_TIME** time, Zrpki_Time value);

// Upper-case hex of the string's bytes ("00" for none) in a new text: the
// number of hex digits, or -1 with a null text.
int zrpki_asn1_string_to_hex(int version, const ASN1_STRING* string, char** text);
// An INTEGER as upper-case hex of its content bytes ("00" for none), with a
// leading '-' when it is negative, so that the text reads back as the same
// number: the length of the text, or -1 with a null text.
int zrpki_asn1_integer_to_hex(int version, const ASN1_INTEGER* integer, char** text);
// The hex text into `*integer` (a new one when null): 0, or -1.
int zrpki_hex_to_asn1_integer(int version, ASN1_INTEGER** integer, const char* text);

// The name printed by X509_NAME_print_ex with `flags` into a new text: its
// length, or -1 with a null text.
int zrpki_x509_name_to_str(int version, const X509_NAME* name, unsigned long flags, char** text);
// The RFC 2253 text the certificate identity rests on (flags 0x1110117).
int zrpki_x509_name_to_rfc2253(int version, char** text, const X509_NAME* name);

// 1 for the characters 9 to 13 and space (the low byte counts), else 0.
int zrpki_is_space(int version, int character);

// A character converter: one character of `in` (at most `remaining` bytes)
// into at most 8 bytes of `out`; the count written (and `*consumed`), or a
// value below 1 on failure.
typedef int (*Zrpki_DnConvert)(int version, const unsigned char* in, int remaining, int* consumed,
                               unsigned char* out);
// An escape handler, at a backslash: writes into `out` (at least
// `remaining` bytes) and sets `*consumed`; the count written, 0 or less when
// it does not take the escape.
typedef int (*Zrpki_DnEscape)(int version, const unsigned char* in, int remaining,
                              Zrpki_DnConvert convert, int* consumed, unsigned char* out);

int zrpki_dn_latin1_to_utf8(int version, const unsigned char* in, int remaining, int* consumed,
                            unsigned char* out);
// One UTF-8 character as its code point, least significant byte first, in
// as few bytes as it needs.
int zrpki_dn_utf8_to_codepoint(int version, const unsigned char* in, int remaining, int* consumed,
                               unsigned char* out);
// A run of backslash hex pairs (any length), the collected bytes put
// through `convert` character by character when given.
int zrpki_dn_hex_escape(int version, const unsigned char* in, int remaining,
                        Zrpki_DnConvert convert, int* consumed, unsigned char* out);

// Decodes one attribute value of `length` bytes at `*cursor` into a new
// text; `*cursor` moves past the value (past its closing quote, onto an
// unquoted separator, or to the end). The text's length, or -1.
int zrpki_dn_value_decode(int version, const char** cursor, int length, Zrpki_DnConvert convert,
                          Zrpki_DnEscape escape, Zrpki_DnConvert escape_convert, char** text,
                          int* printable);
// The decoder's configurations.
int zrpki_dn_value_latin1(int version, const char** cursor, int length, char** text,
                          int* printable);
int zrpki_dn_value_utf8_codes(int version, const char** cursor, int length, char** text,
                              int* printable);
int zrpki_dn_value_utf8_hex_codes(int version, const char** cursor, int length, char** text,
                                  int* printable);
int zrpki_dn_value_raw(int version, const char** cursor, int length, char** text, int* printable);

// The LDAP DN parser works in place on a writable text. One value at
// `*cursor` (just after "="): 1 when '+' ended it, 0 for ',', ';', '>' or the
// end, -1 on a syntax error (`*cursor` null, `*length` 0). `*value` is the
// value, NUL-terminated; `*cursor` is after its separator.
int zrpki_ldapdn_parse_value(int version, char** cursor, char** value, int* length);
// The next type and value: 2 with null outs at the end, else as
// zrpki_ldapdn_parse_value.
int zrpki_ldapdn_next_pair(int version, char** cursor, char** type, char** value, int* length);
// A new name from the whole text (RDNs in DER order, the reverse of the
// text's): 0, or -1 with null.
int zrpki_ldapdn_parse(int version, char* text, X509_NAME** name);
// zrpki_ldapdn_parse on a copy of `text`.
int zrpki_ldapdn_str_to_x509_name(int version, const char* text, X509_NAME** name);

}  // extern "C"

namespace zrpki {

// The code of a malformed DN string (module 19, LDAP DN parsing).
inline constexpr int32_t kDnSyntax = 0x130001;
// The RFC 2253 printer flags without dumping DER.
inline constexpr unsigned long kRfc2253Flags = 0x1110117UL;

// Upper-case hex of `length` bytes into a new text (library memory); null
// when memory runs out.
char* hexText(int version, const unsigned char* bytes, int length);

// The object of an attribute type text: a short name, a long name or a
// dotted OID (OBJ_txt2obj), else the short name written in upper case, as
// attribute type names are case-insensitive ("cn", "ou"). Null when unknown.
ASN1_OBJECT* attributeType(const char* text);

// Name entries in the order of a DN text (most specific RDN first), given to
// an X509_NAME in DER order: the RDNs reversed, the attributes of one RDN in
// the text's order. The list owns the entries until it goes.
class RdnList {
 public:
  RdnList() = default;
  RdnList(const RdnList&) = delete;
  RdnList& operator=(const RdnList&) = delete;
  ~RdnList();
  // Takes the entry; `joined` puts it into the RDN of the previous entry.
  void add(X509_NAME_ENTRY* entry, bool joined);
  // Copies every entry into `name` (X509_NAME_add_entry); false when one
  // cannot be added.
  bool addTo(X509_NAME* name) const;

 private:
  std::vector<std::vector<X509_NAME_ENTRY*>> rdns_;
};

}  // namespace zrpki
