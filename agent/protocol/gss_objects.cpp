// The layer's records: buffers, identifiers, names and credentials, the
// callback table and credential acquisition.
#include <cstring>
#include <new>
#include <utility>

#include "agent/protocol/gss.h"
#include "agent/protocol/gss_internal.h"

using gssimpl::fail;

namespace {

unsigned char kMechanismBytes[] = {0x2a, 0x06, 0x01, 0x04, 0x01, 0x81, 0xf2, 0x51, 0x01, 0x03};
unsigned char kUserNameBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};
unsigned char kMachineNameBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x02};
unsigned char kStringUidBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x03};
unsigned char kHostServiceBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};
unsigned char kAnonymousBytes[] = {0x2a, 0x06, 0x01, 0x05, 0x06, 0x03};
unsigned char kExportNameBytes[] = {0x2a, 0x06, 0x01, 0x05, 0x06, 0x04};
unsigned char kHostServiceOldBytes[] = {0x2a, 0x06, 0x01, 0x05, 0x06, 0x02};

const gss_OID_desc kMechanism{sizeof kMechanismBytes, kMechanismBytes};
const gss_OID_desc kUserName{sizeof kUserNameBytes, kUserNameBytes};
const gss_OID_desc kMachineName{sizeof kMachineNameBytes, kMachineNameBytes};
const gss_OID_desc kStringUid{sizeof kStringUidBytes, kStringUidBytes};
const gss_OID_desc kHostService{sizeof kHostServiceBytes, kHostServiceBytes};
const gss_OID_desc kAnonymous{sizeof kAnonymousBytes, kAnonymousBytes};
const gss_OID_desc kExportName{sizeof kExportNameBytes, kExportNameBytes};
const gss_OID_desc kHostServiceOld{sizeof kHostServiceOldBytes, kHostServiceOldBytes};

// Written once at start by the key store, read afterwards.
gss_callbacks g_callbacks;

gss_OID copyOid(gss_const_OID oid) noexcept {
  if (oid == nullptr) return nullptr;
  auto* copy = new (std::nothrow) gss_OID_desc;
  if (copy == nullptr) return nullptr;
  copy->length = oid->length;
  if (oid->length != 0) {
    copy->elements = new (std::nothrow) unsigned char[oid->length];
    if (copy->elements == nullptr) {
      delete copy;
      return nullptr;
    }
    std::memcpy(copy->elements, oid->elements, oid->length);
  }
  return copy;
}

void freeOid(gss_OID oid) noexcept {
  if (oid == nullptr) return;
  delete[] static_cast<unsigned char*>(oid->elements);
  delete oid;
}

bool copyBuffer(gss_buffer_desc* out, const gss_buffer_desc& in) noexcept {
  if (in.length == 0) {
    *out = gss_buffer_desc{};
    return true;
  }
  if (!gssimpl::allocateBuffer(out, in.length)) return false;
  std::memcpy(out->value, in.value, in.length);
  return true;
}

void freeBuffer(gss_buffer_desc* buffer) noexcept {
  if (buffer->value != nullptr) {
    gssimpl::wipe(buffer->value, buffer->length);
    delete[] static_cast<unsigned char*>(buffer->value);
  }
  *buffer = gss_buffer_desc{};
}

// A name of the given parts (copied); null when memory is short.
gss_name_t buildName(gss_const_OID mechanism, gss_const_OID type, const void* text,
                     std::size_t length, OM_uint32 lookup) noexcept {
  auto* name = new (std::nothrow) gss_name_rec;
  if (name == nullptr) return nullptr;
  name->lookup = lookup;
  const gss_buffer_desc source{length, const_cast<void*>(text)};
  if ((mechanism != nullptr && (name->mechanism = copyOid(mechanism)) == nullptr) ||
      (type != nullptr && (name->type = copyOid(type)) == nullptr) ||
      !copyBuffer(&name->text, source)) {
    delete name;
    return nullptr;
  }
  return name;
}

gss_name_t copyName(const gss_name_rec& name) noexcept {
  return buildName(name.mechanism, name.type, name.text.value, name.text.length, name.lookup);
}

}  // namespace

const gss_const_OID GSS_JX7_MECHANISM = &kMechanism;
const gss_const_OID GSS_C_NT_USER_NAME = &kUserName;
const gss_const_OID GSS_C_NT_MACHINE_UID_NAME = &kMachineName;
const gss_const_OID GSS_C_NT_ANONYMOUS = &kAnonymous;
const gss_const_OID GSS_C_NT_STRING_UID_NAME = &kStringUid;
const gss_const_OID GSS_C_NT_HOSTBASED_SERVICE = &kHostService;
const gss_const_OID GSS_C_NT_EXPORT_NAME = &kExportName;
const gss_const_OID GSS_C_NT_HOSTBASED_SERVICE_X = &kHostServiceOld;

