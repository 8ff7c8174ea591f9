// Key objects found on a token by key type, class and attributes, handed
// out as token keys (their operations run on the token) or as software
// copies, and deleted.
#include <cstring>

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kErrParameter;
using zrpki::kErrUnderlying;
using zrpki::kModPkcs11;

namespace {

bool isKeyClass(CK_OBJECT_CLASS objectClass) {
  return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY ||
         objectClass == CKO_SECRET_KEY;
}

// CKA_CLASS of an object, one call straight to the module (the caller holds
// the module-call lock when it is needed): false when the module gives none.
bool readClass(Zrpki_P11Session* session, CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS* objectClass) {
  CK_ATTRIBUTE attribute = {CKA_CLASS, objectClass, sizeof *objectClass};
  const CK_RV rv = session->token->slot->lib->functions->C_GetAttributeValue(session->handle,
                                                                             handle, &attribute, 1);
  return rv == CKR_OK && attribute.ulValueLen == sizeof *objectClass;
}

// What a found object must have beyond the template.
struct KeyFilter {
  const Zrpki_P11Bytes* id;       // null: any ID
  const Zrpki_P11Bytes* subject;  // null: any subject
};

bool sameId(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
            const Zrpki_P11Bytes& wanted) {
  zrpki::P11OwnedBytes id(version);
  return zrpki::p11AttrRead(version, session, handle, CKA_ID, &id.bytes, &id.length, false) ==
             CKR_OK &&
         id.length == wanted.length && std::memcmp(id.bytes, wanted.bytes, wanted.length) == 0;
}

// Only public and private keys are tested: secret keys have no subject.
bool sameSubject(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                 const Zrpki_P11Bytes& wanted) {
  CK_OBJECT_CLASS objectClass = 0;
  if (!readClass(session, handle, &objectClass) ||
      (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY)) {
    return true;
  }
  zrpki::P11OwnedBytes subject(version);
  if (zrpki::p11AttrRead(version, session, handle, CKA_SUBJECT, &subject.bytes, &subject.length,
                         false) != CKR_OK) {
    return false;
  }
  return zrpki_p11_koa_subject_cmp(version, wanted.bytes, wanted.length, subject.bytes,
                                   static_cast<unsigned int>(subject.length)) == 0;
}

// The search's filter, run with the module-call lock held: key objects
// only, then the set's ID and subject.
bool keepKey(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle, void* context) {
  const auto* filter = static_cast<const KeyFilter*>(context);
  CK_OBJECT_CLASS objectClass = 0;
  if (!readClass(session, handle, &objectClass) || !isKeyClass(objectClass)) return false;
  if (filter->id != nullptr && !sameId(version, session, handle, *filter->id)) return false;
  return filter->subject == nullptr || sameSubject(version, session, handle, *filter->subject);
}

// The key object of a found object of a key class: 0 or -1.
int keyOf(int version, Zrpki_P11Session* session, Zrpki_KeyGen* gen, CK_OBJECT_HANDLE handle,
          CK_OBJECT_CLASS objectClass, bool soft, Zrpki_Key** key,
          Zrpki_PKCS11KeyObjectAttributes** koa) {
  if (objectClass == CKO_SECRET_KEY) {
    return soft ? zrpki_p11_soft_sym_key_from_handle(version, session, gen, handle, key, koa)
                : zrpki_p11_sym_key_from_handle(version, session, gen, handle, key, koa);
  }
  if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY) {
    return soft ? zrpki_p11_soft_asym_key_from_handle(version, session, gen, handle,
                                                      objectClass == CKO_PRIVATE_KEY ? 1 : 0, key,
                                                      koa)
                : zrpki_p11_asym_key_from_handle(version, session, handle, objectClass, key, koa);
  }
  ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying,
             soft ? "Cannot convert object of this class to soft Zrpki_Key"
                  : "Cannot convert object of this class to Zrpki_Key");
  return -1;
}

}  // namespace

