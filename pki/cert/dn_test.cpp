// Distinguished names: LDAP DN texts against names made by `openssl req`,
// the builder with explicit encodings, the escaping of one value, and name
// objects with their text forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pki/cert/cert_test_util.h"
#include "pki/utils/utils.h"
#include "tests/support/temp_dir.h"

namespace {

using certtest::kVersion;
using certtest::newestMessage;
using certtest::takeText;
using cryptotest::hexOf;
using cryptotest::toHex;

X509_NAME* nameOf(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size()));
  EXPECT_NE(name, nullptr);
  return name;
}

// The DER of a name the LDAP DN parser makes, through the exported
// conversion (which parses the text anew for the size and the bytes).
std::string ldapDer(const std::string& text) {
  const int size = zrpkiex_ldapdn_der_size(kVersion, text.c_str());
  unsigned char* der = nullptr;
  const int length = zrpkiex_ldapdn_to_der_buf(kVersion, text.c_str(), &der);
  EXPECT_EQ(size, length);
  if (length < 0) {
    EXPECT_EQ(der, nullptr);
    return "";
  }
  return cryptotest::takeBuffer(der, length);
}

std::string textOfDer(const std::string& der) {
  char* text = nullptr;
  EXPECT_EQ(zrpkiex_der_buf_to_ldapdn(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                                      static_cast<int>(der.size()), &text),
            0);
  return takeText(text);
}

TEST(LdapDn, ParsesAsOpensslReqBuilds) {
  cryptotest::CryptoModule module;
  certtest::Openssl openssl;
  struct Case {
    const char* ldap;
    const char* subj;  // openssl's form, most general RDN first
  };
  const Case cases[] = {
      {"CN=Jane Doe, O=Acme", "/O=Acme/CN=Jane Doe"},
      {"cn=a+sn=b", "/CN=a+SN=b"},
      {"CN=a+UID=x,O=b", "/O=b/CN=a+UID=x"},
      {"CN=a+OU=b+L=c,O=d+C=DE,ST=e", "/ST=e/O=d+C=DE/CN=a+OU=b+L=c"},
      {"CN=\" a, b \",O=x", "/O=x/CN= a, b "},
      {"CN=a  ,  O=b  ", "/O=b/CN=a"},
      {"CN=a b", "/CN=a b"},
      {"CN=a\\,b;O=c\\+d", "/O=c\\+d/CN=a,b"},
      {"CN=\\41", "/CN=41"},
      {"CN=\\#x", "/CN=#x"},
      {"CN=\"a\\\"b\"", "/CN=a\"b"},
      {"CN=a<b>O=c", "/O=c/CN=a<b"},
      {"CN=J\xC3\xBCrgen,O=\xC3\x84pfel & S\xC3\xB6hne,C=DE",
       "/C=DE/O=\xC3\x84pfel & S\xC3\xB6hne/CN=J\xC3\xBCrgen"},
      {"CN=\xE6\x97\xA5\xE6\x9C\xAC", "/CN=\xE6\x97\xA5\xE6\x9C\xAC"},
      {"2.5.4.3=x,organizationName=y", "/O=y/CN=x"},
      {"emailAddress=a@b.c,CN=x", "/CN=x/emailAddress=a@b.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ldap);
    const std::string expected = openssl.subjectDer(c.subj);
    const std::string der = ldapDer(c.ldap);
    EXPECT_EQ(hexOf(der), hexOf(expected));
    EXPECT_EQ(textOfDer(der), openssl.subjectText(c.subj));
  }
  // A type OpenSSL does not know by name (which `openssl req` skips), as
  // Python's cryptography encodes it.
  EXPECT_EQ(hexOf(ldapDer("1.2.3.4.5=odd,CN=x")),
            cryptotest::runPython("from cryptography import x509\n"
                                  "print(x509.Name.from_rfc4514_string('1.2.3.4.5=odd,CN=x')"
                                  ".public_bytes().hex(), end='')"));
  // No RDN at all: the empty name.
  EXPECT_EQ(hexOf(ldapDer("")), "3000");
}

TEST(LdapDn, Refusals) {
  cryptotest::CryptoModule module;
  struct Case {
    const char* ldap;
    const char* message;  // the newest entry; "" when the parser pushes none
  };
  const Case cases[] = {
      {"CN=\"a\"b", "ldap DN value contains characters after end-quote"},
      {"CN=a\"b", "ldap DN value has embedded quote that is not escaped"},
      {"CN=a\\", "ldap DN has trailing escape character"},
      {"CN=\"a\"\"", "ldap DN value has too many quotes"},
      {"CN", "ldapv3 DN missing '=' character after attribute type"},
      {"CN=\"a", ""},
      {"foo=bar", ""},  // a type OpenSSL does not know
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ldap);
    zrpkiex_error_clear(kVersion);
    X509_NAME* name = reinterpret_cast<X509_NAME*>(1);
    EXPECT_EQ(zrpki_ldapdn_str_to_x509_name(kVersion, c.ldap, &name), -1);
    EXPECT_EQ(name, nullptr);
    if (*c.message != '\0') {
      EXPECT_EQ(newestMessage(), c.message);
      EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kDnSyntax);
    } else {
      EXPECT_TRUE(zrpkitest::errorEntries().empty());
    }
    EXPECT_EQ(zrpkiex_ldapdn_der_size(kVersion, c.ldap), -1);
  }
}

