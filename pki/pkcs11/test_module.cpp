// A PKCS#11 module for the tests: it forwards to SoftHSM2 and, from its
// settings, refuses the locking arguments of C_Initialize, lists no slots,
// hides uninitialised tokens, relabels tokens, refuses sessions after a number of them, and
// counts its calls, whether two of them ever ran at once and whether a call
// on another session came between a search's C_FindObjectsInit and
// C_FindObjectsFinal ("search_interleaved").
//
// Settings come from the environment variable ZRPKI_P11TEST when the
// function list is first asked for ("name=value" pairs separated by commas:
// refuse_args, no_slots, hide_uninit, relabel, open_limit, refuse_destroy,
// op_state: a digest's operation state kept by this module), so that
// pkcs11-tool sees the same module; tests in the same process change them
// through p11test_set (p11test_reset reads the variable again).
// For the token keys it also refuses C_EncryptInit and C_VerifyRecoverInit
// with a given value (encrypt_init_rv, verify_recover_init_rv), reports
// another slot manufacturer (vendor_slot=1: "Rainbow"), leaves
// CKM_DSA_KEY_PAIR_GEN out of the mechanism list (no_dsa_keygen) and keeps
// the templates of the last C_GenerateKeyPair, and counts C_SignInit by
// mechanism. For the token key generator it replaces the key-pair limits
// of C_GetMechanismInfo (rsa_min, rsa_max, dsa_min, dsa_max) or refuses it
// (mechanism_info_rv), keeps the template of the last C_GenerateKey and
// makes and stores RC2 and RC4 keys as generic secrets.
// ZRPKI_P11TEST_TARGET names another module to forward
// to. Built without the sanitizers so that pkcs11-tool can
// load it.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

std::mutex g_lock;  // guards the maps and the target
std::map<std::string, long> g_settings;
std::map<std::string, long> g_counts;
std::atomic<int> g_inFlight{0};
std::atomic<int> g_overlaps{0};
std::atomic<long> g_opened{0};
CK_FUNCTION_LIST* g_target = nullptr;
CK_FUNCTION_LIST g_list;
bool g_listMade = false;

long setting(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto found = g_settings.find(name);
  return found != g_settings.end() ? found->second : 0;
}

// Counts one call and notes another running at the same time; the yields
// widen the window in which an unguarded second call would be seen.
class Call {
 public:
  explicit Call(const char* name) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      ++g_counts[name];
    }
    if (g_inFlight.fetch_add(1) > 0) ++g_overlaps;
    for (int i = 0; i < 20; ++i) sched_yield();
  }
  ~Call() { --g_inFlight; }
};

// Whether the slot's token is initialised, as the target says.
bool initialised(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info;
  return g_target->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED);
}

bool hidden(CK_SLOT_ID slot) { return setting("hide_uninit") != 0 && !initialised(slot); }

CK_RV initialize(void* args) {
  Call call("C_Initialize");
  auto* init = static_cast<CK_C_INITIALIZE_ARGS*>(args);
  if (init != nullptr && init->CreateMutex != nullptr && setting("refuse_args") != 0) {
    return CKR_CANT_LOCK;
  }
  g_opened = 0;
  return g_target->C_Initialize(args);
}

CK_RV finalize(void* reserved) {
  Call call("C_Finalize");
  return g_target->C_Finalize(reserved);
}

CK_RV getInfo(CK_INFO* info) {
  Call call("C_GetInfo");
  return g_target->C_GetInfo(info);
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) {
  Call call("C_GetSlotList");
  if (setting("no_slots") != 0) {
    *count = 0;
    return CKR_OK;
  }
  if (!tokenPresent || setting("hide_uninit") == 0) {
    return g_target->C_GetSlotList(tokenPresent, list, count);
  }
  CK_ULONG all = 0;
  if (CK_RV rv = g_target->C_GetSlotList(CK_TRUE, nullptr, &all); rv != CKR_OK) return rv;
  CK_SLOT_ID ids[64];
  if (all > 64) return CKR_GENERAL_ERROR;
  if (CK_RV rv = g_target->C_GetSlotList(CK_TRUE, ids, &all); rv != CKR_OK) return rv;
  CK_ULONG shown = 0;
  for (CK_ULONG i = 0; i < all; ++i) {
    if (!initialised(ids[i])) continue;
    if (list != nullptr) {
      if (shown >= *count) return CKR_BUFFER_TOO_SMALL;
      list[shown] = ids[i];
    }
    ++shown;
  }
  *count = shown;
  return CKR_OK;
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  Call call("C_GetSlotInfo");
  const CK_RV rv = g_target->C_GetSlotInfo(slot, info);
  if (rv == CKR_OK && hidden(slot)) info->flags &= ~CKF_TOKEN_PRESENT;
  return rv;
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  Call call("C_GetTokenInfo");
  if (hidden(slot)) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = g_target->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK && setting("relabel") != 0) {
    std::memset(info->label, ' ', sizeof info->label);
    std::memcpy(info->label, "relabelled", 10);
  }
  return rv;
}