int zrpkiex_p11_token_search_keys(int version, Zrpki_P11Token* token, int key_type, int is_private,
                                  Zrpki_PKCS11KeyObjectAttributes* filter,
                                  Zrpki_PKCS11KeySearchResults** results, int* count) {
  zrpki::Trace trace("zrpkiex_p11_token_search_keys", kModPkcs11, version, token, key_type,
                     is_private, filter, results, zrpki::IntOut{count});
  if (results != nullptr) *results = nullptr;
  CK_KEY_TYPE keyType = 0;
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  // A negative count is reported by the search before the key type.
  const bool countValid = count == nullptr || *count >= 0;
  if (key_type != 0 && countValid && !zrpki::p11KeyTypeOfCode(key_type, &keyType)) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "key_type param value is invalid.");
    return trace.ret(-1);
  }
  zrpki::P11Template<14> entries;
  if (key_type != 0) {
    // The low two bits tell secret keys (0) from key pairs.
    if ((key_type & 3) != 0) keyClass = is_private != 0 ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    entries.add(CKA_KEY_TYPE, &keyType, sizeof keyType);
    entries.add(CKA_CLASS, &keyClass, sizeof keyClass);
  }
  KeyFilter keep = {nullptr, nullptr};
  if (filter != nullptr) {
    entries.addStorage(filter->storage);
    entries.addKeyFlags(filter);
    entries.addBytes(CKA_ID, filter->id);
    if (filter->id.length != 0) keep.id = &filter->id;
    // DSA keys are not filtered by subject.
    if ((key_type == 0 || key_type == 5) && filter->subjectDer.length != 0) {
      keep.subject = &filter->subjectDer;
    }
  }
  Zrpki_P11SearchResults* found = nullptr;
  const int result =
      zrpki::p11Search(version, token, entries.entries, entries.size(),
                       results != nullptr ? &found : nullptr, count, keepKey, &keep, __FILE_NAME__);
  if (results != nullptr) *results = static_cast<Zrpki_PKCS11KeySearchResults*>(found);
  return trace.ret(result);
}

int zrpkiex_p11_key_search_results_get_key(int version, Zrpki_PKCS11KeySearchResults* results,
                                           Zrpki_KeyGen* gen, int index, int soft, Zrpki_Key** key,
                                           Zrpki_PKCS11KeyObjectAttributes** koa) {
  zrpki::Trace trace("zrpkiex_p11_key_search_results_get_key", kModPkcs11, version, results, gen,
                     index, soft, key, koa);
  if (results == nullptr || key == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "p11_ksr/p11_key should not be NULL");
    return trace.ret(-1);
  }
  *key = nullptr;
  if (koa != nullptr) *koa = nullptr;
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  Zrpki_P11Session* session =
      zrpki::p11EntrySession(version, results, index, &handle, __FILE_NAME__);
  if (session == nullptr) return trace.ret(-1);
  CK_OBJECT_CLASS objectClass = 0;
  bool known = false;
  {
    zrpki::ModuleCall call(version, session->token->slot->lib);
    if (call.ok()) {
      known = readClass(session, handle, &objectClass);
      if (!known)
        ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Unable to get info about object");
    }
  }
  const int result =
      known ? keyOf(version, session, gen, handle, objectClass, soft != 0, key, koa) : -1;
  zrpki_p11_session_release(version, session);
  return trace.ret(result);
}

int zrpkiex_p11_key_search_results_delete_key(int version, Zrpki_PKCS11KeySearchResults* results,
                                              int index) {
  zrpki::Trace trace("zrpkiex_p11_key_search_results_delete_key", kModPkcs11, version, results,
                     index);
  return trace.ret(
      zrpki::p11DeleteEntry(version, results, index, "p11_ksr should not be NULL", __FILE_NAME__));
}

int zrpkiex_p11_key_search_results_release(int version, Zrpki_PKCS11KeySearchResults* results) {
  zrpki::Trace trace("zrpkiex_p11_key_search_results_release", kModPkcs11, version, results);
  return trace.ret(zrpki::p11ReleaseResults(version, results));
}