TEST(LdapDn, DerFiles) {
  cryptotest::CryptoModule module;
  jxtest::TempDir dir;
  const std::string path = dir.file("name.der");
  const int written = zrpkiex_ldapdn_to_der_file(kVersion, "CN=x,O=y,C=DE", path.c_str());
  const std::string der = jxtest::readFile(path);
  EXPECT_EQ(written, static_cast<int>(der.size()));
  EXPECT_EQ(der, ldapDer("CN=x,O=y,C=DE"));
  char* text = nullptr;
  ASSERT_EQ(zrpkiex_der_file_to_ldapdn(kVersion, path.c_str(), &text), 0);
  EXPECT_EQ(takeText(text), "CN=x,O=y,C=DE");
  text = nullptr;
  EXPECT_EQ(zrpkiex_der_buf_to_ldapdn(kVersion, reinterpret_cast<const unsigned char*>("\x30\x05"),
                                      2, &text),
            -1);
  EXPECT_EQ(newestMessage(), "reading DER data buffer");
  EXPECT_EQ(zrpkiex_der_file_to_ldapdn(kVersion, dir.file("none").c_str(), &text), -1);
}

TEST(LdapDn, BuilderEncodings) {
  cryptotest::CryptoModule module;
  certtest::Openssl openssl;
  const char* utf8Mask = "MASK:0x2002";  // PrintableString, else UTF8String
  const char* t61Mask = "MASK:0x0006";   // PrintableString, else T61String
  struct Case {
    const char* ldap;
    int flags;
    const char* subj;
    const char* mask;
  };
  const Case cases[] = {
      {"CN=a+OU=b,O=c", 0x210, "/O=c/CN=a+OU=b", utf8Mask},
      {"CN = a , O = b", 0x210, "/O=b/CN=a", utf8Mask},
      {"CN=Jane Doe", 0x110, "/CN=Jane Doe", t61Mask},
      {"CN=a_b", 0x210, "/CN=a_b", utf8Mask},
      {"CN=a_b", 0x110, "/CN=a_b", t61Mask},
      {"CN=\\C3\\A9", 0x110, "/CN=\xC3\xA9", t61Mask},
      {"CN=\\C3\\A9", 0x210, "/CN=\xC3\xA9", utf8Mask},
      {"CN=\xC3\xA9", 0x130, "/CN=\xC3\xA9", t61Mask},
      {"CN=\xC3\xA9", 0x230, "/CN=\xC3\xA9", utf8Mask},
      {"CN=\xE9", 0x220, "/CN=\xC3\xA9", utf8Mask},
      {"emailAddress=x_y@z.org,C=DE", 0x210, "/C=DE/emailAddress=x_y@z.org", utf8Mask},
      {"CN=\"a, b\";O=x", 0x210, "/O=x/CN=a, b", utf8Mask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ldap) + " " + std::to_string(c.flags));
    X509_NAME* name = nullptr;
    ASSERT_EQ(zrpki_ldapdn_to_x509_name_enc(kVersion, c.ldap, c.flags, &name), 0);
    EXPECT_EQ(hexOf(certtest::nameDer(name)), hexOf(openssl.subjectDer(c.subj, c.mask)));
    X509_NAME_free(name);
  }
  // With both encodings the decoded bytes stay and go into a T61String.
  X509_NAME* both = nullptr;
  ASSERT_EQ(zrpki_ldapdn_to_x509_name_enc(kVersion, "CN=\\C3\\A9", 0x310, &both), 0);
  EXPECT_EQ(hexOf(certtest::nameDer(both)), "300d310b300906035504031402c3a9");
  X509_NAME_free(both);
  // DER order O=c, then CN=a and OU=b in one RDN.
  X509_NAME* name = nullptr;
  ASSERT_EQ(zrpki_ldapdn_to_x509_name_enc(kVersion, "CN=a+OU=b,O=c", 0x210, &name), 0);
  ASSERT_EQ(X509_NAME_entry_count(name), 3);
  std::vector<std::string> entries;
  for (int i = 0; i < 3; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    entries.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) +
                      std::to_string(X509_NAME_ENTRY_set(entry)));
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"O0", "CN1", "OU1"}));
  X509_NAME_free(name);
}

