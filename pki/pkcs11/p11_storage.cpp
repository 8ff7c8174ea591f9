// What the certificate, key and data stores share: the storage set every
// stored object's description owns, attribute templates, reading one
// attribute of an object, and the search, read and delete of result lists.
#include "pki/pkcs11/p11_storage.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crypto/key.h"
#include "pki/utils/utils.h"

using zrpki::kModPkcs11;

namespace zrpki {

CK_BBOOL kP11True = CK_TRUE;
CK_BBOOL kP11False = CK_FALSE;

namespace {

constexpr const char* kFlagWords[] = {"false", "true", "uninitialized"};

// Whether `value` equals `word` as the C run time's case-insensitive
// comparison of at most `length` characters finds it.
bool sameWord(const unsigned char* value, unsigned int length, const char* word) {
  for (unsigned int i = 0; i < length; ++i) {
    const int a = std::tolower(value[i]);
    const int b = std::tolower(static_cast<unsigned char>(word[i]));
    if (a != b) return false;
    if (a == 0) return true;
  }
  return true;
}

void pushIn(int version, const char* file, int line, int code, const char* format,
            const char* name = nullptr) {
  if (name == nullptr) {
    zrpkiex_error_push_msg(version, kModPkcs11, file, line, code, format);
  } else {
    pushFormatted(version, kModPkcs11, file, line, code, format, name);
  }
}

}  // namespace

bool p11SetBytes(int version, Zrpki_P11Bytes* field, const unsigned char* value, uint32_t length) {
  p11ClearBytes(version, field);
  if (length == 0 || value == nullptr) return length == 0;
  field->bytes = static_cast<unsigned char*>(zrpki_mem_alloc(version, length));
  if (field->bytes == nullptr) return false;
  std::memcpy(field->bytes, value, length);
  field->length = length;
  return true;
}

void p11ClearBytes(int version, Zrpki_P11Bytes* field) {
  zrpki_mem_free(version, field->bytes);
  field->bytes = nullptr;
  field->length = 0;
}

bool p11CopyOut(int version, const Zrpki_P11Bytes& field, unsigned char** value,
                unsigned int* length) {
  *value = nullptr;
  *length = 0;
  if (field.length == 0) return true;
  *value = static_cast<unsigned char*>(zrpki_mem_alloc(version, field.length));
  if (*value == nullptr) return false;
  std::memcpy(*value, field.bytes, field.length);
  *length = field.length;
  return true;
}

int p11ParseFlag(int version, const char* module, const unsigned char* value, unsigned int length,
                 unsigned char* flag) {
  // An empty value would compare equal to "true": refused, so that an unset
  // flag never turns into a true one.
  if (length == 0 || value == nullptr) {
    ZRPKI_PUSH(version, module, kErrParameter, "empty value passed for flag parameter");
    return -1;
  }
  // The first keyword that compares equal wins.
  static constexpr unsigned char kOrder[] = {1, 0, 2};
  for (const unsigned char candidate : kOrder) {
    if (sameWord(value, length, kFlagWords[candidate])) {
      *flag = candidate;
      return 0;
    }
  }
  return -1;
}

int p11FlagWord(int version, unsigned char flag, unsigned char** value, unsigned int* length) {
  if (flag > 2) return -1;
  const Zrpki_P11Bytes word{reinterpret_cast<unsigned char*>(const_cast<char*>(kFlagWords[flag])),
                            static_cast<uint32_t>(std::strlen(kFlagWords[flag]))};
  return p11CopyOut(version, word, value, length) ? 0 : -1;
}

void p11SetFlagFromByte(unsigned char* flag, unsigned char byte) { *flag = byte == 0 ? 0 : 1; }

int p11SetName(int version, const char* module, Zrpki_P11Bytes* text, Zrpki_P11Bytes* der,
               const unsigned char* value, unsigned int length) {
  if (value == nullptr) {
    p11ClearBytes(version, text);
    p11ClearBytes(version, der);
    return 0;
  }
  unsigned char* encoded = nullptr;
  int encodedLength = 0;
  if (length != 0) {
    // The text ends at its length or at an earlier NUL.
    const size_t textLength = strnlen(reinterpret_cast<const char*>(value), length);
    char* copy = static_cast<char*>(zrpki_mem_alloc(version, textLength + 1));
    if (copy == nullptr) return -1;
    std::memcpy(copy, value, textLength);
    copy[textLength] = '\0';
    X509_NAME* name = nullptr;
    const int parsed = zrpki_ldapdn_parse(version, copy, &name);
    zrpki_mem_free(version, copy);
    if (parsed != 0 || name == nullptr) {
      ZRPKI_PUSH(version, module, kErrUnderlying, "Invalid subject name");
      return -1;
    }
    encodedLength = mvopenssl_i2d_X509_NAME(name, nullptr);
    if (encodedLength > 0) {
      encoded = static_cast<unsigned char*>(zrpki_mem_alloc(version, encodedLength));
      unsigned char* cursor = encoded;
      if (encoded == nullptr || mvopenssl_i2d_X509_NAME(name, &cursor) != encodedLength) {
        encodedLength = 0;
      }
    }
    mvopenssl_X509_NAME_free(name);
    if (encodedLength <= 0) {
      zrpki_mem_free(version, encoded);
      ZRPKI_PUSH(version, module, kErrUnderlying, "Conversion to DER format failed");
      return -1;
    }
  }
  p11ClearBytes(version, der);
  der->bytes = encoded;
  der->length = static_cast<uint32_t>(encodedLength);
  if (!p11SetBytes(version, text, value, length)) {
    p11ClearBytes(version, der);
    return -1;
  }
  return 0;
}

int p11SetStorage(int version, Zrpki_PKCS11StorageObjectAttributes* soa, int param,
                  const unsigned char* value, unsigned int length) {
  if (zrpkiex_p11_storage_object_attributes_set_params(version, soa, param, value, length) == 0) {
    return 0;
  }
  ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "Failed to set SOA attribute");
  return -1;
}