CK_RV initToken(CK_SLOT_ID slot, unsigned char* pin, CK_ULONG length, unsigned char* label) {
  Call call("C_InitToken");
  return g_target->C_InitToken(slot, pin, length, label);
}

CK_RV initPin(CK_SESSION_HANDLE session, unsigned char* pin, CK_ULONG length) {
  Call call("C_InitPIN");
  return g_target->C_InitPIN(session, pin, length);
}

CK_RV setPin(CK_SESSION_HANDLE session, unsigned char* oldPin, CK_ULONG oldLength,
             unsigned char* newPin, CK_ULONG newLength) {
  Call call("C_SetPIN");
  return g_target->C_SetPIN(session, oldPin, oldLength, newPin, newLength);
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE* session) {
  Call call("C_OpenSession");
  const long limit = setting("open_limit");
  if (limit > 0 && g_opened >= limit) return CKR_SESSION_COUNT;
  const CK_RV rv = g_target->C_OpenSession(slot, flags, application, notify, session);
  if (rv == CKR_OK) ++g_opened;
  return rv;
}

CK_RV closeSession(CK_SESSION_HANDLE session) {
  Call call("C_CloseSession");
  return g_target->C_CloseSession(session);
}

CK_RV closeAllSessions(CK_SLOT_ID slot) {
  Call call("C_CloseAllSessions");
  return g_target->C_CloseAllSessions(slot);
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, unsigned char* pin, CK_ULONG length) {
  Call call("C_Login");
  return g_target->C_Login(session, user, pin, length);
}

CK_RV logout(CK_SESSION_HANDLE session) {
  Call call("C_Logout");
  return g_target->C_Logout(session);
}

// The session whose search is open (C_FindObjectsInit to
// C_FindObjectsFinal), 0 for none.
std::atomic<CK_SESSION_HANDLE> g_searching{0};

// A call on `session`: counted, and noted when it comes between another
// session's search calls.
class SessionCall : public Call {
 public:
  SessionCall(const char* name, CK_SESSION_HANDLE session) : Call(name) {
    const CK_SESSION_HANDLE searching = g_searching;
    if (searching != 0 && searching != session) {
      std::lock_guard<std::mutex> hold(g_lock);
      ++g_counts["search_interleaved"];
    }
  }
};

// The attribute types of the last C_CreateObject's template, in order.
std::vector<CK_ATTRIBUTE_TYPE> g_lastCreate;

CK_RV createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* entries, CK_ULONG count,
                   CK_OBJECT_HANDLE* object) {
  SessionCall call("C_CreateObject", session);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lastCreate.clear();
    for (CK_ULONG i = 0; i < count; ++i) g_lastCreate.push_back(entries[i].type);
  }
  // SoftHSM2 has no RC2 or RC4 keys: those are stored as generic secrets.
  std::vector<CK_ATTRIBUTE> sent(entries, entries + count);
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  for (CK_ATTRIBUTE& entry : sent) {
    if (entry.type == CKA_KEY_TYPE && entry.ulValueLen == sizeof(CK_KEY_TYPE) &&
        entry.pValue != nullptr) {
      const CK_KEY_TYPE type = *static_cast<CK_KEY_TYPE*>(entry.pValue);
      if (type == CKK_RC2 || type == CKK_RC4) entry.pValue = &generic;
    }
  }
  return g_target->C_CreateObject(session, sent.data(), count, object);
}

CK_RV destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  SessionCall call("C_DestroyObject", session);
  if (setting("refuse_destroy") != 0) return CKR_FUNCTION_FAILED;
  return g_target->C_DestroyObject(session, object);
}

CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* entries,
                        CK_ULONG count) {
  SessionCall call("C_GetAttributeValue", session);
  // With hide_primes an RSA key's primes and CRT numbers read as sensitive.
  if (setting("hide_primes") != 0) {
    for (CK_ULONG i = 0; i < count; ++i) {
      const CK_ATTRIBUTE_TYPE type = entries[i].type;
      if (type >= CKA_PRIME_1 && type <= CKA_COEFFICIENT) {
        entries[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
      }
    }
  }
  const CK_RV rv = g_target->C_GetAttributeValue(session, object, entries, count);
  // With key_type_as every key reads as that key type (SoftHSM2 has no RC2
  // or RC4 keys).
  if (const long as = setting("key_type_as"); rv == CKR_OK && as != 0) {
    for (CK_ULONG i = 0; i < count; ++i) {
      if (entries[i].type == CKA_KEY_TYPE && entries[i].pValue != nullptr &&
          entries[i].ulValueLen == sizeof(CK_KEY_TYPE)) {
        *static_cast<CK_KEY_TYPE*>(entries[i].pValue) = static_cast<CK_KEY_TYPE>(as);
      }
    }
  }
  return rv;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* entries, CK_ULONG count) {
  SessionCall call("C_FindObjectsInit", session);
  const CK_RV rv = g_target->C_FindObjectsInit(session, entries, count);
  if (rv == CKR_OK) g_searching = session;
  return rv;
}

CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG room,
                  CK_ULONG* count) {
  SessionCall call("C_FindObjects", session);
  return g_target->C_FindObjects(session, found, room, count);
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE session) {
  SessionCall call("C_FindObjectsFinal", session);
  if (g_searching == session) g_searching = 0;
  return g_target->C_FindObjectsFinal(session);
}

// Digests: counted, and with the setting op_state the operation state of a
// digest kept here (its mechanism and the data so far), since SoftHSM2
// offers none: C_SetOperationState restarts the target's digest from it.
struct DigestRecord {
  CK_MECHANISM_TYPE mechanism = 0;
  std::string data;
};
std::map<CK_SESSION_HANDLE, DigestRecord> g_digests;

CK_RV digestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism) {
  SessionCall call("C_DigestInit", session);
  const CK_RV rv = g_target->C_DigestInit(session, mechanism);
  if (rv == CKR_OK) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_digests[session] = {mechanism->mechanism, {}};
  }
  return rv;
}

CK_RV digestUpdate(CK_SESSION_HANDLE session, unsigned char* data, CK_ULONG length) {
  SessionCall call("C_DigestUpdate", session);
  const CK_RV rv = g_target->C_DigestUpdate(session, data, length);
  if (rv == CKR_OK) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_digests[session].data.append(reinterpret_cast<char*>(data), length);
  }
  return rv;
}

CK_RV digestFinal(CK_SESSION_HANDLE session, unsigned char* digest, CK_ULONG* length) {
  SessionCall call("C_DigestFinal", session);
  const CK_RV rv = g_target->C_DigestFinal(session, digest, length);
  if (digest != nullptr && rv != CKR_BUFFER_TOO_SMALL) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_digests.erase(session);
  }
  return rv;
}

CK_RV getOperationState(CK_SESSION_HANDLE session, unsigned char* state, CK_ULONG* length) {
  SessionCall call("C_GetOperationState", session);
  if (setting("op_state") == 0) return g_target->C_GetOperationState(session, state, length);
  std::lock_guard<std::mutex> hold(g_lock);
  const auto found = g_digests.find(session);
  if (found == g_digests.end()) return CKR_OPERATION_NOT_INITIALIZED;
  std::string saved(reinterpret_cast<const char*>(&found->second.mechanism),
                    sizeof(CK_MECHANISM_TYPE));
  saved += found->second.data;
  if (state != nullptr) {
    if (*length < saved.size()) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(state, saved.data(), saved.size());
  }
  *length = saved.size();
  return CKR_OK;
}

