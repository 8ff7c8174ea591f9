// Distinguished names: LDAP DN texts to and from DER names, the attribute
// parser with an explicit input form and encoding, the escaping of one
// value, and the name objects (Zrpki_DN, Zrpki_DNComponent) with their text
// forms.
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/crypto/der.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModCert;

// The version the DER steps run with (they have no caller's version).
constexpr int kInnerVersion = -1;

int dnFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

// A new text of `length` bytes (library memory), or null with an entry.
char* copyText(int version, const char* bytes, size_t length, const char* message) {
  auto* text = static_cast<char*>(zrpki_mem_alloc(version, length + 1));
  if (text == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrMemory, message);
    return nullptr;
  }
  memcpy(text, bytes, length);
  text[length] = '\0';
  return text;
}

using ValueDecoder = int (*)(int version, const char** cursor, int length, char** text,
                             int* printable);

// The value decoder for an input form (bits 4 to 7) and an encoding (bits 8
// to 11); null for a combination that has none.
ValueDecoder decoderFor(int flags) {
  const int form = flags & 0xF0;
  const int encoding = flags & 0xF00;
  if (encoding == (ZRPKI_DN_ENC_8BIT | ZRPKI_DN_ENC_UTF8)) {
    return form >= ZRPKI_DN_STR_RFC2253 && form <= ZRPKI_DN_STR_UTF8 ? zrpki_dn_value_raw : nullptr;
  }
  const bool eight = encoding == ZRPKI_DN_ENC_8BIT;
  if (!eight && encoding != ZRPKI_DN_ENC_UTF8) return nullptr;
  switch (form) {
    case ZRPKI_DN_STR_RFC2253:
      return eight ? zrpki_dn_value_utf8_hex_codes : zrpki_dn_value_raw;
    case ZRPKI_DN_STR_8BIT:
      return eight ? zrpki_dn_value_raw : zrpki_dn_value_latin1;
    case ZRPKI_DN_STR_UTF8:
      return eight ? zrpki_dn_value_utf8_codes : zrpki_dn_value_raw;
    default:
      return nullptr;
  }
}

// Decoding step of the DER functions: the DER name's RFC 2253 text.
void* nameTextFromDer(void**, const unsigned char** in, long length) {
  X509_NAME* name = mvopenssl_d2i_X509_NAME(nullptr, in, length);
  if (name == nullptr) return nullptr;
  char* text = nullptr;
  zrpki_x509_name_to_rfc2253(kInnerVersion, &text, name);
  mvopenssl_X509_NAME_free(name);
  return text;
}

// Encoding step of the DER functions: the DER of the name an LDAP text
// makes (0 when it does not parse).
int nameDerFromText(const void* text, unsigned char** out) {
  X509_NAME* name = nullptr;
  if (zrpki_cert_str_to_name(kInnerVersion, static_cast<const char*>(text), &name) != 0) return 0;
  const int length = mvopenssl_i2d_X509_NAME(name, out);
  mvopenssl_X509_NAME_free(name);
  return length;
}

d2i_of_void* nameTextDecoder() { return reinterpret_cast<d2i_of_void*>(nameTextFromDer); }
i2d_of_void* nameDerEncoder() { return reinterpret_cast<i2d_of_void*>(nameDerFromText); }

bool validForm(int format) {
  const int form = format & 0xF0;
  return form == ZRPKI_DN_STR_RFC2253 || form == ZRPKI_DN_STR_8BIT || form == ZRPKI_DN_STR_UTF8;
}

int checkComponent(int version, const Zrpki_DNComponent* component) {
  if (component == nullptr)
    return dnFail(version, zrpki::kErrParameter, "NULL DN Component structure");
  if (component->entry == nullptr)
    return dnFail(version, zrpki::kErrParameter, "NULL DN name entry");
  return 0;
}