int p11GetStorage(int version, Zrpki_PKCS11StorageObjectAttributes* soa, int param,
                  unsigned char** value, unsigned int* length) {
  if (zrpkiex_p11_storage_object_attributes_get_params(version, soa, param, value, length) == 0) {
    return 0;
  }
  ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "Failed to get SOA attribute");
  return -1;
}

bool p11InitStorage(int version, Zrpki_PKCS11StorageObjectAttributes** soa) {
  if (zrpkiex_p11_storage_object_attributes_init(version, soa) == 0) return true;
  ZRPKI_PUSH(version, kModPkcs11, kErrParameter,
             "Problem in initializing storage object attributes");
  return false;
}

bool p11ReleaseStorage(int version, Zrpki_PKCS11StorageObjectAttributes* soa) {
  if (zrpkiex_p11_storage_object_attributes_release(version, soa) == 0) return true;
  ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "Problem in releasing storage object attributes");
  return false;
}

bool p11ReadOrPush(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                   CK_ATTRIBUTE_TYPE type, int32_t code, const char* failed, unsigned char** value,
                   CK_ULONG* length) {
  const CK_RV rv = zrpki_p11_attr_read(version, session, handle, type, value, length);
  if (rv == CKR_OK) return true;
  pushFormatted(version, kModPkcs11, __FILE_NAME__, __LINE__, code, failed, zrpki_p11_rv_name(rv));
  return false;
}

bool p11ReadStorageFlags(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                         Zrpki_PKCS11StorageObjectAttributes* soa, int32_t code,
                         const char* failed) {
  const CK_ATTRIBUTE_TYPE types[] = {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE};
  unsigned char* flags[] = {&soa->token, &soa->isPrivate, &soa->modifiable};
  for (int position = 0; position < 3; ++position) {
    unsigned char* value = nullptr;
    CK_ULONG length = 0;
    const CK_RV rv =
        zrpki_p11_attr_read(version, session, handle, types[position], &value, &length);
    if (rv != CKR_OK) {
      pushFormatted(version, kModPkcs11, __FILE_NAME__, __LINE__, code, failed, position,
                    zrpki_p11_rv_name(rv));
      return false;
    }
    if (length == 0) return false;
    p11SetFlagFromByte(flags[position], value[0]);
    zrpki_mem_free(version, value);
  }
  return true;
}

