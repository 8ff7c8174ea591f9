// The LDAP DN parser: RFC 2253 texts (most specific RDN first) into
// OpenSSL names, working in place on a writable copy of the text.
#include <cstring>
#include <string>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModUtils;

int failValue(int version, char** cursor, int* length, const char* message) {
  if (message != nullptr) ZRPKI_PUSH(version, kModUtils, zrpki::kDnSyntax, message);
  *cursor = nullptr;
  *length = 0;
  return -1;
}

bool isSeparator(char c) { return c == ',' || c == ';' || c == '>'; }

}  // namespace

namespace zrpki {

ASN1_OBJECT* attributeType(const char* text) {
  ASN1_OBJECT* object = mvopenssl_OBJ_txt2obj(text, 0);
  if (object != nullptr) return object;
  std::string upper = text;
  bool changed = false;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      changed = true;
    }
  }
  return changed ? mvopenssl_OBJ_txt2obj(upper.c_str(), 0) : nullptr;
}

RdnList::~RdnList() {
  for (auto& rdn : rdns_) {
    for (X509_NAME_ENTRY* entry : rdn) mvopenssl_X509_NAME_ENTRY_free(entry);
  }
}

void RdnList::add(X509_NAME_ENTRY* entry, bool joined) {
  if (!joined || rdns_.empty()) rdns_.emplace_back();
  rdns_.back().push_back(entry);
}

bool RdnList::addTo(X509_NAME* name) const {
  for (auto rdn = rdns_.rbegin(); rdn != rdns_.rend(); ++rdn) {
    int set = 0;  // a new RDN, then into the same one
    for (X509_NAME_ENTRY* entry : *rdn) {
      if (mvopenssl_X509_NAME_add_entry(name, entry, -1, set) != 1) return false;
      set = -1;
    }
  }
  return true;
}

}  // namespace zrpki

extern "C" {

int zrpki_ldapdn_parse_value(int version, char** cursor, char** value, int* length) {
  enum class State { kPlain, kQuoted, kClosed };
  char* at = *cursor;
  while (*at != '\0' && zrpki_is_space(version, *at)) ++at;
  char* const start = at;
  char* write = at;
  char* end = at;  // one past the last character of the value
  State state = State::kPlain;
  if (*at == '"') {
    state = State::kQuoted;
    ++at;
  }
  int result = 0;
  for (;;) {
    const char c = *at;
    if (c == '\0') {
      if (state == State::kQuoted) return failValue(version, cursor, length, nullptr);
      break;
    }
    if (state == State::kClosed) {
      if (zrpki_is_space(version, c)) {
        ++at;
        continue;
      }
      if (c == '"') {
        return failValue(version, cursor, length, "ldap DN value has too many quotes");
      }
      if (c == '+' || isSeparator(c)) {
        result = c == '+' ? 1 : 0;
        ++at;
        break;
      }
      return failValue(version, cursor, length,
                       "ldap DN value contains characters after end-quote");
    }
    if (c == '\\') {
      if (at[1] == '\0') {
        return failValue(version, cursor, length, "ldap DN has trailing escape character");
      }
      *write++ = at[1];
      end = write;
      at += 2;
      continue;
    }
    if (state == State::kQuoted) {
      if (c == '"') {
        state = State::kClosed;
      } else {
        *write++ = c;
        end = write;
      }
      ++at;
      continue;
    }
    if (c == '"') {
      return failValue(version, cursor, length,
                       "ldap DN value has embedded quote that is not escaped");
    }
    if (c == '+' || isSeparator(c)) {
      result = c == '+' ? 1 : 0;
      ++at;
      break;
    }
    *write++ = c;
    if (!zrpki_is_space(version, c)) end = write;
    ++at;
  }
  *end = '\0';
  *value = start;
  *length = static_cast<int>(end - start);
  *cursor = at;
  return result;
}

int zrpki_ldapdn_next_pair(int version, char** cursor, char** type, char** value, int* length) {
  *type = nullptr;
  *value = nullptr;
  *length = 0;
  char* at = *cursor;
  while (at != nullptr && *at != '\0' && zrpki_is_space(version, *at)) ++at;
  if (at == nullptr || *at == '\0') {
    if (at != nullptr) *cursor = at;
    return 2;
  }
  char* const name = at;
  while (*at != '\0' && *at != '=' && !zrpki_is_space(version, *at)) ++at;
  while (*at != '\0' && zrpki_is_space(version, *at)) *at++ = '\0';
  if (*at != '=') {
    ZRPKI_PUSH(version, kModUtils, zrpki::kDnSyntax,
               "ldapv3 DN missing '=' character after attribute type");
    *cursor = nullptr;
    return -1;
  }
  *at++ = '\0';
  *cursor = at;
  const int result = zrpki_ldapdn_parse_value(version, cursor, value, length);
  if (result < 0) {
    *value = nullptr;
    return -1;
  }
  *type = name;
  return result;
}

int zrpki_ldapdn_parse(int version, char* text, X509_NAME** name) {
  *name = nullptr;
  X509_NAME* result = mvopenssl_X509_NAME_new();
  if (result == nullptr) return -1;
  zrpki::RdnList rdns;
  char* cursor = text;
  bool joined = false;
  bool ok = true;
  for (;;) {
    char* type = nullptr;
    char* value = nullptr;
    int length = 0;
    const int pair = zrpki_ldapdn_next_pair(version, &cursor, &type, &value, &length);
    if (pair == 2) break;
    if (pair < 0) {
      ok = false;
      break;
    }
    ASN1_OBJECT* object = zrpki::attributeType(type);
    X509_NAME_ENTRY* entry = object == nullptr
                                 ? nullptr
                                 : mvopenssl_X509_NAME_ENTRY_create_by_OBJ(
                                       nullptr, object, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value), length);
    mvopenssl_ASN1_OBJECT_free(object);
    if (entry == nullptr) {
      ok = false;
      break;
    }
    rdns.add(entry, joined);
    joined = pair == 1;
  }
  if (ok && rdns.addTo(result)) {
    *name = result;
    return 0;
  }
  mvopenssl_X509_NAME_free(result);
  return -1;
}

int zrpki_ldapdn_str_to_x509_name(int version, const char* text, X509_NAME** name) {
  char* copy = zrpki_mem_strdup(version, text);
  if (copy == nullptr) {
    *name = nullptr;
    return -1;
  }
  const int result = zrpki_ldapdn_parse(version, copy, name);
  zrpki_mem_free(version, copy);
  return result;
}

}  // extern "C"
