// Token objects of libmvpki's PKCS#11 store: the attribute sets that
// describe certificate, key and data objects (each owning a storage set of
// the attributes every stored object has), the result lists of searches,
// and the internal operations the token key modules build on. The
// zrpkiex_p11_ functions with a slot are declared in mvpki_interface.h.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>

#include "pki/pkcs11/p11_objects.h"

extern "C" {

// CKA_TOKEN, CKA_PRIVATE and CKA_MODIFIABLE as tri-state bytes (0 false,
// 1 true, 2 uninitialized: left out of templates) and the label.
struct Zrpki_PKCS11StorageObjectAttributes {
  unsigned char token;
  unsigned char isPrivate;
  unsigned char modifiable;
  unsigned char* label;  // owned, not terminated; null when none
  uint32_t labelLength;
};

// A byte string owned by an attribute set; empty when `length` is 0.
struct Zrpki_P11Bytes {
  unsigned char* bytes;
  uint32_t length;
};

struct Zrpki_PKCS11CertObjectAttributes {
  Zrpki_P11Bytes id;
  Zrpki_P11Bytes subjectText;  // RFC 2253 text as given
  Zrpki_P11Bytes subjectDer;   // CKA_SUBJECT
  Zrpki_P11Bytes issuerText;
  Zrpki_P11Bytes issuerDer;  // CKA_ISSUER
  Zrpki_P11Bytes serialText;
  Zrpki_P11Bytes serialDer;  // CKA_SERIAL_NUMBER: the INTEGER's DER
  Zrpki_PKCS11StorageObjectAttributes* storage;
};

struct Zrpki_PKCS11KeyObjectAttributes {
  unsigned char sensitive;  // tri-state, as the storage flags
  unsigned char extractable;
  unsigned char alwaysSensitive;
  unsigned char neverExtractable;
  Zrpki_P11Bytes id;
  Zrpki_P11Bytes subjectText;
  Zrpki_P11Bytes subjectDer;
  Zrpki_PKCS11StorageObjectAttributes* storage;
};

struct Zrpki_PKCS11DataObject {
  Zrpki_P11Bytes application;
  Zrpki_P11Bytes objectId;  // DER of an object identifier
  Zrpki_P11Bytes value;
  Zrpki_PKCS11StorageObjectAttributes* storage;
};

// The handles a search found; a deleted object's entry is 0.
struct Zrpki_P11SearchResults {
  Zrpki_P11Token* token;  // one reference
  CK_OBJECT_HANDLE* handles;
  int count;
};
struct Zrpki_PKCS11CertSearchResults : Zrpki_P11SearchResults {};
struct Zrpki_PKCS11DataSearchResults : Zrpki_P11SearchResults {};

// The storage set (parameters 1 token, 2 private, 4 modifiable, 8 label).
int zrpkiex_p11_storage_object_attributes_init(int version,
                                               Zrpki_PKCS11StorageObjectAttributes** soa);
int zrpkiex_p11_storage_object_attributes_release(int version,
                                                  Zrpki_PKCS11StorageObjectAttributes* soa);
int zrpkiex_p11_storage_object_attributes_set_params(int version,
                                                     Zrpki_PKCS11StorageObjectAttributes* soa,
                                                     int param, const unsigned char* value,
                                                     unsigned int length);
int zrpkiex_p11_storage_object_attributes_get_params(int version,
                                                     Zrpki_PKCS11StorageObjectAttributes* soa,
                                                     int param, unsigned char** value,
                                                     unsigned int* length);

void zrpki_p11_attr_set(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length);
// The storage, ID and subject entries of a key set (with `key_flags` the
// four key flags too) from `first` on; their number in `*count`. 0.
int zrpki_p11_koa_template(int version, Zrpki_PKCS11KeyObjectAttributes* koa, CK_ATTRIBUTE* first,
                           int* count, int key_flags);
// The entries of a secret key made on the token: storage, ID, the key
// flags, CKA_DECRYPT and CKA_ENCRYPT (pointing at `ck_true`). 0.
int zrpki_p11_secret_key_template(int version, Zrpki_PKCS11KeyObjectAttributes* koa,
                                  CK_ATTRIBUTE* first, int* count, CK_BBOOL* ck_true);
// One attribute of an object into a new buffer (null and 0 for an empty
// value): CKR_OK or the module's value.
CK_RV zrpki_p11_attr_read(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                          CK_ATTRIBUTE_TYPE type, unsigned char** value, CK_ULONG* length);

int zrpkiex_p11_get_coa_from_object_handle(int version, Zrpki_P11Session* session,
                                           CK_OBJECT_HANDLE handle,
                                           Zrpki_PKCS11CertObjectAttributes** coa);
// 0 when the two DER names are equal as names (X509_NAME_cmp), else its
// result; -2 when one does not decode.
int zrpki_p11_koa_subject_cmp(int version, const unsigned char* a, unsigned int a_length,
                              const unsigned char* b, unsigned int b_length);

int zrpkiex_p11_token_store_rsa_key(int version, Zrpki_P11Token* token,
                                    Zrpki_PKCS11KeyObjectAttributes* koa, Zrpki_Key* key);
int zrpkiex_p11_token_store_dsa_key(int version, Zrpki_P11Token* token,
                                    Zrpki_PKCS11KeyObjectAttributes* koa, Zrpki_Key* key);
int zrpkiex_p11_token_store_sym_key(int version, Zrpki_P11Token* token,
                                    Zrpki_PKCS11KeyObjectAttributes* koa, Zrpki_Key* key,
                                    CK_OBJECT_HANDLE* object);
int zrpki_p11_store_secret_value(int version, Zrpki_P11Token* token,
                                 Zrpki_PKCS11KeyObjectAttributes* koa, const unsigned char* value,
                                 unsigned int length, int key_type, CK_OBJECT_HANDLE* object);
int zrpkiex_p11_get_koa_from_object_handle(int version, Zrpki_P11Session* session,
                                           CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS object_class,
                                           Zrpki_PKCS11KeyObjectAttributes** koa);
int zrpki_p11_object_key_type(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                              int* key_type);

// ---- Token asymmetric keys: RSA and DSA methods, key objects, pairs ----

struct Zrpki_DsaParamRecord;

// Gives an OpenSSL RSA or DSA object methods of its own whose operations
// run on the token object of `record`, which it then owns (extra data item
// 0; the token reference is dropped and the record freed when the object
// is finished, and when this fails). 1, or 0 when the method cannot be
// made. A method per object: none outlives the crypto library that made it.
int zrpki_p11_rsa_attach(RSA* rsa, Zrpki_P11KeyRecord* record);
int zrpki_p11_dsa_attach(DSA* dsa, Zrpki_P11KeyRecord* record);
// The key record of an object given these methods.
Zrpki_P11KeyRecord* zrpki_p11_rsa_record(const RSA* rsa);
Zrpki_P11KeyRecord* zrpki_p11_dsa_record(const DSA* dsa);

// An EVP_PKEY (one reference for the caller) whose RSA or DSA object
// runs on the token object `handle`; null after an entry.
EVP_PKEY* zrpki_p11_rsa_evp_from_handle(int version, Zrpki_P11Session* session,
                                        CK_OBJECT_HANDLE handle);
EVP_PKEY* zrpki_p11_dsa_evp_from_handle(int version, Zrpki_P11Session* session,
                                        CK_OBJECT_HANDLE handle);
// Key objects over such an EVP_PKEY (their own reference): 0 or -1.
int zrpki_p11_rsa_key_new(int version, EVP_PKEY* pkey, Zrpki_Key** key);
int zrpki_p11_dsa_key_new(int version, EVP_PKEY* pkey, Zrpki_Key** key);
// The key object of a found object of class 2 or 3 (none for another key
// type) and, when `koa` is given, its attribute set: 0 or -1.
int zrpki_p11_asym_key_from_handle(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                                   CK_OBJECT_CLASS object_class, Zrpki_Key** key,
                                   Zrpki_PKCS11KeyObjectAttributes** koa);
// The RSA private key object whose modulus and public exponent are the
// certificate's: 0 with the handle, -1 when none or failed.
int zrpki_p11_find_rsa_priv_key_of_cert(int version, Zrpki_P11Session* session, Zrpki_Cert* cert,
                                        CK_OBJECT_HANDLE* handle);

// Key pairs made on the token (either attribute set may be null): 0 with
// both key objects, or -1 with none.
int zrpki_p11_rsa_generate_pair(int version, Zrpki_P11Token* token, int bits,
                                unsigned long exponent, Zrpki_PKCS11KeyObjectAttributes* priv_koa,
                                Zrpki_PKCS11KeyObjectAttributes* pub_koa, Zrpki_Key** pub_key,
                                Zrpki_Key** priv_key);
int zrpki_p11_dsa_generate_pair(int version, Zrpki_P11Token* token, Zrpki_DsaParamRecord* params,
                                Zrpki_PKCS11KeyObjectAttributes* priv_koa,
                                Zrpki_PKCS11KeyObjectAttributes* pub_koa, Zrpki_Key** pub_key,
                                Zrpki_Key** priv_key);
// A software key's RSA or DSA half stored on the token: its new token key
// object, or null.
Zrpki_Key* zrpki_p11_rsa_import(int version, Zrpki_P11Token* token,
                                Zrpki_PKCS11KeyObjectAttributes* koa, EVP_PKEY* rsa);
Zrpki_Key* zrpki_p11_dsa_import(int version, Zrpki_P11Token* token,
                                Zrpki_PKCS11KeyObjectAttributes* koa, EVP_PKEY* dsa);
// 1 when the token's slot lists CKM_DSA_KEY_PAIR_GEN, else 0.
int zrpki_p11_token_can_dsa(int version, Zrpki_P11Token* token);

// ---- end of token asymmetric keys ----

}  // extern "C"