CK_RV setOperationState(CK_SESSION_HANDLE session, unsigned char* state, CK_ULONG length,
                        CK_OBJECT_HANDLE encryption, CK_OBJECT_HANDLE authentication) {
  SessionCall call("C_SetOperationState", session);
  if (setting("op_state") == 0) {
    return g_target->C_SetOperationState(session, state, length, encryption, authentication);
  }
  if (length < sizeof(CK_MECHANISM_TYPE)) return CKR_SAVED_STATE_INVALID;
  DigestRecord record;
  std::memcpy(&record.mechanism, state, sizeof(CK_MECHANISM_TYPE));
  record.data.assign(reinterpret_cast<char*>(state) + sizeof(CK_MECHANISM_TYPE),
                     length - sizeof(CK_MECHANISM_TYPE));
  unsigned char scratch[128];
  CK_ULONG scratchLength = sizeof scratch;
  g_target->C_DigestFinal(session, scratch, &scratchLength);
  CK_MECHANISM mechanism = {record.mechanism, nullptr, 0};
  CK_RV rv = g_target->C_DigestInit(session, &mechanism);
  if (rv == CKR_OK && !record.data.empty()) {
    rv = g_target->C_DigestUpdate(session, reinterpret_cast<unsigned char*>(record.data.data()),
                                  record.data.size());
  }
  if (rv == CKR_OK) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_digests[session] = record;
  }
  return rv;
}

// ---- Token keys ----

// The two templates of the last C_GenerateKeyPair (0 public, 1 private)
// and the template of the last C_GenerateKey (2): each entry's type and
// value.
using Recorded = std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>>;
Recorded g_lastPair[3];

void recordTemplate(Recorded& into, const CK_ATTRIBUTE* entries, CK_ULONG count) {
  into.clear();
  for (CK_ULONG i = 0; i < count; ++i) {
    into.emplace_back(entries[i].type,
                      std::string(static_cast<const char*>(entries[i].pValue),
                                  entries[i].pValue != nullptr ? entries[i].ulValueLen : 0));
  }
}

int recordIndex(int which) { return which < 0 || which > 2 ? 0 : which; }

// The last C_EncryptInit or C_DecryptInit mechanism: its type and parameter.
CK_MECHANISM_TYPE g_lastMechanism = 0;
std::string g_lastParameter;

void recordMechanism(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_lastMechanism = mechanism->mechanism;
  g_lastParameter.assign(static_cast<const char*>(mechanism->pParameter),
                         mechanism->pParameter != nullptr ? mechanism->ulParameterLen : 0);
}

CK_RV decryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  SessionCall call("C_DecryptInit", session);
  recordMechanism(mechanism);
  return g_target->C_DecryptInit(session, mechanism, key);
}

// The cipher steps: counted and checked for overlap.
CK_RV encryptUpdate(CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength) {
  SessionCall call("C_EncryptUpdate", session);
  return g_target->C_EncryptUpdate(session, in, length, out, outLength);
}

CK_RV decryptUpdate(CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength) {
  SessionCall call("C_DecryptUpdate", session);
  return g_target->C_DecryptUpdate(session, in, length, out, outLength);
}

CK_RV encryptFinal(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLength) {
  SessionCall call("C_EncryptFinal", session);
  return g_target->C_EncryptFinal(session, out, outLength);
}

CK_RV decryptFinal(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLength) {
  SessionCall call("C_DecryptFinal", session);
  return g_target->C_DecryptFinal(session, out, outLength);
}

CK_RV encryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  SessionCall call("C_EncryptInit", session);
  recordMechanism(mechanism);
  if (const long rv = setting("encrypt_init_rv"); rv != 0) return static_cast<CK_RV>(rv);
  return g_target->C_EncryptInit(session, mechanism, key);
}

CK_RV verifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  SessionCall call("C_VerifyRecoverInit", session);
  if (const long rv = setting("verify_recover_init_rv"); rv != 0) return static_cast<CK_RV>(rv);
  return g_target->C_VerifyRecoverInit(session, mechanism, key);
}

// Counts each signing mechanism ("sign_mechanism_<n>", n in decimal).
CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  SessionCall call("C_SignInit", session);
  if (mechanism != nullptr) {
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_counts["sign_mechanism_" + std::to_string(mechanism->mechanism)];
  }
  return g_target->C_SignInit(session, mechanism, key);
}

CK_RV getSlotInfoVendor(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  const CK_RV rv = getSlotInfo(slot, info);
  if (rv == CKR_OK && setting("vendor_slot") != 0) {
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memcpy(info->manufacturerID, "Rainbow", 7);
  }
  return rv;
}

CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  Call call("C_GetMechanismList");
  if (setting("no_dsa_keygen") == 0) return g_target->C_GetMechanismList(slot, list, count);
  CK_ULONG all = 0;
  if (CK_RV rv = g_target->C_GetMechanismList(slot, nullptr, &all); rv != CKR_OK) return rv;
  std::vector<CK_MECHANISM_TYPE> types(all);
  if (CK_RV rv = g_target->C_GetMechanismList(slot, types.data(), &all); rv != CKR_OK) return rv;
  CK_ULONG shown = 0;
  for (CK_ULONG i = 0; i < all; ++i) {
    if (types[i] == CKM_DSA_KEY_PAIR_GEN) continue;
    if (list != nullptr) {
      if (shown >= *count) return CKR_BUFFER_TOO_SMALL;
      list[shown] = types[i];
    }
    ++shown;
  }
  *count = shown;
  return CKR_OK;
}

CK_RV generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* pub,
                      CK_ULONG pubCount, CK_ATTRIBUTE* priv, CK_ULONG privCount,
                      CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey) {
  SessionCall call("C_GenerateKeyPair", session);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    recordTemplate(g_lastPair[0], pub, pubCount);
    recordTemplate(g_lastPair[1], priv, privCount);
  }
  return g_target->C_GenerateKeyPair(session, mechanism, pub, pubCount, priv, privCount, pubKey,
                                     privKey);
}

// ---- Token key generator ----

// C_GetMechanismInfo: mechanism_info_rv refuses it; rsa_min, rsa_max,
// dsa_min and dsa_max replace the limits of the key-pair mechanisms.
CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  Call call("C_GetMechanismInfo");
  if (const long rv = setting("mechanism_info_rv"); rv != 0) return static_cast<CK_RV>(rv);
  const CK_RV rv = g_target->C_GetMechanismInfo(slot, type, info);
  const char* kind = type == CKM_RSA_PKCS_KEY_PAIR_GEN ? "rsa"
                     : type == CKM_DSA_KEY_PAIR_GEN    ? "dsa"
                                                       : nullptr;
  if (rv != CKR_OK || kind == nullptr || info == nullptr) return rv;
  if (const long low = setting((std::string(kind) + "_min").c_str()); low != 0) {
    info->ulMinKeySize = static_cast<CK_ULONG>(low);
  }
  if (const long high = setting((std::string(kind) + "_max").c_str()); high != 0) {
    info->ulMaxKeySize = static_cast<CK_ULONG>(high);
  }
  return rv;
}

// C_GenerateKey: its template kept and its mechanism counted
// ("generate_key_<n>"); SoftHSM2 has no RC2 or RC4 keys, so those are made
// as generic secrets of the same CKA_VALUE_LEN.
CK_RV generateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* entries,
                  CK_ULONG count, CK_OBJECT_HANDLE* key) {
  SessionCall call("C_GenerateKey", session);
  if (mechanism == nullptr) return g_target->C_GenerateKey(session, mechanism, entries, count, key);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    recordTemplate(g_lastPair[2], entries, count);
    ++g_counts["generate_key_" + std::to_string(mechanism->mechanism)];
  }
  CK_MECHANISM generic = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
  const bool stream =
      mechanism->mechanism == CKM_RC2_KEY_GEN || mechanism->mechanism == CKM_RC4_KEY_GEN;
  return g_target->C_GenerateKey(session, stream ? &generic : mechanism, entries, count, key);
}

// ---- end of token keys ----

void readEnvironment() {
  std::lock_guard<std::mutex> hold(g_lock);
  const char* text = std::getenv("ZRPKI_P11TEST");
  std::string rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string pair = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      g_settings[pair.substr(0, equals)] = std::strtol(pair.c_str() + equals + 1, nullptr, 10);
    }
  }
}