bool gssOidEqual(gss_const_OID a, gss_const_OID b) noexcept {
  if (a == nullptr || b == nullptr) return false;
  return a->length == b->length &&
         (a->length == 0 || std::memcmp(a->elements, b->elements, a->length) == 0);
}

gss_name_rec::~gss_name_rec() {
  freeOid(mechanism);
  freeOid(type);
  freeBuffer(&text);
}

gss_cred_element::~gss_cred_element() {
  delete name;
  freeBuffer(&delegatedSessionKey);
  freeBuffer(&delegatedToken);
  gssimpl::wipe(nameKey, sizeof nameKey);
}

gss_cred_rec::~gss_cred_rec() { delete[] elements; }

gss_ctx_rec::~gss_ctx_rec() {
  delete credential;
  delete sealSchedules;
  delete unsealSchedules;
  gssimpl::wipe(sessionKey, sizeof sessionKey);
  gssimpl::wipe(acceptorRandom, sizeof acceptorRandom);
}

namespace gssimpl {

KeySchedules::~KeySchedules() {
  for (Slot& slot : slots_) wipe(slot.key, sizeof slot.key);
}

CipherObject* KeySchedules::get(const unsigned char key[kGssKeySize],
                                std::size_t keyLength) noexcept {
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return nullptr;
  Slot& slot = slots_[keyLength / 8 - 2];
  // Both keys are the context's own: nothing a peer sends decides where
  // they differ, so a plain compare serves.
  if (slot.cipher != nullptr && std::memcmp(slot.key, key, keyLength) == 0) {
    return slot.cipher.get();
  }
  slot.cipher.reset();
  wipe(slot.key, sizeof slot.key);
  CipherPtr made = makeCipher(key, keyLength, encrypt_);
  if (made == nullptr) return nullptr;
  std::memcpy(slot.key, key, keyLength);
  slot.cipher = std::move(made);
  return slot.cipher.get();
}

KeySchedules* sealSchedules(gss_ctx_rec& context) noexcept {
  if (context.sealSchedules == nullptr) {
    context.sealSchedules = new (std::nothrow) KeySchedules(true);
  }
  return context.sealSchedules;
}

KeySchedules* unsealSchedules(gss_ctx_rec& context) noexcept {
  if (context.unsealSchedules == nullptr) {
    context.unsealSchedules = new (std::nothrow) KeySchedules(false);
  }
  return context.unsealSchedules;
}

bool encipher(const unsigned char* key, std::size_t keyLength, unsigned char* data,
              std::size_t length) noexcept {
  CipherPtr cipher = makeCipher(key, keyLength, true);
  return cipher != nullptr && CMNEncrypt(cipher.get(), data, length, nullptr, 0) == 0;
}

bool decipher(const unsigned char* key, std::size_t keyLength, unsigned char* data,
              std::size_t length) noexcept {
  CipherPtr cipher = makeCipher(key, keyLength, false);
  return cipher != nullptr && CMNDecrypt(cipher.get(), data, length, nullptr, 0) == 0;
}

const gss_callbacks& callbacks() noexcept { return g_callbacks; }

void splitNameFields(char* text, const char* fields[3]) noexcept {
  fields[0] = fields[1] = fields[2] = "";
  if (text[0] == '\0') return;
  const char sep = text[0];
  char* p = text + 1;
  for (int i = 0; i < 3; ++i) {
    fields[i] = p;
    char* next = i < 2 ? std::strchr(p, sep) : nullptr;
    if (next == nullptr) break;
    *next = '\0';
    p = next + 1;
  }
}

bool allocateBuffer(gss_buffer_desc* buffer, std::size_t length) noexcept {
  auto* bytes = new (std::nothrow) unsigned char[length + 1];
  if (bytes == nullptr) return false;
  std::memset(bytes, 0, length + 1);
  buffer->value = bytes;
  buffer->length = length;
  return true;
}

gss_cred_id_t makeCredential(const gss_name_rec& name, const unsigned char key[kGssKeySize],
                             unsigned char usage) noexcept {
  auto* cred = new (std::nothrow) gss_cred_rec;
  if (cred == nullptr) return nullptr;
  cred->elements = new (std::nothrow) gss_cred_element[1];
  if (cred->elements == nullptr) {
    delete cred;
    return nullptr;
  }
  cred->count = 1;
  gss_cred_element& e = cred->elements[0];
  e.name = copyName(name);
  if (e.name == nullptr) {
    delete cred;
    return nullptr;
  }
  std::memcpy(e.nameKey, key, kGssKeySize);
  e.usage = usage;
  return cred;
}

const char* nameText(const gss_name_rec* name) noexcept {
  if (name == nullptr || name->text.value == nullptr || name->text.length == 0) return nullptr;
  const char* text = static_cast<const char*>(name->text.value);
  return text[0] != '\0' ? text : nullptr;
}

void nameField(const gss_name_rec* name, unsigned char field[32]) noexcept {
  std::memset(field, 0, 32);
  if (name == nullptr || name->text.value == nullptr) return;
  std::memcpy(field, name->text.value, name->text.length < 32 ? name->text.length : 32);
}

gss_name_t nameFromField(const unsigned char field[32]) noexcept {
  const std::size_t len = strnlen(reinterpret_cast<const char*>(field), 32);
  unsigned char text[33] = {};
  std::memcpy(text, field, len);
  gss_buffer_desc buffer{len + 1, text};
  OM_uint32 minor = 0;
  gss_name_t name = nullptr;
  gss_import_name(&minor, &buffer, GSS_JX7_MECHANISM, &name);
  return name;
}

}  // namespace gssimpl