namespace zrpki {

// The storage parameters and the tri-state values.
enum P11StorageParam : int { kP11Token = 1, kP11Private = 2, kP11Modifiable = 4, kP11Label = 8 };
inline constexpr unsigned char kP11Unset = 2;

inline constexpr int32_t kCryptoFailed = 0x30002;

// CK_TRUE and CK_FALSE that boolean template entries point at.
extern CK_BBOOL kP11True;
extern CK_BBOOL kP11False;

// An attribute template under construction: entries are added only while
// there is room (the sizes are fixed by the callers' layouts).
template <int N>
struct P11Template {
  CK_ATTRIBUTE entries[N];
  int count = 0;
  void add(CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length) {
    if (count < N) zrpki_p11_attr_set(&entries[count++], type, value, length);
  }
  void addBytes(CK_ATTRIBUTE_TYPE type, const Zrpki_P11Bytes& bytes) {
    if (bytes.length != 0) add(type, bytes.bytes, bytes.length);
  }
  void addFlag(CK_ATTRIBUTE_TYPE type, unsigned char* flag) {
    if (*flag != kP11Unset) add(type, flag, 1);
  }
  // CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE and CKA_LABEL when set.
  void addStorage(Zrpki_PKCS11StorageObjectAttributes* soa) {
    if (soa == nullptr) return;
    addFlag(CKA_TOKEN, &soa->token);
    addFlag(CKA_PRIVATE, &soa->isPrivate);
    addFlag(CKA_MODIFIABLE, &soa->modifiable);
    if (soa->labelLength != 0) add(CKA_LABEL, soa->label, soa->labelLength);
  }
  // CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE and
  // CKA_NEVER_EXTRACTABLE when set.
  void addKeyFlags(Zrpki_PKCS11KeyObjectAttributes* koa) {
    if (koa == nullptr) return;
    addFlag(CKA_SENSITIVE, &koa->sensitive);
    addFlag(CKA_EXTRACTABLE, &koa->extractable);
    addFlag(CKA_ALWAYS_SENSITIVE, &koa->alwaysSensitive);
    addFlag(CKA_NEVER_EXTRACTABLE, &koa->neverExtractable);
  }
  CK_ATTRIBUTE* next() { return entries + count; }
  CK_ULONG size() const { return static_cast<CK_ULONG>(count); }
};

// True after "NULL value passed for <kind> parameter" (code 3) for a null
// set; the entry names the caller's file and line.
inline bool p11NullSet(int version, const void* set, const char* kind,
                       const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (set != nullptr) return false;
  const char* slash = __builtin_strrchr(file, '/');
  pushFormatted(version, kModPkcs11, slash != nullptr ? slash + 1 : file, line, kErrParameter,
                "NULL value passed for %s parameter", kind);
  return true;
}

inline bool p11IsStorageParam(int param) {
  return param == kP11Token || param == kP11Private || param == kP11Modifiable ||
         param == kP11Label;
}
// A set's storage parameter through its storage set: 0, or -1 with code 3
// "Failed to set SOA attribute" / "Failed to get SOA attribute".
int p11SetStorage(int version, Zrpki_PKCS11StorageObjectAttributes* soa, int param,
                  const unsigned char* value, unsigned int length);
int p11GetStorage(int version, Zrpki_PKCS11StorageObjectAttributes* soa, int param,
                  unsigned char** value, unsigned int* length);
// A set's storage set made and freed: false after code 3 "Problem in
// initializing storage object attributes" / "... releasing ...".
bool p11InitStorage(int version, Zrpki_PKCS11StorageObjectAttributes** soa);
bool p11ReleaseStorage(int version, Zrpki_PKCS11StorageObjectAttributes* soa);
// Frees the field's bytes and empties it.
void p11ClearBytes(int version, Zrpki_P11Bytes* field);

// A new certificate, key or data set with empty fields and its own storage
// set into `*out`: 0, or -1 with null.
template <typename Set>
int p11NewSet(int version, Set** out) {
  *out = nullptr;
  auto* made = static_cast<Set*>(zrpki_mem_alloc(version, sizeof(Set)));
  if (made == nullptr) return -1;
  *made = {};
  if (!p11InitStorage(version, &made->storage)) {
    zrpki_mem_free(version, made);
    return -1;
  }
  *out = made;
  return 0;
}
// Frees a set with its byte fields: 0, or -1 (the set kept) when its
// storage set cannot be freed.
template <typename Set>
int p11FreeSet(int version, Set* set, std::initializer_list<Zrpki_P11Bytes*> fields) {
  if (!p11ReleaseStorage(version, set->storage)) return -1;
  for (Zrpki_P11Bytes* field : fields) p11ClearBytes(version, field);
  zrpki_mem_free(version, set);
  return 0;
}
// Reads CKA_TOKEN, CKA_PRIVATE and CKA_MODIFIABLE of an object into the
// storage flags; a failed read pushes `failed` with its position (0 to 2)
// and the value's name with `code`; an empty value fails without an entry.
bool p11ReadStorageFlags(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                         Zrpki_PKCS11StorageObjectAttributes* soa, int32_t code,
                         const char* failed);
// Reads one attribute of an object: true, or false after pushing `failed`
// with the value's name and `code`.
bool p11ReadOrPush(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                   CK_ATTRIBUTE_TYPE type, int32_t code, const char* failed, unsigned char** value,
                   CK_ULONG* length);

// Replaces `*field` with a copy of `length` bytes (none for 0): false when
// memory runs out (the field is then empty).
bool p11SetBytes(int version, Zrpki_P11Bytes* field, const unsigned char* value, uint32_t length);
// A new copy of the field into `*value`/`*length`: null and 0 when empty;
// false when memory runs out.
bool p11CopyOut(int version, const Zrpki_P11Bytes& field, unsigned char** value,
                unsigned int* length);

// A tri-state flag from "true", "false" or "uninitialized" (compared
// without regard to case over at most `length` characters): 0, or -1 when
// none matches; a value of length 0 is refused with code 3.
int p11ParseFlag(int version, const char* module, const unsigned char* value, unsigned int length,
                 unsigned char* flag);
// The flag's word in a new buffer: 0, or -1 for another byte value.
int p11FlagWord(int version, unsigned char flag, unsigned char** value, unsigned int* length);

// A distinguished name's text parsed and encoded: the text and the DER of
// the name, as certificate and key sets keep them. A null value clears
// both. 0 or -1 (code 10 "Invalid subject name" or "Conversion to DER
// format failed").
int p11SetName(int version, const char* module, Zrpki_P11Bytes* text, Zrpki_P11Bytes* der,
               const unsigned char* value, unsigned int length);
// A DER name read from the token kept as its RFC 2253 text (and that
// text's DER); empty clears both. False after pushing `undecodable` (code
// 10) for bytes that are no name.
bool p11SetNameFromDer(int version, Zrpki_P11Bytes* text, Zrpki_P11Bytes* der,
                       const unsigned char* value, CK_ULONG length, const char* undecodable);
// A CK_BBOOL attribute read into a storage or key flag ("false" for a first
// byte of 0, else "true").
void p11SetFlagFromByte(unsigned char* flag, unsigned char byte);

// A CK_ULONG attribute of an object (sizeof(CK_ULONG) bytes): CKR_OK or
// the module's value; a value of another length is
// CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV p11ReadUlong(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                   CK_ATTRIBUTE_TYPE type, CK_ULONG* value);
// zrpki_p11_attr_read, with the module-call lock taken only when `lock`.
CK_RV p11AttrRead(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                  CK_ATTRIBUTE_TYPE type, unsigned char** value, CK_ULONG* length, bool lock);

// C_CreateObject on a pooled session under the module-call lock when
// needed; "C_CreateObject() failed with: %s" (code 0x30002) on failure.
bool p11CreateObject(int version, Zrpki_P11Session* session, CK_ATTRIBUTE* entries, CK_ULONG count,
                     CK_OBJECT_HANDLE* object, const char* file, int line);

// The search shared by certificates and data objects: the handles matching
// the template, `keep` deciding on each (called with the module-call lock
// held when the module needs it). Fills the result list and count as asked.
// 0 or -1.
using P11Keep = bool (*)(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                         void* context);
int p11Search(int version, Zrpki_P11Token* token, CK_ATTRIBUTE* entries, CK_ULONG count,
              Zrpki_P11SearchResults** results, int* wanted, P11Keep keep, void* context,
              const char* file);

// The pooled session and the handle of a result list's entry for a read or
// a delete: the session, or null after pushing the list's messages.
Zrpki_P11Session* p11EntrySession(int version, Zrpki_P11SearchResults* results, int index,
                                  CK_OBJECT_HANDLE* handle, const char* file);
// Destroys the entry's object and clears its handle: 0 or -1.
int p11DeleteEntry(int version, Zrpki_P11SearchResults* results, int index, const char* nullList,
                   const char* file);
// Drops the token reference and frees the list: 0, -1 for null.
int p11ReleaseResults(int version, Zrpki_P11SearchResults* results);

// ---- Token asymmetric keys (shared with the key storage) ----

// The big-endian bytes of a key's components, wiped when they go.
class P11Components {
 public:
  P11Components(int version, EVP_PKEY* pkey) : version_(version), pkey_(pkey) {}
  ~P11Components();
  P11Components(const P11Components&) = delete;
  P11Components& operator=(const P11Components&) = delete;