bool p11SetNameFromDer(int version, Zrpki_P11Bytes* text, Zrpki_P11Bytes* der,
                       const unsigned char* value, CK_ULONG length, const char* undecodable) {
  if (length == 0) return p11SetName(version, kModPkcs11, text, der, nullptr, 0) == 0;
  const unsigned char* cursor = value;
  X509_NAME* name = mvopenssl_d2i_X509_NAME(nullptr, &cursor, static_cast<long>(length));
  if (name == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, undecodable);
    return false;
  }
  char* printed = nullptr;
  const int printedLength = zrpki_x509_name_to_rfc2253(version, &printed, name);
  mvopenssl_X509_NAME_free(name);
  const bool ok = printedLength >= 0 && p11SetName(version, kModPkcs11, text, der,
                                                   reinterpret_cast<const unsigned char*>(printed),
                                                   static_cast<unsigned int>(printedLength)) == 0;
  zrpki_mem_free(version, printed);
  return ok;
}

CK_RV p11AttrRead(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                  CK_ATTRIBUTE_TYPE type, unsigned char** value, CK_ULONG* length, bool lock) {
  if (session == nullptr || value == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  *value = nullptr;
  *length = 0;
  Zrpki_P11Lib* lib = session->token->slot->lib;
  const bool locking = lock && !lib->callbacksAccepted;
  if (locking && !p11Lock(version, &lib->callLock)) return CKR_CANT_LOCK;
  CK_ATTRIBUTE attribute = {type, nullptr, 0};
  CK_RV rv = lib->functions->C_GetAttributeValue(session->handle, handle, &attribute, 1);
  if (rv == CKR_OK && attribute.ulValueLen != 0) {
    // The library hands lengths out as 32-bit values.
    const CK_ULONG size = attribute.ulValueLen;
    auto* buffer =
        size <= INT32_MAX ? static_cast<unsigned char*>(zrpki_mem_alloc(version, size)) : nullptr;
    if (buffer == nullptr) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
                 "out of memory while getting PKCS#11 attribute");
      rv = CKR_HOST_MEMORY;
    } else {
      attribute.pValue = buffer;
      rv = lib->functions->C_GetAttributeValue(session->handle, handle, &attribute, 1);
      // The module reports what it wrote; never more than the buffer holds.
      if (rv == CKR_OK && attribute.ulValueLen <= size) {
        *value = buffer;
        *length = attribute.ulValueLen;
      } else {
        if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
        wipeAndFree(version, buffer, size);
      }
    }
  }
  if (locking) p11Unlock(version, &lib->callLock);
  return rv;
}

CK_RV p11ReadUlong(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                   CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
  unsigned char* bytes = nullptr;
  CK_ULONG length = 0;
  CK_RV rv = zrpki_p11_attr_read(version, session, handle, type, &bytes, &length);
  if (rv == CKR_OK && length != sizeof(CK_ULONG)) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  if (rv == CKR_OK) std::memcpy(value, bytes, sizeof(CK_ULONG));
  zrpki_mem_free(version, bytes);
  return rv;
}

bool p11CreateObject(int version, Zrpki_P11Session* session, CK_ATTRIBUTE* entries, CK_ULONG count,
                     CK_OBJECT_HANDLE* object, const char* file, int line) {
  Zrpki_P11Lib* lib = session->token->slot->lib;
  CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
  const bool ok = p11Call(
      version, lib, kCryptoFailed, "C_CreateObject() failed with: %s",
      [&](CK_FUNCTION_LIST* f) {
        return f->C_CreateObject(session->handle, entries, count, &made);
      },
      file, line);
  if (ok && object != nullptr) *object = made;
  return ok;
}