// The attribute's short name, or null with an entry.
const char* shortName(int version, const X509_NAME_ENTRY* entry) {
  const char* name =
      mvopenssl_OBJ_nid2sn(mvopenssl_OBJ_obj2nid(mvopenssl_X509_NAME_ENTRY_get_object(entry)));
  if (name == nullptr) dnFail(version, zrpki::kErrUnderlying, "Unknown type");
  return name;
}

// The value as OpenSSL's name printer writes it for the form.
int printedValue(int version, const X509_NAME_ENTRY* entry, int form, std::string& value) {
  X509_NAME* name = mvopenssl_X509_NAME_new();
  if (name == nullptr) return dnFail(version, zrpki::kErrMemory, "Allocating x509 name");
  int result = -1;
  char* text = nullptr;
  const unsigned long flags = form == ZRPKI_DN_STR_8BIT   ? 0x110001UL
                              : form == ZRPKI_DN_STR_UTF8 ? 0x110011UL
                                                          : zrpki::kRfc2253Flags;
  if (mvopenssl_X509_NAME_add_entry(name, entry, 0, 0) != 1) {
    dnFail(version, zrpki::kErrUnderlying, "Adding entry to name");
  } else if (zrpki_x509_name_to_str(version, name, flags, &text) >= 0) {
    const char* equals = strchr(text, '=');
    value = equals == nullptr ? std::string() : std::string(equals + 1);
    result = 0;
  }
  zrpki_mem_free(version, text);
  mvopenssl_X509_NAME_free(name);
  return result;
}

// The value of a component in a form, without the printer's escapes
// except in the RFC 2253 form.
int plainValue(int version, const X509_NAME_ENTRY* entry, int form, std::string& value) {
  const ASN1_STRING* data = mvopenssl_X509_NAME_ENTRY_get_data(entry);
  const int type = mvopenssl_ASN1_STRING_type(data);
  const auto* bytes = reinterpret_cast<const char*>(mvopenssl_ASN1_STRING_get0_data(data));
  const int length = std::max(mvopenssl_ASN1_STRING_length(data), 0);
  // A plain copy: the bytes up to the first zero byte.
  const std::string plain = bytes == nullptr
                                ? std::string()
                                : std::string(bytes, strnlen(bytes, static_cast<size_t>(length)));
  if ((form == ZRPKI_DN_STR_8BIT && type == V_ASN1_T61STRING) ||
      (form == ZRPKI_DN_STR_UTF8 && type == V_ASN1_UTF8STRING) || type == V_ASN1_PRINTABLESTRING ||
      type == V_ASN1_IA5STRING) {
    value = plain;
    return 0;
  }
  if (form == ZRPKI_DN_STR_8BIT) {
    if (type != V_ASN1_UTF8STRING) {
      value = plain;
      return 0;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    const int size = static_cast<int>(plain.size());
    value.clear();
    for (int at = 0; at < size;) {
      unsigned char out[8];
      int used = 0;
      const int made = zrpki_dn_utf8_to_codepoint(version, in + at, size - at, &used, out);
      if (made <= 0 || used <= 0) return -1;
      value.append(reinterpret_cast<const char*>(out), static_cast<size_t>(made));
      at += used;
    }
    return 0;
  }
  if (form == ZRPKI_DN_STR_UTF8) {
    unsigned char* utf8 = nullptr;
    const int made = mvopenssl_ASN1_STRING_to_UTF8(&utf8, data);
    if (made < 0) return dnFail(version, zrpki::kErrUnderlying, "converting value to UTF-8");
    value.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(made));
    mvopenssl_CRYPTO_free(utf8, __FILE_NAME__, __LINE__);
    return 0;
  }
  char* escaped = nullptr;
  const int made = zrpkiex_ldapdn_ava_val_to_2253(
      version, plain.c_str(), type == V_ASN1_UTF8STRING ? ZRPKI_DN_STR_UTF8 : ZRPKI_DN_STR_8BIT,
      &escaped);
  if (made < 0) return -1;
  value.assign(escaped, static_cast<size_t>(made));
  zrpki_mem_free(version, escaped);
  return 0;
}