  // Whether the key holds the named component.
  bool has(const char* name) const;
  // The named component as (bits + 7) / 8 bytes; null when the key lacks it
  // or its conversion yields another length.
  Zrpki_P11Bytes* get(const char* name);

 private:
  static constexpr int kMax = 8;
  int version_;
  EVP_PKEY* pkey_;
  Zrpki_P11Bytes parts_[kMax] = {};
  int count_ = 0;
};

// A key component: its attribute and OpenSSL's parameter name.
struct P11Number {
  CK_ATTRIBUTE_TYPE type;
  const char* name;  // null ends a list
};
// The private numbers of an RSA key object, in template order.
inline constexpr P11Number kP11RsaPrivateNumbers[6] = {
    {CKA_PRIVATE_EXPONENT, "d"},       {CKA_PRIME_1, "rsa-factor1"},
    {CKA_PRIME_2, "rsa-factor2"},      {CKA_EXPONENT_1, "rsa-exponent1"},
    {CKA_EXPONENT_2, "rsa-exponent2"}, {CKA_COEFFICIENT, "rsa-coefficient1"}};

// Bytes from the library allocator, freed at the end of the scope.
struct P11OwnedBytes {
  int version;
  unsigned char* bytes = nullptr;
  CK_ULONG length = 0;
  explicit P11OwnedBytes(int v) : version(v) {}
  ~P11OwnedBytes() { zrpki_mem_free(version, bytes); }
  P11OwnedBytes(const P11OwnedBytes&) = delete;
  P11OwnedBytes& operator=(const P11OwnedBytes&) = delete;
};

// ---- end of token asymmetric keys ----

}  // namespace zrpki