bool makeList() {
  if (g_listMade) return true;
  const char* target = std::getenv("ZRPKI_P11TEST_TARGET");
  void* handle =
      dlopen(target != nullptr ? target : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  if (getList == nullptr || getList(&g_target) != CKR_OK) return false;
  readEnvironment();
  g_list = *g_target;
  g_list.C_Initialize = initialize;
  g_list.C_Finalize = finalize;
  g_list.C_GetInfo = getInfo;
  g_list.C_GetSlotList = getSlotList;
  g_list.C_GetSlotInfo = getSlotInfo;
  g_list.C_GetTokenInfo = getTokenInfo;
  g_list.C_InitToken = initToken;
  g_list.C_InitPIN = initPin;
  g_list.C_SetPIN = setPin;
  g_list.C_OpenSession = openSession;
  g_list.C_CloseSession = closeSession;
  g_list.C_CloseAllSessions = closeAllSessions;
  g_list.C_Login = login;
  g_list.C_Logout = logout;
  g_list.C_CreateObject = createObject;
  g_list.C_DestroyObject = destroyObject;
  g_list.C_GetAttributeValue = getAttributeValue;
  g_list.C_FindObjectsInit = findObjectsInit;
  g_list.C_FindObjects = findObjects;
  g_list.C_FindObjectsFinal = findObjectsFinal;
  g_list.C_DigestInit = digestInit;
  g_list.C_DigestUpdate = digestUpdate;
  g_list.C_DigestFinal = digestFinal;
  g_list.C_GetOperationState = getOperationState;
  g_list.C_SetOperationState = setOperationState;
  g_list.C_GetSlotInfo = getSlotInfoVendor;
  g_list.C_EncryptInit = encryptInit;
  g_list.C_DecryptInit = decryptInit;
  g_list.C_EncryptUpdate = encryptUpdate;
  g_list.C_DecryptUpdate = decryptUpdate;
  g_list.C_EncryptFinal = encryptFinal;
  g_list.C_DecryptFinal = decryptFinal;
  g_list.C_SignInit = signInit;
  g_list.C_VerifyRecoverInit = verifyRecoverInit;
  g_list.C_GetMechanismList = getMechanismList;
  g_list.C_GenerateKeyPair = generateKeyPair;
  g_list.C_GetMechanismInfo = getMechanismInfo;
  g_list.C_GenerateKey = generateKey;
  g_listMade = true;
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  if (!makeList()) return CKR_GENERAL_ERROR;
  *list = &g_list;
  return CKR_OK;
}

// The tests' controls.
__attribute__((visibility("default"))) void p11test_set(const char* name, long value) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_settings[name] = value;
}

// Back to the settings of ZRPKI_P11TEST and no counts: the module may stay
// loaded from one test to the next.
__attribute__((visibility("default"))) void p11test_reset(void) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_settings.clear();
    g_counts.clear();
    g_lastCreate.clear();
    g_digests.clear();
    for (Recorded& recorded : g_lastPair) recorded.clear();
  }
  g_overlaps = 0;
  g_searching = 0;
  readEnvironment();
}

__attribute__((visibility("default"))) long p11test_count(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto found = g_counts.find(name);
  return found != g_counts.end() ? found->second : 0;
}

__attribute__((visibility("default"))) int p11test_overlaps(void) { return g_overlaps; }

// Copies at most `room` attribute types of the last template created; their
// number.
// The last cipher init's mechanism type; its parameter (at most `room`
// bytes) in `parameter`, its length the result.
__attribute__((visibility("default"))) int p11test_last_mechanism(unsigned long* type,
                                                                  unsigned char* parameter,
                                                                  int room) {
  std::lock_guard<std::mutex> hold(g_lock);
  *type = g_lastMechanism;
  const int length = static_cast<int>(g_lastParameter.size());
  std::memcpy(parameter, g_lastParameter.data(), std::min(length, room));
  return length;
}

__attribute__((visibility("default"))) int p11test_last_create(unsigned long* types, int room) {
  std::lock_guard<std::mutex> hold(g_lock);
  const int count = static_cast<int>(g_lastCreate.size());
  for (int i = 0; i < count && i < room; ++i) types[i] = g_lastCreate[i];
  return count;
}

// The types of the last generated pair's template `which` (0 public, 1
// private; 2 the last C_GenerateKey's), at most `room`; their number.
__attribute__((visibility("default"))) int p11test_last_pair(int which, unsigned long* types,
                                                             int room) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto& entries = g_lastPair[recordIndex(which)];
  const int count = static_cast<int>(entries.size());
  for (int i = 0; i < count && i < room; ++i) types[i] = entries[i].first;
  return count;
}

// The value of `type` in that template, at most `room` bytes: its length,
// or -1 when the template has no such entry.
__attribute__((visibility("default"))) int p11test_pair_value(int which, unsigned long type,
                                                              unsigned char* out, int room) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (const auto& entry : g_lastPair[recordIndex(which)]) {
    if (entry.first != type) continue;
    const int length = static_cast<int>(entry.second.size());
    std::memcpy(out, entry.second.data(), static_cast<size_t>(length < room ? length : room));
    return length;
  }
  return -1;
}

}  // extern "C"