int componentValue(int version, const Zrpki_DNComponent* component, int format,
                   std::string& value) {
  if (checkComponent(version, component) != 0) return -1;
  const int form = format & 0xF0;
  if (!validForm(format)) return dnFail(version, zrpki::kErrParameter, "Unrecognized format flag");
  return (format & ZRPKI_DN_STR_ESCAPED) != 0 ? printedValue(version, component->entry, form, value)
                                              : plainValue(version, component->entry, form, value);
}

// Hands out `value` when `out` is given; its length, or -1.
int handOut(int version, const std::string& value, char** out, const char* message) {
  if (out != nullptr) {
    *out = copyText(version, value.data(), value.size(), message);
    if (*out == nullptr) return -1;
  }
  return static_cast<int>(value.size());
}

}  // namespace

extern "C" {

int zrpki_cert_name_to_str(int version, const X509_NAME* name, char** text) {
  return zrpki_x509_name_to_rfc2253(version, text, name);
}

int zrpki_cert_str_to_name(int version, const char* text, X509_NAME** name) {
  return zrpki_ldapdn_str_to_x509_name(version, text, name);
}

int zrpki_ldapdn_parse_attribute(int version, const char** cursor, int remaining, int flags,
                                 char** type, char** value, int* value_length, int* printable) {
  *type = nullptr;
  *value = nullptr;
  *value_length = 0;
  *printable = 0;
  const char* at = *cursor;
  if (at == nullptr || remaining <= 0) return 2;
  const char* const end = at + strnlen(at, static_cast<size_t>(remaining));
  auto skipBlanks = [&] {
    while (at < end && zrpki_is_space(version, *at)) ++at;
  };
  skipBlanks();
  if (at == end) {
    *cursor = at;
    return 2;
  }
  const char* const name = at;
  while (at < end && *at != '=' && !zrpki_is_space(version, *at)) ++at;
  const char* const nameEnd = at;
  skipBlanks();
  if (at == end || *at != '=') {
    ZRPKI_PUSH(version, kModCert, zrpki::kDnSyntax,
               "ldapv3 DN missing '=' character after attribute type");
    return -1;
  }
  ++at;
  skipBlanks();
  const ValueDecoder decode = decoderFor(flags);
  if (decode == nullptr) return dnFail(version, zrpki::kErrParameter, "incorrect flags");
  char* typeText =
      copyText(version, name, static_cast<size_t>(nameEnd - name), "allocating type name");
  if (typeText == nullptr) return -1;
  char* valueText = nullptr;
  int valuePrintable = 0;
  const int length = decode(version, &at, static_cast<int>(end - at), &valueText, &valuePrintable);
  if (length < 0) {
    zrpki_mem_free(version, typeText);
    return -1;
  }
  skipBlanks();
  int result = 2;
  if (at < end) {
    if (*at == '+') {
      result = 1;
    } else if (*at == ',' || *at == ';') {
      result = 0;
    } else {
      zrpki_mem_free(version, typeText);
      zrpki_mem_free(version, valueText);
      ZRPKI_PUSH(version, kModCert, zrpki::kDnSyntax,
                 "ldapv3 DN unexpected character after attribute value");
      return -1;
    }
    ++at;
    skipBlanks();
  }
  *cursor = at;
  *type = typeText;
  *value = valueText;
  *value_length = length;
  *printable = valuePrintable;
  return result;
}

int zrpki_ldapdn_to_x509_name_enc(int version, const char* text, int flags, X509_NAME** name) {
  *name = nullptr;
  char* copy = text == nullptr ? nullptr : zrpki_mem_strdup(version, text);
  if (copy == nullptr) return dnFail(version, zrpki::kErrMemory, "copying ldapv3 DN");
  if ((flags & (ZRPKI_DN_ENC_8BIT | ZRPKI_DN_ENC_UTF8)) == 0) {
    zrpki_mem_free(version, copy);
    return dnFail(version, zrpki::kErrParameter,
                  "must specify either ZRPKI_DN_ENC_8BIT or ZRPKI_DN_ENC_UTF8");
  }
  const int otherType = (flags & ZRPKI_DN_ENC_8BIT) != 0 ? V_ASN1_T61STRING : V_ASN1_UTF8STRING;
  X509_NAME* result = mvopenssl_X509_NAME_new();
  if (result == nullptr) {
    zrpki_mem_free(version, copy);
    return dnFail(version, zrpki::kErrMemory, "allocating new X509 name");
  }
  zrpki::RdnList rdns;
  const char* cursor = copy;
  int previous = 0;
  bool ok = true;
  for (;;) {
    char* type = nullptr;
    char* value = nullptr;
    int length = 0;
    int printable = 0;
    const int parsed =
        zrpki_ldapdn_parse_attribute(version, &cursor, static_cast<int>(strlen(cursor)), flags,
                                     &type, &value, &length, &printable);
    if (parsed < 0) {
      ok = false;
      break;
    }
    if (type != nullptr) {
      ASN1_OBJECT* object = zrpki::attributeType(type);
      X509_NAME_ENTRY* entry = nullptr;
      bool added = false;
      if (object == nullptr) {
        ZRPKI_PUSH(version, kModCert, zrpki::kDnSyntax, "unknown ldapv3 DN type");
      } else if ((entry = mvopenssl_X509_NAME_ENTRY_new()) == nullptr) {
        dnFail(version, zrpki::kErrMemory, "allocating new X509 name component");
      } else if (mvopenssl_X509_NAME_ENTRY_set_object(entry, object) != 1) {
        ZRPKI_PUSH(version, kModCert, zrpki::kDnSyntax, "setting ldapv3 DN type");
      } else {
        const int stringType = mvopenssl_OBJ_obj2nid(object) == NID_pkcs9_emailAddress
                                   ? V_ASN1_IA5STRING
                                   : (printable != 0 ? V_ASN1_PRINTABLESTRING : otherType);
        if (mvopenssl_X509_NAME_ENTRY_set_data(
                entry, stringType, reinterpret_cast<const unsigned char*>(value), length) == 1) {
          rdns.add(entry, previous == 1);
          entry = nullptr;
          added = true;
        } else {
          ZRPKI_PUSH(version, kModCert, zrpki::kDnSyntax, "setting ldapv3 DN data");
        }
      }
      ok = added;
      mvopenssl_X509_NAME_ENTRY_free(entry);
      mvopenssl_ASN1_OBJECT_free(object);
    }
    zrpki_mem_free(version, type);
    zrpki_mem_free(version, value);
    if (!ok || parsed == 2) break;
    previous = parsed;
  }
  if (ok && !rdns.addTo(result)) {
    ZRPKI_PUSH(version, kModCert, zrpki::kDnSyntax, "adding ldapv3 DN component");
    ok = false;
  }
  zrpki_mem_free(version, copy);
  if (!ok) {
    mvopenssl_X509_NAME_free(result);
    return -1;
  }
  *name = result;
  return 0;
}

int zrpkiex_der_buf_to_ldapdn(int version, const unsigned char* der, int length, char** text) {
  zrpki::Trace trace("zrpkiex_der_buf_to_ldapdn", kModCert, version, der, length, text);
  void* result = nullptr;
  if (zrpki_der_buf_to_asn1(version, nameTextDecoder(), der, length, &result) != 0) {
    return trace.ret(-1);
  }
  *text = static_cast<char*>(result);
  return trace.ret(0);
}

int zrpkiex_der_file_to_ldapdn(int version, const char* path, char** text) {
  zrpki::Trace trace("zrpkiex_der_file_to_ldapdn", kModCert, version, zrpki::Path{path}, text);
  void* result = nullptr;
  if (zrpki_der_file_to_asn1(version, nameTextDecoder(), path, &result) != 0) {
    return trace.ret(-1);
  }
  *text = static_cast<char*>(result);
  return trace.ret(0);
}

int zrpkiex_ldapdn_der_size(int version, const char* dn) {
  zrpki::Trace trace("zrpkiex_ldapdn_der_size", kModCert, version, zrpki::Text{dn});
  return trace.ret(zrpki_asn1_der_size(version, nameDerEncoder(), dn));
}

int zrpkiex_ldapdn_to_der_buf(int version, const char* dn, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_ldapdn_to_der_buf", kModCert, version, zrpki::Text{dn}, buffer);
  const int length = zrpki_asn1_to_der_buf(version, nameDerEncoder(), dn, buffer);
  return trace.ret(length > 0 ? length : -1);
}

int zrpkiex_ldapdn_to_der_file(int version, const char* dn, const char* path) {
  zrpki::Trace trace("zrpkiex_ldapdn_to_der_file", kModCert, version, zrpki::Text{dn},
                     zrpki::Path{path});
  const int length = zrpki_asn1_to_der_file(version, nameDerEncoder(), dn, path);
  return trace.ret(length > 0 ? length : -1);
}

int zrpkiex_ldapdn_ava_val_to_2253(int version, const char* value, int form, char** text) {
  zrpki::Trace trace("zrpkiex_ldapdn_ava_val_to_2253", kModCert, version, zrpki::Text{value}, form,
                     text);
  if (value == nullptr) return trace.ret(dnFail(version, zrpki::kErrParameter, "null ava value"));
  if (text == nullptr)
    return trace.ret(dnFail(version, zrpki::kErrParameter, "null output string"));
  const int kind = form & 0xF0;
  if (!validForm(kind)) {
    return trace.ret(dnFail(version, zrpki::kErrParameter, "invalid flags"));
  }
  const char* bytes = value;
  int length = static_cast<int>(strlen(value));
  char* unescaped = nullptr;
  if (kind == ZRPKI_DN_STR_RFC2253) {
    const std::string prefixed = std::string("CN=") + value;
    char* buffer =
        copyText(version, prefixed.data(), prefixed.size(), "allocating temporary string");
    if (buffer == nullptr) return trace.ret(-1);
    const char* cursor = buffer;
    char* type = nullptr;
    int printable = 0;
    const int parsed = zrpki_ldapdn_parse_attribute(
        version, &cursor, static_cast<int>(prefixed.size()),
        ZRPKI_DN_STR_RFC2253 | ZRPKI_DN_ENC_UTF8, &type, &unescaped, &length, &printable);
    zrpki_mem_free(version, buffer);
    zrpki_mem_free(version, type);
    if (parsed < 0) return trace.ret(-1);
    bytes = unescaped;
  }
  X509_NAME* name = mvopenssl_X509_NAME_new();
  int result = -1;
  char* printed = nullptr;
  if (name == nullptr) {
    dnFail(version, zrpki::kErrMemory, "allocating new X509 name component");
  } else if (mvopenssl_X509_NAME_add_entry_by_NID(
                 name, NID_commonName,
                 kind == ZRPKI_DN_STR_8BIT ? V_ASN1_T61STRING : V_ASN1_UTF8STRING,
                 reinterpret_cast<const unsigned char*>(bytes), length, 0, 0) != 1) {
    ZRPKI_PUSH(version, kModCert, zrpki::kDnSyntax, "setting ldapv3 DN data");
  } else {
    const int printedLength = zrpki_x509_name_to_rfc2253(version, &printed, name);
    if (printedLength >= 3) {
      *text = copyText(version, printed + 3, static_cast<size_t>(printedLength - 3),
                       "copying ava value");
      if (*text != nullptr) result = printedLength - 3;
    }
  }
  zrpki_mem_free(version, printed);
  zrpki_mem_free(version, unescaped);
  mvopenssl_X509_NAME_free(name);
  return trace.ret(result);
}

int zrpki_dn_from_x509_name(int version, const X509_NAME* name, Zrpki_DN** dn) {
  *dn = nullptr;
  const int count = std::max(mvopenssl_X509_NAME_entry_count(name), 0);
  auto* made = static_cast<Zrpki_DN*>(zrpki_mem_alloc(version, sizeof(Zrpki_DN)));
  if (made == nullptr) return dnFail(version, zrpki::kErrMemory, "Allocating Zrpki_DN structure");
  made->count = count;
  made->components = static_cast<Zrpki_DNComponent**>(zrpki_mem_alloc(
      version, sizeof(Zrpki_DNComponent*) * static_cast<size_t>(std::max(count, 1))));
  if (made->components == nullptr) {
    zrpki_mem_free(version, made);
    return dnFail(version, zrpki::kErrMemory, "Allocating DN Components");
  }
  std::fill_n(made->components, std::max(count, 1), nullptr);
  int largest = 0;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = mvopenssl_X509_NAME_get_entry(name, i);
    const char* problem = nullptr;
    int code = zrpki::kErrMemory;
    auto* component = static_cast<Zrpki_DNComponent*>(
        entry == nullptr ? nullptr : zrpki_mem_alloc(version, sizeof(Zrpki_DNComponent)));
    if (entry == nullptr) {
      problem = "Invalid X509 name";
      code = zrpki::kErrUnderlying;
    } else if (component == nullptr) {
      problem = "Allocating DN component";
    } else {
      made->components[count - 1 - i] = component;
      component->set = mvopenssl_X509_NAME_ENTRY_set(entry);
      component->entry = mvopenssl_X509_NAME_ENTRY_dup(entry);
      if (component->entry == nullptr) problem = "Allocating name entry";
      largest = std::max(largest, component->set);
    }
    if (problem != nullptr) {
      dnFail(version, code, problem);
      zrpkiex_dn_release(version, made);
      return -1;
    }
  }
  for (int i = 0; i < count; ++i) made->components[i]->set = largest - made->components[i]->set;
  *dn = made;
  return 0;
}

