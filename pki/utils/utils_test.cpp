// The utilities: ASN.1 times and hex, the UTF-8 helpers, the value decoder
// and the in-place LDAP DN value parser.
#include "pki/utils/utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pki/cert/cert_test_util.h"

namespace {

using certtest::newestMessage;
using certtest::takeText;
using cryptotest::fromHex;
using cryptotest::kVersion;
using cryptotest::toHex;

std::string hexBytes(const std::string& hex) {
  const auto bytes = fromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

std::string upperHex(const unsigned char* bytes, int length) {
  std::string hex = toHex(bytes, static_cast<size_t>(length));
  for (char& c : hex) c = static_cast<char>(toupper(c));
  return hex;
}

TEST(UtilsTime, FromAsn1) {
  cryptotest::CryptoModule module;
  struct Case {
    const char* text;
    bool utc;
    int32_t seconds;  // expected; 0 with `fails`
    int32_t usec;
    bool fails;
  };
  const Case cases[] = {
      {"700101000000Z", true, 0, 0, false},
      {"491231235959Z", true, INT32_MAX, 999999, false},  // 2049: the largest time
      {"500101000000Z", true, -631152000, 0, false},      // 1950
      {"20380119031407Z", false, INT32_MAX, 0, false},
      {"20600101000000Z", false, INT32_MAX, 999999, false},  // never 1901
      {"19000101000000Z", false, INT32_MIN, -999999, false},
      {"20200102030405Z", false, 1577934245, 0, false},
      {"2020", false, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASN1_TIME* time = ASN1_STRING_type_new(c.utc ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME);
    ASN1_STRING_set(time, c.text, static_cast<int>(strlen(c.text)));
    Zrpki_Time out{5, 5};
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(zrpki_time_from_asn1(kVersion, time, &out), c.fails ? -1 : 0);
    EXPECT_EQ(out.sec, c.seconds);
    EXPECT_EQ(out.usec, c.usec);
    if (c.fails) {
      EXPECT_EQ(newestMessage(), "converting time value");
    }
    ASN1_TIME_free(time);
  }
}

TEST(UtilsTime, ToUtcTime) {
  cryptotest::CryptoModule module;
  ASN1_TIME* time = nullptr;
  ASSERT_EQ(zrpki_time_to_asn1_utctime(kVersion, &time, Zrpki_Time{0, 0}), 0);
  EXPECT_EQ(ASN1_STRING_type(time), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time))),
            "700101000000Z");
  ASN1_TIME* same = time;
  ASSERT_EQ(zrpki_time_to_asn1_utctime(kVersion, &time, Zrpki_Time{INT32_MAX, 0}), 0);
  EXPECT_EQ(time, same);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time))),
            "380119031407Z");
  ASN1_TIME_free(time);
}

TEST(UtilsHex, StringsAndIntegers) {
  cryptotest::CryptoModule module;
  struct Case {
    const char* bytes;
    const char* text;
    int result;
  };
  for (const Case& c : {Case{"0AFF", "0AFF", 4}, Case{"", "00", 2}, Case{"00", "00", 2},
                        Case{"0123456789ABCDEF", "0123456789ABCDEF", 16}}) {
    ASN1_STRING* string = ASN1_STRING_new();
    const std::string bytes = hexBytes(c.bytes);
    ASN1_STRING_set(string, bytes.data(), static_cast<int>(bytes.size()));
    char* text = nullptr;
    EXPECT_EQ(zrpki_asn1_string_to_hex(kVersion, string, &text), c.result) << c.bytes;
    EXPECT_EQ(takeText(text), c.text);
    ASN1_STRING_free(string);
  }
  ASN1_INTEGER* integer = nullptr;
  ASSERT_EQ(zrpki_hex_to_asn1_integer(kVersion, &integer, "00FF"), 0);
  EXPECT_EQ(ASN1_INTEGER_get(integer), 255);
  ASN1_INTEGER* same = integer;
  ASSERT_EQ(zrpki_hex_to_asn1_integer(kVersion, &integer, "7fffffff"), 0);
  EXPECT_EQ(integer, same);
  EXPECT_EQ(ASN1_INTEGER_get(integer), 0x7fffffff);
  ASN1_INTEGER_free(integer);
  integer = nullptr;
  EXPECT_EQ(zrpki_hex_to_asn1_integer(kVersion, &integer, "zz"), -1);
  EXPECT_EQ(integer, nullptr);
}

TEST(UtilsDn, IsSpace) {
  for (int c = 0; c < 512; ++c) {
    const int low = c & 0xFF;
    EXPECT_EQ(zrpki_is_space(kVersion, c), (low >= 9 && low <= 13) || low == ' ' ? 1 : 0) << c;
  }
}

// One character converter on hex input: the output and consumed count, or
// the failure's message.
struct ConvertCase {
  Zrpki_DnConvert convert;
  const char* in;
  const char* out;  // hex, or the failure's message
  int consumed;
};