// ---- Token Diffie-Hellman, digests and certificate database ----
extern "C" {

struct Zrpki_Array;

// Adds every certificate object of the token to the collection (which takes
// its own reference of each): 0 or -1.
int zrpki_p11_load_token_certs(int version, Zrpki_P11Session* session, Zrpki_Array* collection);
// The certificate object whose CKA_VALUE is the certificate's DER: 0 with
// its handle, or -1 ("cert not found on PKCS#11 token" when there is none).
int zrpki_p11_find_cert_object(int version, Zrpki_P11Session* session, Zrpki_Cert* cert,
                               CK_OBJECT_HANDLE* object);

}  // extern "C"

// ---- end of token Diffie-Hellman, digests and certificate database ----

// ---- Token secret keys, token ciphers and soft keys ----
extern "C" {

struct Zrpki_KeyGen;

// The key object of a secret key object on the session's token, whose
// encryption runs on the token (an RC2 key takes the generator's effective
// key length; 128 without a generator), and, when `koa` is given, its
// attribute set: 0 or -1 with neither.
int zrpki_p11_sym_key_from_handle(int version, Zrpki_P11Session* session, Zrpki_KeyGen* gen,
                                  CK_OBJECT_HANDLE handle, Zrpki_Key** key,
                                  Zrpki_PKCS11KeyObjectAttributes** koa);
// A token RSA or DSA key (`is_private` 1 for the private object) read off
// the token and imported through `gen`: 0 or -1 with neither result.
int zrpki_p11_soft_asym_key_from_handle(int version, Zrpki_P11Session* session, Zrpki_KeyGen* gen,
                                        CK_OBJECT_HANDLE handle, int is_private, Zrpki_Key** key,
                                        Zrpki_PKCS11KeyObjectAttributes** koa);
// A token secret key's value imported through `gen`: 0 or -1 with neither.
int zrpki_p11_soft_sym_key_from_handle(int version, Zrpki_P11Session* session, Zrpki_KeyGen* gen,
                                       CK_OBJECT_HANDLE handle, Zrpki_Key** key,
                                       Zrpki_PKCS11KeyObjectAttributes** koa);

}  // extern "C"
namespace zrpki {

// An OpenSSL description made once for the life of the process; of two
// threads that make it at once, the second frees its own.
template <typename T>
T* p11MadeOnce(T** slot, T* (*make)(), void (*discard)(T*)) {
  T* current = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (current != nullptr) return current;
  T* made = make();
  if (made == nullptr) return nullptr;
  if (__atomic_compare_exchange_n(slot, &current, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return made;
  }
  discard(made);
  return current;
}

}  // namespace zrpki
// ---- end of token secret keys ----

// ---- Key search and found keys ----
extern "C" {

// The key objects a search found; a deleted object's entry is 0.
struct Zrpki_PKCS11KeySearchResults : Zrpki_P11SearchResults {};

}  // extern "C"
namespace zrpki {

// The standard's key type of a library key type code: false for a code
// without one.
bool p11KeyTypeOfCode(int code, CK_KEY_TYPE* type);

}  // namespace zrpki
// ---- end of key search ----
// ---- Token key generator ----
// zrpkiex_p11_token_create_keygen and
// zrpkiex_p11_keygen_set_key_object_attributes are declared in
// mvpki_interface.h.
namespace zrpki {

// The index of an attribute set attached to a token generator (any index
// above 1 names the public-key set).
enum P11KeySetIndex : int { kP11SecretSet = 0, kP11PrivateSet = 1, kP11PublicSet = 2 };

}  // namespace zrpki
// ---- end of token key generator ----