int zrpki_dn_format(int version, Zrpki_DN* dn, int format, char** text) {
  if (dn->count < 1) {
    return dnFail(version, zrpki::kErrParameter, "DN has invalid number of components");
  }
  std::string whole;
  for (int i = 0; i < dn->count; ++i) {
    const Zrpki_DNComponent* component = dn->components[i];
    if (component == nullptr) return dnFail(version, zrpki::kErrUnderlying, "NULL component");
    std::string value;
    if (checkComponent(version, component) != 0) return -1;
    const char* type = shortName(version, component->entry);
    if (type == nullptr || componentValue(version, component, format, value) != 0) return -1;
    if (i > 0) whole += component->set == dn->components[i - 1]->set ? "+" : ",";
    whole += type;
    whole += '=';
    whole += value;
  }
  return handOut(version, whole, text, "Allocating dn string");
}

int zrpkiex_dn_num_components(int version, Zrpki_DN* dn) {
  zrpki::Trace trace("zrpkiex_dn_num_components", kModCert, version, dn);
  if (dn == nullptr) return trace.ret(dnFail(version, zrpki::kErrParameter, "NULL DN structure"));
  return trace.ret(static_cast<int>(dn->count));
}

int zrpkiex_dn_get_component(int version, Zrpki_DN* dn, int index, Zrpki_DNComponent** component) {
  zrpki::Trace trace("zrpkiex_dn_get_component", kModCert, version, dn, index, component);
  if (dn == nullptr || component == nullptr) {
    return trace.ret(dnFail(version, zrpki::kErrParameter, "NULL DN structure"));
  }
  if (index < 0 || index >= dn->count) {
    return trace.ret(dnFail(version, zrpki::kErrParameter, "index out of bounds"));
  }
  const Zrpki_DNComponent* stored = dn->components[index];
  if (stored == nullptr) return trace.ret(dnFail(version, zrpki::kErrUnderlying, "NULL component"));
  auto* copy = static_cast<Zrpki_DNComponent*>(zrpki_mem_alloc(version, sizeof(Zrpki_DNComponent)));
  if (copy == nullptr) {
    return trace.ret(dnFail(version, zrpki::kErrMemory, "Allocating Zrpki_DNComponent"));
  }
  copy->set = stored->set;
  copy->entry = nullptr;
  if (stored->entry != nullptr) {
    copy->entry = mvopenssl_X509_NAME_ENTRY_dup(stored->entry);
    if (copy->entry == nullptr) {
      zrpki_mem_free(version, copy);
      return trace.ret(dnFail(version, zrpki::kErrMemory, "Allocating DN name entry"));
    }
  }
  *component = copy;
  return trace.ret(0);
}