int p11Search(int version, Zrpki_P11Token* token, CK_ATTRIBUTE* entries, CK_ULONG count,
              Zrpki_P11SearchResults** results, int* wanted, P11Keep keep, void* context,
              const char* file) {
  if (results != nullptr) *results = nullptr;
  if (wanted != nullptr && *wanted < 0) {
    pushIn(version, file, __LINE__, kCryptoFailed, "No# of keys requested is less than 0");
    return -1;
  }
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, token);
  if (session == nullptr) {
    pushIn(version, file, __LINE__, kCryptoFailed, "failed to get PKCS#11 session");
    return -1;
  }
  Zrpki_P11Lib* lib = token->slot->lib;
  CK_FUNCTION_LIST* f = lib->functions;
  // The whole search, the filter's reads included, is one run of module
  // calls: a module without the locking callbacks sees no other call meanwhile.
  const bool locking = !lib->callbacksAccepted;
  if (locking && !p11Lock(version, &lib->callLock)) {
    zrpki_p11_session_release(version, session);
    return -1;
  }
  int result = -1;
  CK_OBJECT_HANDLE* found = nullptr;
  CK_ULONG total = 0;
  CK_RV rv = f->C_FindObjectsInit(session->handle, entries, count);
  if (rv != CKR_OK) {
    pushIn(version, file, __LINE__, kCryptoFailed, "C_FindObjectsInit() failed with: %s",
           zrpki_p11_rv_name(rv));
  } else {
    bool gathered = true;
    const int limit = wanted != nullptr ? *wanted : 0;
    if (limit > 0) {
      found = static_cast<CK_OBJECT_HANDLE*>(
          zrpki_mem_alloc(version, sizeof(CK_OBJECT_HANDLE) * static_cast<size_t>(limit)));
      gathered = found != nullptr;
      if (gathered) {
        rv = f->C_FindObjects(session->handle, found, static_cast<CK_ULONG>(limit), &total);
        if (rv != CKR_OK) {
          pushIn(version, file, __LINE__, kCryptoFailed, "C_FindObjects failed with: %s",
                 zrpki_p11_rv_name(rv));
          gathered = false;
        } else if (total > static_cast<CK_ULONG>(limit)) {
          total = static_cast<CK_ULONG>(limit);  // bounded by what was asked
        }
      }
    } else {
      CK_ULONG room = 0;
      while (gathered) {
        if (total == room) {
          room = room == 0 ? 16 : room * 2;
          auto* grown = static_cast<CK_OBJECT_HANDLE*>(
              zrpki_mem_realloc(version, found, sizeof(CK_OBJECT_HANDLE) * room));
          if (grown == nullptr) {
            gathered = false;
            break;
          }
          found = grown;
        }
        CK_ULONG one = 0;
        rv = f->C_FindObjects(session->handle, found + total, 1, &one);
        if (rv != CKR_OK) {
          pushIn(version, file, __LINE__, kCryptoFailed, "C_FindObjects() failed with: %s",
                 zrpki_p11_rv_name(rv));
          gathered = false;
        } else if (one == 0 || total >= INT_MAX) {
          break;
        } else {
          ++total;
        }
      }
    }
    if (gathered) {
      CK_ULONG kept = 0;
      for (CK_ULONG i = 0; i < total; ++i) {
        if (keep == nullptr || keep(version, session, found[i], context)) found[kept++] = found[i];
      }
      result = 0;
      if (results != nullptr) {
        auto* list = static_cast<Zrpki_P11SearchResults*>(
            zrpki_mem_alloc(version, sizeof(Zrpki_P11SearchResults)));
        CK_OBJECT_HANDLE* handles = nullptr;
        if (list != nullptr && kept > 0) {
          handles = static_cast<CK_OBJECT_HANDLE*>(
              zrpki_mem_alloc(version, sizeof(CK_OBJECT_HANDLE) * kept));
          if (handles != nullptr) std::memcpy(handles, found, sizeof(CK_OBJECT_HANDLE) * kept);
        }
        if (list == nullptr || (kept > 0 && handles == nullptr)) {
          zrpki_mem_free(version, list);
          result = -1;
        } else {
          zrpkiex_p11_token_addref(version, token);
          *list = {token, handles, static_cast<int>(kept)};
          *results = list;
        }
      }
      if (result == 0 && wanted != nullptr) *wanted = static_cast<int>(kept);
    }
    rv = f->C_FindObjectsFinal(session->handle);
    if (rv != CKR_OK) {
      pushIn(version, file, __LINE__, kCryptoFailed, "C_FindObjectsFinal() failed with: %s",
             zrpki_p11_rv_name(rv));
    }
  }
  zrpki_mem_free(version, found);
  if (locking) p11Unlock(version, &lib->callLock);
  zrpki_p11_session_release(version, session);
  return result;
}