TEST(LdapDn, BuilderRefusals) {
  cryptotest::CryptoModule module;
  struct Case {
    const char* ldap;
    int flags;
    const char* message;
  };
  const Case cases[] = {
      {"CN=a", 0x010, "must specify either ZRPKI_DN_ENC_8BIT or ZRPKI_DN_ENC_UTF8"},
      {"CN=a", 0x240, "incorrect flags"},
      {"foo=bar", 0x210, "unknown ldapv3 DN type"},
      {"CN=\"a\" b", 0x210, "ldapv3 DN unexpected character after attribute value"},
      {"CN", 0x210, "ldapv3 DN missing '=' character after attribute type"},
      {"CN=#0101", 0x210, "this form of attribute value is not supported yet"},
      {"CN=\\C3", 0x110, "escape char escaping non-special character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ldap);
    zrpkiex_error_clear(kVersion);
    X509_NAME* name = reinterpret_cast<X509_NAME*>(1);
    EXPECT_EQ(zrpki_ldapdn_to_x509_name_enc(kVersion, c.ldap, c.flags, &name), -1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(newestMessage(), c.message);
  }
}

TEST(LdapDn, EscapesOneValue) {
  cryptotest::CryptoModule module;
  struct Case {
    const char* value;
    int form;
    const char* escaped;  // or the failure's message
    bool fails;
  };
  const Case cases[] = {
      {"a,b", 0x30, "a\\,b", false},           {"a\\,b", 0x10, "a\\,b", false},
      {"\xC3\xA9", 0x30, "\\C3\\A9", false},   {"\\C3\\A9", 0x10, "\\C3\\A9", false},
      {"\xE9", 0x20, "\\C3\\A9", false},       {" a ", 0x30, "\\ a\\ ", false},
      {"#x+y", 0x30, "\\#x\\+y", false},       {"a", 0x40, "invalid flags", true},
      {nullptr, 0x30, "null ava value", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(null)" : c.value);
    char* text = nullptr;
    const int length = zrpkiex_ldapdn_ava_val_to_2253(kVersion, c.value, c.form, &text);
    if (c.fails) {
      EXPECT_EQ(length, -1);
      EXPECT_EQ(newestMessage(), c.escaped);
    } else {
      EXPECT_EQ(length, static_cast<int>(strlen(c.escaped)));
      EXPECT_EQ(takeText(text), c.escaped);
    }
  }
}

// The components of a name object as "type=value/set" in one form.
std::vector<std::string> componentsOf(Zrpki_DN* dn, int format) {
  std::vector<std::string> out;
  const int count = zrpkiex_dn_num_components(kVersion, dn);
  for (int i = 0; i < count; ++i) {
    Zrpki_DNComponent* component = nullptr;
    EXPECT_EQ(zrpkiex_dn_get_component(kVersion, dn, i, &component), 0);
    char* type = nullptr;
    char* value = nullptr;
    int set = -1;
    const int typeLength = zrpkiex_dncomp_get_type(kVersion, component, &type);
    const int valueLength = zrpkiex_dncomp_get_value(kVersion, component, format, &value);
    EXPECT_EQ(typeLength, zrpkiex_dncomp_get_type(kVersion, component, nullptr));
    EXPECT_EQ(valueLength, zrpkiex_dncomp_get_value(kVersion, component, format, nullptr));
    EXPECT_EQ(zrpkiex_dncomp_get_setnum(kVersion, component, &set), 0);
    const std::string valueText = valueLength < 0 ? "" : std::string(value, valueLength);
    out.push_back(takeText(type) + "=" + valueText + "/" + std::to_string(set));
    zrpki_mem_free(kVersion, value);
    zrpkiex_dncomp_release(kVersion, component);
  }
  return out;
}

Zrpki_DN* dnOf(const std::string& der) {
  X509_NAME* name = nameOf(der);
  Zrpki_DN* dn = nullptr;
  EXPECT_EQ(zrpki_dn_from_x509_name(kVersion, name, &dn), 0);
  X509_NAME_free(name);
  return dn;
}

std::string dnText(Zrpki_DN* dn, int format) {
  char* text = nullptr;
  const int length = zrpkiex_dn_to_str(kVersion, dn, format, &text);
  if (length < 0) return "(failed)";
  EXPECT_EQ(length, static_cast<int>(strlen(text)));
  return takeText(text);
}

TEST(DnObject, ComponentsAndSets) {
  cryptotest::CryptoModule module;
  certtest::Openssl openssl;
  Zrpki_DN* dn = dnOf(openssl.subjectDer("/C=DE/O=Acme/CN=x"));
  EXPECT_EQ(componentsOf(dn, 0x10), (std::vector<std::string>{"CN=x/0", "O=Acme/1", "C=DE/2"}));
  EXPECT_EQ(dnText(dn, 0x10), "CN=x,O=Acme,C=DE");
  // A component handed out outlives its name object.
  Zrpki_DNComponent* component = nullptr;
  ASSERT_EQ(zrpkiex_dn_get_component(kVersion, dn, 1, &component), 0);
  for (int index : {-1, 3}) {
    Zrpki_DNComponent* none = nullptr;
    EXPECT_EQ(zrpkiex_dn_get_component(kVersion, dn, index, &none), -1);
    EXPECT_EQ(newestMessage(), "index out of bounds");
  }
  zrpkiex_dn_release(kVersion, dn);
  char* value = nullptr;
  EXPECT_EQ(zrpkiex_dncomp_get_value(kVersion, component, 0x30, &value), 4);
  EXPECT_EQ(takeText(value), "Acme");
  EXPECT_EQ(zrpkiex_dncomp_get_value(kVersion, component, 0x40, &value), -1);
  EXPECT_EQ(newestMessage(), "Unrecognized format flag");
  zrpkiex_dncomp_release(kVersion, component);

  dn = dnOf(openssl.subjectDer("/O=c/CN=a+OU=b"));
  EXPECT_EQ(componentsOf(dn, 0x10), (std::vector<std::string>{"OU=b/0", "CN=a/0", "O=c/1"}));
  EXPECT_EQ(dnText(dn, 0x10), openssl.subjectText("/O=c/CN=a+OU=b"));
  EXPECT_EQ(dnText(dn, 0x40), "(failed)");
  EXPECT_EQ(newestMessage(), "Invalid format flag");
  zrpkiex_dn_release(kVersion, dn);

  // No component: no text.
  dn = dnOf(std::string("\x30\x00", 2));
  EXPECT_EQ(zrpkiex_dn_num_components(kVersion, dn), 0);
  EXPECT_EQ(dnText(dn, 0x10), "(failed)");
  EXPECT_EQ(newestMessage(), "DN has invalid number of components");
  zrpkiex_dn_release(kVersion, dn);
  EXPECT_EQ(zrpkiex_dn_num_components(kVersion, nullptr), -1);
  zrpkiex_dn_release(kVersion, nullptr);
  zrpkiex_dncomp_release(kVersion, nullptr);
}

TEST(DnObject, ValueForms) {
  cryptotest::CryptoModule module;
  certtest::Openssl openssl;
  struct Case {
    std::string der;
    int format;
    const char* text;  // hex of the whole name's text
  };
  X509_NAME* t61 = nullptr;
  ASSERT_EQ(zrpki_ldapdn_to_x509_name_enc(kVersion, "CN=\\C3\\A9", 0x110, &t61), 0);
  X509_NAME* printable = nullptr;
  ASSERT_EQ(zrpki_ldapdn_to_x509_name_enc(kVersion, "CN=a\\,b+OU=c", 0x210, &printable), 0);
  const std::string utf8 = openssl.subjectDer("/CN=\xC3\xA9");
  const std::string unknown = ldapDer("1.2.3.4.5=odd");
  auto hex = [](const char* text) { return hexOf(text); };
  const Case cases[] = {
      {utf8, 0x20, "CN=\xE9"},
      {utf8, 0x30, "CN=\xC3\xA9"},
      {utf8, 0x10, "CN=\\C3\\A9"},
      {utf8, 0x21, "CN=\xE9"},  // the printer's 8-bit form
      {utf8, 0x31, "CN=\xC3\xA9"},
      {utf8, 0x11, "CN=\\C3\\A9"},
      {certtest::nameDer(t61), 0x20, "CN=\xE9"},
      {certtest::nameDer(t61), 0x30, "CN=\xC3\xA9"},
      {certtest::nameDer(t61), 0x10, "CN=\\C3\\A9"},
      {certtest::nameDer(t61), 0x21, "CN=\xE9"},
      {certtest::nameDer(t61), 0x11, "CN=\\C3\\A9"},
      // DER sorts the RDN's shorter attribute first; text order is reversed.
      {certtest::nameDer(printable), 0x10, "CN=a,b+OU=c"},
      {certtest::nameDer(printable), 0x20, "CN=a,b+OU=c"},
      {certtest::nameDer(printable), 0x30, "CN=a,b+OU=c"},
      {certtest::nameDer(printable), 0x11, "CN=a\\,b+OU=c"},
      {unknown, 0x30, "UNDEF=odd"},
      {unknown, 0x11, "UNDEF=#6F6464"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hexOf(c.der) + " " + std::to_string(c.format));
    Zrpki_DN* dn = dnOf(c.der);
    EXPECT_EQ(hexOf(dnText(dn, c.format)), hex(c.text));
    zrpkiex_dn_release(kVersion, dn);
  }
  X509_NAME_free(t61);
  X509_NAME_free(printable);
}

}  // namespace