void zrpkiex_dn_release(int version, Zrpki_DN* dn) {
  zrpki::Trace trace("zrpkiex_dn_release", kModCert, version, dn);
  if (dn != nullptr) {
    for (int i = 0; dn->components != nullptr && i < dn->count; ++i) {
      if (dn->components[i] != nullptr) zrpkiex_dncomp_release(version, dn->components[i]);
    }
    zrpki_mem_free(version, dn->components);
    zrpki_mem_free(version, dn);
  }
  trace.retVoid();
}

int zrpkiex_dn_to_str(int version, Zrpki_DN* dn, int format, char** text) {
  zrpki::Trace trace("zrpkiex_dn_to_str", kModCert, version, dn, format, text);
  if (dn == nullptr) return trace.ret(dnFail(version, zrpki::kErrParameter, "NULL DN"));
  if (!validForm(format))
    return trace.ret(dnFail(version, zrpki::kErrParameter, "Invalid format flag"));
  return trace.ret(zrpki_dn_format(version, dn, format, text));
}

int zrpkiex_dncomp_get_type(int version, Zrpki_DNComponent* component, char** type) {
  zrpki::Trace trace("zrpkiex_dncomp_get_type", kModCert, version, component, type);
  if (checkComponent(version, component) != 0) return trace.ret(-1);
  const char* name = shortName(version, component->entry);
  if (name == nullptr) return trace.ret(-1);
  return trace.ret(handOut(version, name, type, "Copying type"));
}

int zrpkiex_dncomp_get_value(int version, Zrpki_DNComponent* component, int format, char** value) {
  zrpki::Trace trace("zrpkiex_dncomp_get_value", kModCert, version, component, format, value);
  std::string text;
  if (componentValue(version, component, format, text) != 0) return trace.ret(-1);
  return trace.ret(handOut(version, text, value, "Allocating name entry data"));
}

int zrpkiex_dncomp_get_setnum(int version, Zrpki_DNComponent* component, int* set) {
  zrpki::Trace trace("zrpkiex_dncomp_get_setnum", kModCert, version, component, set);
  if (checkComponent(version, component) != 0) return trace.ret(-1);
  if (set == nullptr) return trace.ret(dnFail(version, zrpki::kErrParameter, "NULL set pointer"));
  *set = component->set;
  return trace.ret(0);
}

void zrpkiex_dncomp_release(int version, Zrpki_DNComponent* component) {
  zrpki::Trace trace("zrpkiex_dncomp_release", kModCert, version, component);
  if (component != nullptr) {
    mvopenssl_X509_NAME_ENTRY_free(component->entry);
    zrpki_mem_free(version, component);
  }
  trace.retVoid();
}

}  // extern "C"