Zrpki_P11Session* p11EntrySession(int version, Zrpki_P11SearchResults* results, int index,
                                  CK_OBJECT_HANDLE* handle, const char* file) {
  if (index < 0 || index >= results->count) {
    pushIn(version, file, __LINE__, kErrParameter,
           "index should not be less than 0 and should be less than no. of keys");
    return nullptr;
  }
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, results->token);
  if (session == nullptr) {
    pushIn(version, file, __LINE__, kErrUnderlying, "failed to get PKCS#11 session");
    return nullptr;
  }
  *handle = results->handles[index];
  if (*handle == CK_INVALID_HANDLE) {
    pushIn(version, file, __LINE__, kErrUnderlying,
           "PKCS#11 object handle at index position is invalid");
    zrpki_p11_session_release(version, session);
    return nullptr;
  }
  return session;
}

int p11DeleteEntry(int version, Zrpki_P11SearchResults* results, int index, const char* nullList,
                   const char* file) {
  if (results == nullptr) {
    pushIn(version, file, __LINE__, kErrParameter, nullList);
    return -1;
  }
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  Zrpki_P11Session* session = p11EntrySession(version, results, index, &handle, file);
  if (session == nullptr) return -1;
  const bool ok = p11Call(
      version, results->token->slot->lib, kErrUnderlying, "C_DestroyObject() failed with: %s",
      [&](CK_FUNCTION_LIST* f) { return f->C_DestroyObject(session->handle, handle); }, file,
      __LINE__);
  if (ok) results->handles[index] = CK_INVALID_HANDLE;
  zrpki_p11_session_release(version, session);
  return ok ? 0 : -1;
}

int p11ReleaseResults(int version, Zrpki_P11SearchResults* results) {
  if (results == nullptr) return -1;
  zrpkiex_p11_token_release(version, results->token);
  zrpki_mem_free(version, results->handles);
  zrpki_mem_free(version, results);
  return 0;
}

}  // namespace zrpki

using zrpki::kErrParameter;

namespace {

unsigned char* soaFlag(Zrpki_PKCS11StorageObjectAttributes* soa, int param) {
  switch (param) {
    case zrpki::kP11Token:
      return &soa->token;
    case zrpki::kP11Private:
      return &soa->isPrivate;
    case zrpki::kP11Modifiable:
      return &soa->modifiable;
    default:
      return nullptr;
  }
}

}  // namespace

int zrpkiex_p11_storage_object_attributes_init(int version,
                                               Zrpki_PKCS11StorageObjectAttributes** soa) {
  zrpki::Trace trace("zrpkiex_p11_storage_object_attributes_init", kModPkcs11, version, soa);
  if (zrpki::p11NullSet(version, soa, "p11_soa")) return trace.ret(-1);
  auto* made = static_cast<Zrpki_PKCS11StorageObjectAttributes*>(
      zrpki_mem_alloc(version, sizeof(Zrpki_PKCS11StorageObjectAttributes)));
  *soa = made;
  if (made == nullptr) return trace.ret(-1);
  *made = {zrpki::kP11Unset, zrpki::kP11Unset, zrpki::kP11Unset, nullptr, 0};
  return trace.ret(0);
}

int zrpkiex_p11_storage_object_attributes_release(int version,
                                                  Zrpki_PKCS11StorageObjectAttributes* soa) {
  zrpki::Trace trace("zrpkiex_p11_storage_object_attributes_release", kModPkcs11, version, soa);
  if (zrpki::p11NullSet(version, soa, "p11_soa")) return trace.ret(-1);
  zrpki_mem_free(version, soa->label);
  zrpki_mem_free(version, soa);
  return trace.ret(0);
}