OM_uint32 gss_setCallbacks(const gss_callbacks* table, const unsigned char version[4]) {
  if (version == nullptr || version[0] != 1 || version[1] != 0 || version[2] != 0 ||
      version[3] != 0) {
    return GSSJX_WRONG_BYTEORDER;
  }
  g_callbacks = table != nullptr ? *table : gss_callbacks{};
  return GSS_S_COMPLETE;
}

OM_uint32 gss_import_name(OM_uint32* minor, const gss_buffer_desc* text, gss_const_OID type,
                          gss_name_t* out) {
  if (text == nullptr || text->value == nullptr) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_BAD_NAME);
  }
  if (out == nullptr) return fail(minor, 0, GSS_S_FAILURE);
  gss_name_t copy = buildName(GSS_JX7_MECHANISM, type, text->value, text->length, 0);
  if (copy == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  *out = copy;
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_duplicate_name(OM_uint32* minor, const gss_name_rec* name, gss_name_t* out) {
  if (name == nullptr || out == nullptr) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);
  *out = copyName(*name);
  if (*out == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  if (name == nullptr || *name == nullptr) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);
  delete *name;
  *name = nullptr;
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_duplicate_buffer(OM_uint32* minor, gss_buffer_desc* out,
                               const gss_buffer_desc* buffer) {
  if (out == nullptr || buffer == nullptr || (buffer->length != 0 && buffer->value == nullptr)) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);
  }
  if (!copyBuffer(out, *buffer)) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_desc* buffer) {
  if (buffer != nullptr) freeBuffer(buffer);
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_duplicate_oid(OM_uint32* minor, gss_OID* out, gss_const_OID oid) {
  if (out == nullptr || oid == nullptr) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);
  *out = copyOid(oid);
  if (*out == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_release_oid(OM_uint32* minor, gss_OID* oid) {
  if (oid != nullptr) {
    freeOid(*oid);
    *oid = nullptr;
  }
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_test_oid_set_member(OM_uint32* minor, gss_const_OID oid, const gss_OID_set_desc* set,
                                  int* present) {
  if (oid == nullptr || set == nullptr || present == nullptr) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);
  }
  *present = 0;
  for (std::size_t i = 0; i < set->count; ++i) {
    if (gssOidEqual(&set->elements[i], oid)) *present = 1;
  }
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_add_oid_set_member(OM_uint32* minor, gss_const_OID oid, gss_OID_set* set) {
  if (oid == nullptr || set == nullptr) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);
  if (*set == nullptr) {
    *set = new (std::nothrow) gss_OID_set_desc;
    if (*set == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  }
  gss_OID_set s = *set;
  int present = 0;
  gss_test_oid_set_member(minor, oid, s, &present);
  if (present) return fail(minor, 0, GSS_S_COMPLETE);
  gss_OID copy = copyOid(oid);
  auto* grown = new (std::nothrow) gss_OID_desc[s->count + 1];
  if (copy == nullptr || grown == nullptr) {
    freeOid(copy);
    delete[] grown;
    return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  }
  for (std::size_t i = 0; i < s->count; ++i) grown[i] = s->elements[i];
  grown[s->count] = *copy;  // the element takes over the copy's bytes
  delete copy;
  delete[] s->elements;
  s->elements = grown;
  ++s->count;
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) {
  if (set != nullptr && *set != nullptr) {
    for (std::size_t i = 0; i < (*set)->count; ++i) {
      delete[] static_cast<unsigned char*>((*set)->elements[i].elements);
    }
    delete[](*set)->elements;
    delete *set;
    *set = nullptr;
  }
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_acquire_cred(OM_uint32* minor, const gss_name_rec* name,
                           const gss_OID_set_desc* mechanisms, int usage, gss_cred_id_t* out,
                           OM_uint32* timeOut) {
  if (minor != nullptr) *minor = 0;
  if (out == nullptr) return GSS_S_FAILURE;
  if (name == nullptr) return GSS_S_NO_CRED;
  if (name->mechanism == nullptr) return GSS_S_FAILURE;
  if (!gssOidEqual(name->mechanism, GSS_JX7_MECHANISM)) return GSS_S_BAD_NAMETYPE;
  if (name->type == nullptr || name->text.value == nullptr || name->text.length == 0) {
    return GSS_S_BAD_NAME;
  }
  const bool user = gssOidEqual(name->type, GSS_C_NT_USER_NAME);
  const bool anonymous = gssOidEqual(name->type, GSS_C_NT_ANONYMOUS);
  const bool machine = gssOidEqual(name->type, GSS_C_NT_MACHINE_UID_NAME);
  if (!user && !anonymous && !machine) return GSS_S_BAD_NAMETYPE;
  if (mechanisms != nullptr) {
    int present = 0;
    gss_test_oid_set_member(minor, GSS_JX7_MECHANISM, mechanisms, &present);
    if (!present) return fail(minor, 0, GSS_S_BAD_MECH);
  }

  gssimpl::Secret<kGssKeySize> key;
  std::size_t keyLength = kGssKeySize;
  int result;
  if (machine) {
    if (g_callbacks.machineKey == nullptr) {
      return fail(minor, GSSJX_UNDEFINED_CALLBACK, GSS_S_FAILURE);
    }
    result = g_callbacks.machineKey(gssimpl::nameText(name), name->lookup, key.b, &keyLength);
  } else {
    auto slot = user ? g_callbacks.userKey : g_callbacks.anonymousKey;
    if (slot == nullptr) return fail(minor, GSSJX_UNDEFINED_CALLBACK, GSS_S_FAILURE);
    auto* text = new (std::nothrow) char[name->text.length + 1];
    if (text == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
    std::memcpy(text, name->text.value, name->text.length);
    text[name->text.length] = '\0';
    const char* fields[3];
    gssimpl::splitNameFields(text, fields);
    result = slot(fields[0], fields[1], fields[2], key.b, &keyLength);
    delete[] text;
  }
  if (result != 0) return fail(minor, GSSJX_GLOBAL_ERROR, GSS_S_NO_CRED);
  if (usage < GSS_C_BOTH || usage > GSS_C_ACCEPT) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);
  }
  gss_cred_id_t cred = gssimpl::makeCredential(*name, key.b, static_cast<unsigned char>(usage));
  if (cred == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  *out = cred;
  if (timeOut != nullptr) *timeOut = 0xffffffffu;
  return GSS_S_COMPLETE;
}

OM_uint32 gss_duplicate_cred(OM_uint32* minor, const gss_cred_rec* credential, gss_cred_id_t* out) {
  if (credential == nullptr || out == nullptr) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_NO_CRED);
  }
  auto* copy = new (std::nothrow) gss_cred_rec;
  if (copy != nullptr && credential->count != 0) {
    copy->elements = new (std::nothrow) gss_cred_element[credential->count];
    if (copy->elements == nullptr) {
      delete copy;
      copy = nullptr;
    } else {
      copy->count = credential->count;
    }
  }
  if (copy == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  for (OM_uint32 i = 0; i < credential->count; ++i) {
    const gss_cred_element& from = credential->elements[i];
    gss_cred_element& to = copy->elements[i];
    if ((from.name != nullptr && (to.name = copyName(*from.name)) == nullptr) ||
        !copyBuffer(&to.delegatedSessionKey, from.delegatedSessionKey) ||
        !copyBuffer(&to.delegatedToken, from.delegatedToken)) {
      delete copy;
      return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
    }
    std::memcpy(to.nameKey, from.nameKey, kGssKeySize);
    to.usage = from.usage;
  }
  *out = copy;
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* credential) {
  if (credential == nullptr || *credential == nullptr) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_NO_CRED);
  }
  delete *credential;
  *credential = nullptr;
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* context) {
  if (context != nullptr) {
    delete *context;
    *context = nullptr;
  }
  return fail(minor, 0, GSS_S_COMPLETE);
}