TEST(UtilsDn, CharacterConverters) {
  cryptotest::CryptoModule module;
  const ConvertCase cases[] = {
      {zrpki_dn_utf8_to_codepoint, "41", "41", 1},
      {zrpki_dn_utf8_to_codepoint, "C3A9", "E9", 2},
      {zrpki_dn_utf8_to_codepoint, "E282AC", "AC20", 3},
      {zrpki_dn_utf8_to_codepoint, "F09F9880", "00F601", 4},
      {zrpki_dn_utf8_to_codepoint, "E282", "incorrectly encoded UTF-8 string", 0},
      {zrpki_dn_utf8_to_codepoint, "80", "decoding UTF-8 string", 0},
      {zrpki_dn_utf8_to_codepoint, "C341", "decoding UTF-8 string", 0},
      {zrpki_dn_latin1_to_utf8, "E9", "C3A9", 1},
      {zrpki_dn_latin1_to_utf8, "41", "41", 1},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string in = hexBytes(c.in);
    unsigned char out[8];
    int consumed = 0;
    zrpkiex_error_clear(kVersion);
    const int made = c.convert(kVersion, reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size()), &consumed, out);
    if (c.consumed == 0) {
      EXPECT_LT(made, 1);
      EXPECT_EQ(newestMessage(), c.out);
    } else {
      ASSERT_GT(made, 0);
      EXPECT_EQ(upperHex(out, made), c.out);
      EXPECT_EQ(consumed, c.consumed);
    }
  }
}