int zrpkiex_p11_storage_object_attributes_set_params(int version,
                                                     Zrpki_PKCS11StorageObjectAttributes* soa,
                                                     int param, const unsigned char* value,
                                                     unsigned int length) {
  zrpki::Trace trace("zrpkiex_p11_storage_object_attributes_set_params", kModPkcs11, version, soa,
                     param, value, length);
  if (zrpki::p11NullSet(version, soa, "p11_soa")) return trace.ret(-1);
  if (unsigned char* flag = soaFlag(soa, param)) {
    return trace.ret(zrpki::p11ParseFlag(version, kModPkcs11, value, length, flag));
  }
  if (param != zrpki::kP11Label) return trace.ret(-1);
  Zrpki_P11Bytes label{soa->label, soa->labelLength};
  const bool ok = zrpki::p11SetBytes(version, &label, value, length);
  soa->label = label.bytes;
  soa->labelLength = label.length;
  return trace.ret(ok ? 0 : -1);
}

int zrpkiex_p11_storage_object_attributes_get_params(int version,
                                                     Zrpki_PKCS11StorageObjectAttributes* soa,
                                                     int param, unsigned char** value,
                                                     unsigned int* length) {
  zrpki::Trace trace("zrpkiex_p11_storage_object_attributes_get_params", kModPkcs11, version, soa,
                     param, value, length);
  if (zrpki::p11NullSet(version, soa, "p11_soa")) return trace.ret(-1);
  if (value == nullptr || length == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "NULL value passed for output parameter");
    return trace.ret(-1);
  }
  if (const unsigned char* flag = soaFlag(soa, param)) {
    return trace.ret(zrpki::p11FlagWord(version, *flag, value, length));
  }
  if (param != zrpki::kP11Label) return trace.ret(-1);
  const Zrpki_P11Bytes label{soa->label, soa->labelLength};
  return trace.ret(zrpki::p11CopyOut(version, label, value, length) ? 0 : -1);
}

void zrpki_p11_attr_set(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length) {
  entry->type = type;
  entry->pValue = value;
  entry->ulValueLen = length;
}

namespace {

// The entries of a key set before its key flags: storage, ID and, when
// asked, the subject.
template <int N>
void keyHead(zrpki::P11Template<N>& entries, Zrpki_PKCS11KeyObjectAttributes* koa, bool subject) {
  entries.addStorage(koa->storage);
  entries.addBytes(CKA_ID, koa->id);
  if (subject) entries.addBytes(CKA_SUBJECT, koa->subjectDer);
}

// Copies the built entries to the caller's template.
template <int N>
int copyEntries(const zrpki::P11Template<N>& entries, CK_ATTRIBUTE* first, int* count) {
  if (first != nullptr) std::memcpy(first, entries.entries, sizeof(CK_ATTRIBUTE) * entries.count);
  if (count != nullptr) *count = entries.count;
  return 0;
}

}  // namespace

int zrpki_p11_koa_template(int version, Zrpki_PKCS11KeyObjectAttributes* koa, CK_ATTRIBUTE* first,
                           int* count, int key_flags) {
  zrpki::Trace trace("zrpki_p11_koa_template", kModPkcs11, version, koa, first, count, key_flags);
  zrpki::P11Template<12> entries;
  if (koa != nullptr) {
    keyHead(entries, koa, true);
    if (key_flags) entries.addKeyFlags(koa);
  }
  return trace.ret(copyEntries(entries, first, count));
}

int zrpki_p11_secret_key_template(int version, Zrpki_PKCS11KeyObjectAttributes* koa,
                                  CK_ATTRIBUTE* first, int* count, CK_BBOOL* ck_true) {
  zrpki::Trace trace("zrpki_p11_secret_key_template", kModPkcs11, version, koa, first, count,
                     ck_true);
  zrpki::P11Template<12> entries;
  if (koa != nullptr) {
    keyHead(entries, koa, false);
    entries.addKeyFlags(koa);
    entries.add(CKA_DECRYPT, ck_true, 1);
    entries.add(CKA_ENCRYPT, ck_true, 1);
  }
  return trace.ret(copyEntries(entries, first, count));
}

CK_RV zrpki_p11_attr_read(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                          CK_ATTRIBUTE_TYPE type, unsigned char** value, CK_ULONG* length) {
  zrpki::Trace trace("zrpki_p11_attr_read", kModPkcs11, version, session, handle, type, value,
                     length);
  return trace.ret(zrpki::p11AttrRead(version, session, handle, type, value, length, true));
}