TEST(UtilsDn, HexEscapeRuns) {
  cryptotest::CryptoModule module;
  struct Case {
    Zrpki_DnConvert convert;
    std::string in;
    const char* out;  // hex; "" when the escape is not taken
    int consumed;
  };
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "\\4" + std::string(1, "0123456789AB"[i]);
  const Case cases[] = {
      {nullptr, "\\41\\42", "4142", 6},
      {nullptr, "\\41\\,", "41", 3},
      {nullptr, "\\41x\\42", "41", 3},
      {nullptr, "\\4g", "", 0},
      {nullptr, "\\4", "", 0},
      {nullptr, twelve, "404142434445464748494A4B", 36},  // longer than 8
      {zrpki_dn_utf8_to_codepoint, "\\C3\\A9", "E9", 6},
      {zrpki_dn_utf8_to_codepoint, "\\c3\\a9\\E2\\82\\AC\\41", "E9AC2041", 18},
      {zrpki_dn_utf8_to_codepoint, "\\C3", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<unsigned char> out(c.in.size() + 1);
    int consumed = 0;
    const int made =
        zrpki_dn_hex_escape(kVersion, reinterpret_cast<const unsigned char*>(c.in.data()),
                            static_cast<int>(c.in.size()), c.convert, &consumed, out.data());
    if (c.consumed == 0) {
      EXPECT_LT(made, 1);
    } else {
      ASSERT_GT(made, 0);
      EXPECT_EQ(upperHex(out.data(), made), c.out);
      EXPECT_EQ(consumed, c.consumed);
    }
  }
}

using Decoder = int (*)(int, const char**, int, char**, int*);

TEST(UtilsDn, ValueDecoder) {
  cryptotest::CryptoModule module;
  struct Case {
    Decoder decode;
    std::string in;
    std::string out;  // the value, or the failure's message
    int printable;    // -1: the decoding fails
    size_t rest;      // characters left after the cursor
  };
  const Decoder raw = zrpki_dn_value_raw;
  const Case cases[] = {
      {raw, "\" a, b \"", " a, b ", 1, 0},
      {raw, "\" a, b \" ,O=x", " a, b ", 1, 5},
      {raw, "a  ", "a", 1, 0},
      {raw, "  a b  ,x", "a b", 1, 2},
      {raw, "a,b", "a", 1, 2},
      {raw, "a;b", "a", 1, 2},
      {raw, "a+b", "a", 1, 2},
      {raw, "\\41", "A", 1, 0},
      {raw, "\\41\\42\\43\\44\\45\\46\\47\\48\\49\\4A", "ABCDEFGHIJ", 1, 0},
      {raw, "\\C3\\A9", "\xC3\xA9", 0, 0},
      {raw, "\\,\\+\\;\\<\\>\\\\\\\"", ",+;<>\\\"", 0, 0},
      {raw, "\\#a", "#a", 0, 0},
      {raw, "a\\#", "escape char escaping non-special character", -1, 0},
      {raw, "\"a<b\"", "a<b", 0, 0},
      {raw, "\"a", "a", 1, 0},
      {raw, "a_b", "a_b", 0, 0},
      {raw, "\"Az09 '()+,-./:=?\"", "Az09 '()+,-./:=?", 1, 0},
      {raw, "#04024142", "this form of attribute value is not supported yet", -1, 0},
      {raw, "a<b", "ldap DN value contains unescaped special characters", -1, 0},
      {raw, "a>b", "ldap DN value contains unescaped special characters", -1, 0},
      {raw, "a\"b", "ldap DN value has embedded quote that is not escaped", -1, 0},
      {raw, "a\\", "ldap DN has trailing escape character", -1, 0},
      {raw, "\\q", "escape char escaping non-special character", -1, 0},
      {zrpki_dn_value_latin1, "\xE9t\xE9", "\xC3\xA9t\xC3\xA9", 0, 0},
      {zrpki_dn_value_latin1, "\\41", "escape char escaping non-special character", -1, 0},
      {zrpki_dn_value_utf8_codes, "\xC3\xA9t\xC3\xA9", "\xE9t\xE9", 0, 0},
      {zrpki_dn_value_utf8_codes, "\\C3\\A9", "escape char escaping non-special character", -1, 0},
      {zrpki_dn_value_utf8_codes, "\xC3", "incorrectly encoded UTF-8 string", -1, 0},
      {zrpki_dn_value_utf8_hex_codes, "\\C3\\A9", "\xE9", 0, 0},
      {zrpki_dn_value_utf8_hex_codes, "x\\C3\\A9\\E2\\82\\ACy", "x\xE9\xAC\x20y", 0, 0},
      {zrpki_dn_value_utf8_hex_codes, "\\C3", "escape char escaping non-special character", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const char* cursor = c.in.c_str();
    char* text = nullptr;
    int printable = -5;
    zrpkiex_error_clear(kVersion);
    const int length =
        c.decode(kVersion, &cursor, static_cast<int>(c.in.size()), &text, &printable);
    if (c.printable < 0) {
      EXPECT_EQ(length, -1);
      EXPECT_EQ(newestMessage(), c.out);
      EXPECT_EQ(text, nullptr);
      continue;
    }
    EXPECT_EQ(length, static_cast<int>(c.out.size()));
    EXPECT_EQ(takeText(text), c.out);
    EXPECT_EQ(printable, c.printable);
    EXPECT_EQ(c.in.size() - static_cast<size_t>(cursor - c.in.c_str()), c.rest);
  }
  const char* none = nullptr;
  char* text = nullptr;
  int printable = 0;
  EXPECT_EQ(zrpki_dn_value_raw(kVersion, &none, 3, &text, &printable), -1);
  EXPECT_EQ(newestMessage(), "null input string");
}

// The in-place parser, pair by pair: each pair as "type=value" followed by
// its result, or the failure's message.
TEST(UtilsDn, LdapPairs) {
  cryptotest::CryptoModule module;
  struct Case {
    const char* text;
    std::vector<std::string> pairs;
  };
  const Case cases[] = {
      {"CN=Jane Doe, O=Acme", {"CN=Jane Doe 0", "O=Acme 0", "end"}},
      {"cn=a+sn=b", {"cn=a 1", "sn=b 0", "end"}},
      {"CN = \" a, b \" , O = b ", {"CN= a, b  0", "O=b 0", "end"}},
      {"CN=a  ;O=b>C=c", {"CN=a 0", "O=b 0", "C=c 0", "end"}},
      {"CN=a\\,b", {"CN=a,b 0", "end"}},
      {"CN=\\41", {"CN=41 0", "end"}},
      {"CN=a<b", {"CN=a<b 0", "end"}},
      {"CN=\"a\\\"b\"", {"CN=a\"b 0", "end"}},
      {"CN=", {"CN= 0", "end"}},
      {"CN=\"a\"b", {"ldap DN value contains characters after end-quote"}},
      {"CN=\"a\"\\,", {"ldap DN value contains characters after end-quote"}},
      {"CN=a\"b", {"ldap DN value has embedded quote that is not escaped"}},
      {"CN=a\\", {"ldap DN has trailing escape character"}},
      {"CN=\"a\"\"", {"ldap DN value has too many quotes"}},
      {"CN=\"a", {"-1"}},
      {"O=x,CN", {"O=x 0", "ldapv3 DN missing '=' character after attribute type"}},
      {"   ", {"end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string copy = c.text;
    char* cursor = copy.data();
    std::vector<std::string> seen;
    for (;;) {
      char* type = nullptr;
      char* value = nullptr;
      int length = -1;
      zrpkiex_error_clear(kVersion);
      const int result = zrpki_ldapdn_next_pair(kVersion, &cursor, &type, &value, &length);
      if (result == 2) {
        seen.push_back("end");
        break;
      }
      if (result < 0) {
        seen.push_back(zrpkitest::errorEntries().empty() ? "-1" : newestMessage());
        EXPECT_EQ(value, nullptr);
        break;
      }
      ASSERT_EQ(length, static_cast<int>(strlen(value)));
      seen.push_back(std::string(type) + "=" + value + " " + std::to_string(result));
    }
    EXPECT_EQ(seen, c.pairs);
  }
}

}  // namespace
