// Slots and tokens of a loaded PKCS#11 module: one shared object per slot id
// and one live token object per slot, iterators over the slots and over the
// slots with a token, and the slot and token information as texts and
// numbers.
#include <cstring>

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/pkcs11/p11_objects.h"

using zrpki::kModPkcs11;
using zrpki::p11Code;

namespace {

void pushParam(int version, const char* message) {
  ZRPKI_PUSH(version, kModPkcs11, p11Code(zrpki::kP11Param), message);
}

// Runs `read` on an information record (`kept`) under `lock`, reading the
// record first with `fetch` (which names its own failures) and keeping its
// texts with `keep`, when none is kept or `refresh` is set. 0 or -1.
template <typename Info, typename Fetch, typename Keep, typename Read>
int withInfo(int version, void** lock, Info*& kept, bool refresh, Fetch fetch, Keep keep,
             Read read) {
  if (!zrpki::p11Lock(version, lock)) return -1;
  int result = 0;
  if (kept == nullptr || refresh) {
    if (kept == nullptr) kept = static_cast<Info*>(zrpki_mem_alloc(version, sizeof(Info)));
    if (kept == nullptr || !fetch(kept)) {
      zrpki_mem_free(version, kept);
      kept = nullptr;
      result = -1;
    } else {
      keep(*kept);
    }
  }
  if (result == 0) read(*kept);
  zrpki::p11Unlock(version, lock);
  return result;
}

template <typename Read>
int withSlotInfo(int version, Zrpki_P11Slot* slot, bool refresh, Read read) {
  const auto fetch = [&](CK_SLOT_INFO* info) {
    return zrpki::p11Call(
        version, slot->lib, p11Code(zrpki::kP11SlotInfo), "C_GetSlotInfo() failed with %s",
        [&](CK_FUNCTION_LIST* f) { return f->C_GetSlotInfo(slot->slotId, info); });
  };
  const auto keep = [&](const CK_SLOT_INFO& info) {
    zrpki::p11CopyTrimmed(slot->description, info.slotDescription, sizeof info.slotDescription);
    zrpki::p11CopyTrimmed(slot->manufacturer, info.manufacturerID, sizeof info.manufacturerID);
  };
  return withInfo(version, &slot->lock, slot->info, refresh, fetch, keep, read);
}

template <typename Read>
int withTokenInfo(int version, Zrpki_P11Token* token, bool refresh, Read read) {
  const auto fetch = [&](CK_TOKEN_INFO* info) {
    return zrpki::p11Call(
        version, token->slot->lib, p11Code(zrpki::kP11TokenInfo), "C_GetTokenInfo() failed with %s",
        [&](CK_FUNCTION_LIST* f) { return f->C_GetTokenInfo(token->slot->slotId, info); });
  };
  const auto keep = [&](const CK_TOKEN_INFO& info) {
    zrpki::p11CopyTrimmed(token->label, info.label, sizeof info.label);
    zrpki::p11CopyTrimmed(token->manufacturer, info.manufacturerID, sizeof info.manufacturerID);
    zrpki::p11CopyTrimmed(token->model, info.model, sizeof info.model);
    zrpki::p11CopyTrimmed(token->serialNumber, info.serialNumber, sizeof info.serialNumber);
    zrpki::p11CopyTrimmed(token->utcTime, info.utcTime, sizeof info.utcTime);
  };
  return withInfo(version, &token->infoLock, token->info, refresh, fetch, keep, read);
}

// The two arguments every creator and step needs; pushes `code` with the
// message of the first one missing. Whether both are there.
bool bothGiven(int version, int32_t code, const void* first, const char* firstMissing,
               const void* second, const char* secondMissing) {
  if (first != nullptr && second != nullptr) return true;
  ZRPKI_PUSH(version, kModPkcs11, code, first == nullptr ? firstMissing : secondMissing);
  return false;
}

// One reference more on an object with a count, traced as `function`.
template <typename Object>
int addReference(const char* function, int version, Object* object) {
  zrpki::Trace trace(function, kModPkcs11, version, object);
  if (object != nullptr) zrpkiex_atomic_inc(version, &object->refs);
  return trace.ret(0);
}

// Drops one reference under `lock`. True when it was the last one: the lock
// is then still held for the caller to unlink the object. `failed` is set
// when the lock could not be taken (the count is unchanged).
bool dropLast(int version, void** lock, int64_t* refs, bool& failed) {
  failed = !zrpki::p11Lock(version, lock);
  if (failed) return false;
  if (zrpkiex_atomic_dec(version, refs) == 0) return true;
  zrpki::p11Unlock(version, lock);
  return false;
}

// Releases an iterator: at its last reference drops its module reference
// and frees it with `ids` (null for none).
template <typename Iter>
int releaseIter(const char* function, int version, Iter* iter, CK_SLOT_ID* ids) {
  zrpki::Trace trace(function, kModPkcs11, version, iter);
  if (iter != nullptr && zrpkiex_atomic_dec(version, &iter->refs) == 0) {
    zrpkiex_p11_lib_release(version, iter->lib);
    zrpki_mem_free(version, ids);
    zrpki_mem_free(version, iter);
  }
  return trace.ret(0);
}

// Copies of `texts` into the optional `outs`, all or none. 0 or -1.
int copyTexts(int version, const char* const* texts, char** const* outs, int count) {
  char* made[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < count; ++i) {
    if (outs[i] == nullptr) continue;
    made[i] = zrpki_mem_strdup(version, texts[i]);
    if (made[i] == nullptr) {
      for (char* text : made) zrpki_mem_free(version, text);
      return -1;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (outs[i] != nullptr) *outs[i] = made[i];
  }
  return 0;
}

void setOptional(int* out, int value) {
  if (out != nullptr) *out = value;
}
void setOptional(unsigned long* out, CK_ULONG value) {
  if (out != nullptr) *out = value;
}

// Hands out the hardware and firmware versions of a slot or token record.
struct Versions {
  int *hwMajor, *hwMinor, *fwMajor, *fwMinor;
  template <typename Info>
  void operator()(const Info& info) const {
    setOptional(hwMajor, info.hardwareVersion.major);
    setOptional(hwMinor, info.hardwareVersion.minor);
    setOptional(fwMajor, info.firmwareVersion.major);
    setOptional(fwMinor, info.firmwareVersion.minor);
  }
};

// Copies of texts an object keeps from its record, taken while `with` holds
// the record's lock (after reading it when needed). 0 or -1.
template <typename With, size_t N>
int keptTexts(int version, With with, const char* const (&texts)[N], char** const (&outs)[N]) {
  int copied = -1;
  const int result = with([&](const auto&) { copied = copyTexts(version, texts, outs, N); });
  return result == 0 ? copied : -1;
}

}  // namespace

// ---- Slot objects -----------------------------------------------------------

Zrpki_P11Slot* zrpki_p11_lib_get_slot(int version, Zrpki_P11Lib* lib, CK_SLOT_ID slotId) {
  if (!zrpki::p11Lock(version, &lib->slotLock)) return nullptr;
  int index = 0;
  while (index < lib->slotCount && lib->slotIds[index] != slotId) ++index;
  Zrpki_P11Slot* slot = nullptr;
  if (index == lib->slotCount) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(zrpki::kP11Slot), "unknown PKCS#11 slot id: %08lx",
                static_cast<unsigned long>(slotId));
  } else if (lib->slots[index] != nullptr) {
    slot = lib->slots[index];
    zrpkiex_atomic_inc(version, &slot->refs);
  } else {
    slot = static_cast<Zrpki_P11Slot*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11Slot)));
    if (slot == nullptr) {
      ZRPKI_PUSH(version, kModPkcs11, p11Code(zrpki::kP11Slot),
                 "out of memory while creating PKCS#11 slot");
    } else {
      std::memset(slot, 0, sizeof *slot);
      slot->refs = 1;
      slot->lib = lib;
      slot->slotId = slotId;
      slot->lock = zrpki::kP11StaticLock;
      lib->slots[index] = slot;
      zrpkiex_p11_lib_addref(version, lib);
    }
  }
  zrpki::p11Unlock(version, &lib->slotLock);
  return slot;
}

int zrpki_p11_slot_fetch_info(int version, Zrpki_P11Slot* slot, int refresh) {
  return withSlotInfo(version, slot, refresh != 0, [](const CK_SLOT_INFO&) {});
}

int zrpkiex_p11_slot_addref(int version, Zrpki_P11Slot* slot) {
  return addReference("zrpkiex_p11_slot_addref", version, slot);
}

int zrpkiex_p11_slot_release(int version, Zrpki_P11Slot* slot) {
  zrpki::Trace trace("zrpkiex_p11_slot_release", kModPkcs11, version, slot);
  if (slot == nullptr) return trace.ret(0);
  Zrpki_P11Lib* lib = slot->lib;
  bool failed = false;
  if (!dropLast(version, &lib->slotLock, &slot->refs, failed)) return trace.ret(failed ? -1 : 0);
  zrpki_mem_free(version, slot->info);
  for (int i = 0; i < lib->slotCount; ++i) {
    if (lib->slots[i] == slot) lib->slots[i] = nullptr;
  }
  zrpki::p11Unlock(version, &lib->slotLock);
  zrpkiex_p11_lib_release(version, lib);
  zrpki::p11DestroyLock(version, &slot->lock);
  zrpki_mem_free(version, slot);
  return trace.ret(0);
}

int zrpkiex_p11_slot_get_flags(int version, Zrpki_P11Slot* slot, int* flags) {
  zrpki::Trace trace("zrpkiex_p11_slot_get_flags", kModPkcs11, version, slot, flags);
  if (slot == nullptr) return pushParam(version, "bad parameter: slot is NULL"), trace.ret(-1);
  if (flags == nullptr) return pushParam(version, "bad parameter: flags is NULL"), trace.ret(-1);
  return trace.ret(withSlotInfo(version, slot, true, [&](const CK_SLOT_INFO& info) {
    *flags = static_cast<int>(info.flags);
  }));
}

int zrpkiex_p11_slot_get_vend_info(int version, Zrpki_P11Slot* slot, char** manufacturer,
                                   char** description) {
  zrpki::Trace trace("zrpkiex_p11_slot_get_vend_info", kModPkcs11, version, slot, manufacturer,
                     description);
  if (slot == nullptr) return pushParam(version, "bad parameter: slot is NULL"), trace.ret(-1);
  const auto with = [&](auto read) { return withSlotInfo(version, slot, false, read); };
  return trace.ret(keptTexts(version, with, {slot->manufacturer, slot->description},
                             {manufacturer, description}));
}

int zrpkiex_p11_slot_get_vers_info(int version, Zrpki_P11Slot* slot, int* hw_major, int* hw_minor,
                                   int* fw_major, int* fw_minor) {
  zrpki::Trace trace("zrpkiex_p11_slot_get_vers_info", kModPkcs11, version, slot, hw_major,
                     hw_minor, fw_major, fw_minor);
  if (slot == nullptr) return pushParam(version, "bad parameter: slot is NULL"), trace.ret(-1);
  return trace.ret(
      withSlotInfo(version, slot, false, Versions{hw_major, hw_minor, fw_major, fw_minor}));
}

// ---- Slot iterators ---------------------------------------------------------

int zrpkiex_p11_slot_iter_create(int version, Zrpki_P11Lib* lib, Zrpki_P11SlotIter** iter) {
  zrpki::Trace trace("zrpkiex_p11_slot_iter_create", kModPkcs11, version, lib, iter);
  const int32_t code = p11Code(zrpki::kP11SlotIterCreate);
  if (!bothGiven(version, code, lib, "bad parameter: library is NULL", iter,
                 "bad parameter: iterator is NULL")) {
    return trace.ret(-1);
  }
  auto* made = static_cast<Zrpki_P11SlotIter*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11SlotIter)));
  if (made == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, code, "out of memory while creating PKCS#11 slot iterator");
    return trace.ret(-1);
  }
  made->refs = 1;
  made->lib = lib;
  made->next = 0;
  zrpkiex_p11_lib_addref(version, lib);
  *iter = made;
  return trace.ret(0);
}

int zrpkiex_p11_slot_iter_next(int version, Zrpki_P11SlotIter* iter, Zrpki_P11Slot** next) {
  zrpki::Trace trace("zrpkiex_p11_slot_iter_next", kModPkcs11, version, iter, next);
  const int32_t code = p11Code(zrpki::kP11SlotIterNext);
  if (!bothGiven(version, code, iter, "bad parameter: iterator is NULL", next,
                 "bad parameter: next is NULL")) {
    return trace.ret(-1);
  }
  if (iter->next >= iter->lib->slotCount) return trace.ret(0);
  const int index = iter->next++;
  const CK_SLOT_ID id = iter->lib->slotIds[index];
  *next = zrpki_p11_lib_get_slot(version, iter->lib, id);
  if (*next == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, code, "failed to get slot: index=%d, id=0x%08lx", index,
                static_cast<unsigned long>(id));
    return trace.ret(-1);
  }
  return trace.ret(1);
}

int zrpkiex_p11_slot_iter_addref(int version, Zrpki_P11SlotIter* iter) {
  return addReference("zrpkiex_p11_slot_iter_addref", version, iter);
}

int zrpkiex_p11_slot_iter_release(int version, Zrpki_P11SlotIter* iter) {
  return releaseIter("zrpkiex_p11_slot_iter_release", version, iter, nullptr);
}

// ---- Token objects ----------------------------------------------------------

int zrpkiex_p11_slot_get_token(int version, Zrpki_P11Slot* slot, Zrpki_P11Token** token) {
  zrpki::Trace trace("zrpkiex_p11_slot_get_token", kModPkcs11, version, slot, token);
  const int32_t code = p11Code(zrpki::kP11SlotToken);
  if (!bothGiven(version, code, slot, "bad parameter: slot is NULL", token,
                 "bad parameter: token is NULL")) {
    return trace.ret(-1);
  }
  if (!zrpki::p11Lock(version, &slot->lock)) return trace.ret(-1);
  // A token whose count reached zero is on its way out under this lock.
  if (slot->token != nullptr && __atomic_load_n(&slot->token->refs, __ATOMIC_SEQ_CST) >= 1) {
    zrpkiex_atomic_inc(version, &slot->token->refs);
    *token = slot->token;
    zrpki::p11Unlock(version, &slot->lock);
    return trace.ret(0);
  }
  auto* made = static_cast<Zrpki_P11Token*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11Token)));
  if (made == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, code, "out of memory while getting PKCS#11 token");
    zrpki::p11Unlock(version, &slot->lock);
    return trace.ret(-1);
  }
  std::memset(made, 0, sizeof *made);
  made->refs = 1;
  made->slot = slot;
  zrpkiex_atomic_inc(version, &slot->refs);
  made->poolLock = zrpki::kP11StaticLock;
  made->poolCond = zrpki::kP11StaticLock;
  made->infoLock = zrpki::kP11StaticLock;
  made->hint = -1;
  if (zrpkiex_p11_token_open_sessions(version, made, 1) != 1) {
    ZRPKI_PUSH(version, kModPkcs11, code, "failed to set initial PKCS#11 session pool size to 1");
    zrpki::p11Unlock(version, &slot->lock);
    zrpkiex_p11_token_release(version, made);
    return trace.ret(-1);
  }
  slot->token = made;
  *token = made;
  zrpki::p11Unlock(version, &slot->lock);
  return trace.ret(0);
}

int zrpki_p11_token_fetch_info(int version, Zrpki_P11Token* token, int refresh) {
  return withTokenInfo(version, token, refresh != 0, [](const CK_TOKEN_INFO&) {});
}

int zrpkiex_p11_token_addref(int version, Zrpki_P11Token* token) {
  return addReference("zrpkiex_p11_token_addref", version, token);
}

int zrpkiex_p11_token_release(int version, Zrpki_P11Token* token) {
  zrpki::Trace trace("zrpkiex_p11_token_release", kModPkcs11, version, token);
  if (token == nullptr) return trace.ret(0);
  Zrpki_P11Slot* slot = token->slot;
  bool failed = false;
  if (!dropLast(version, &slot->lock, &token->refs, failed)) return trace.ret(failed ? -1 : 0);
  if (slot->token == token) slot->token = nullptr;
  zrpki::p11Unlock(version, &slot->lock);
  zrpki_mem_free(version, token->info);
  zrpki_p11_token_close_pool(version, token);
  zrpkiex_p11_slot_release(version, slot);
  zrpki::p11DestroyLock(version, &token->infoLock);
  zrpki_mem_free(version, token);
  return trace.ret(0);
}

int zrpkiex_p11_token_get_label(int version, Zrpki_P11Token* token, char** label) {
  zrpki::Trace trace("zrpkiex_p11_token_get_label", kModPkcs11, version, token, label);
  if (token == nullptr) return pushParam(version, "bad parameter: token is NULL"), trace.ret(-1);
  if (label == nullptr) return pushParam(version, "bad parameter: label is NULL"), trace.ret(-1);
  const auto with = [&](auto read) { return withTokenInfo(version, token, true, read); };
  return trace.ret(keptTexts(version, with, {token->label}, {label}));
}

int zrpkiex_p11_token_get_time(int version, Zrpki_P11Token* token, char** time) {
  zrpki::Trace trace("zrpkiex_p11_token_get_time", kModPkcs11, version, token, time);
  if (token == nullptr) return pushParam(version, "bad parameter: token is NULL"), trace.ret(-1);
  if (time == nullptr) return pushParam(version, "bad parameter: time is NULL"), trace.ret(-1);
  const auto with = [&](auto read) { return withTokenInfo(version, token, true, read); };
  return trace.ret(keptTexts(version, with, {token->utcTime}, {time}));
}

int zrpkiex_p11_token_get_vend_info(int version, Zrpki_P11Token* token, char** manufacturer,
                                    char** model, char** serial) {
  zrpki::Trace trace("zrpkiex_p11_token_get_vend_info", kModPkcs11, version, token, manufacturer,
                     model, serial);
  if (token == nullptr) return pushParam(version, "bad parameter: token is NULL"), trace.ret(-1);
  const auto with = [&](auto read) { return withTokenInfo(version, token, false, read); };
  return trace.ret(keptTexts(version, with,
                             {token->manufacturer, token->model, token->serialNumber},
                             {manufacturer, model, serial}));
}

int zrpkiex_p11_token_get_ver_info(int version, Zrpki_P11Token* token, int* hw_major, int* hw_minor,
                                   int* fw_major, int* fw_minor) {
  zrpki::Trace trace("zrpkiex_p11_token_get_ver_info", kModPkcs11, version, token, hw_major,
                     hw_minor, fw_major, fw_minor);
  if (token == nullptr) return pushParam(version, "bad parameter: token is NULL"), trace.ret(-1);
  return trace.ret(
      withTokenInfo(version, token, false, Versions{hw_major, hw_minor, fw_major, fw_minor}));
}

int zrpkiex_p11_token_get_flags(int version, Zrpki_P11Token* token, int* flags) {
  zrpki::Trace trace("zrpkiex_p11_token_get_flags", kModPkcs11, version, token, flags);
  if (token == nullptr) return pushParam(version, "bad parameter: token is NULL"), trace.ret(-1);
  if (flags == nullptr) return pushParam(version, "bad parameter: flags is NULL"), trace.ret(-1);
  return trace.ret(withTokenInfo(version, token, true, [&](const CK_TOKEN_INFO& info) {
    *flags = static_cast<int>(info.flags);
  }));
}

int zrpkiex_p11_token_get_sess_info(int version, Zrpki_P11Token* token, unsigned long* max_sessions,
                                    unsigned long* sessions, unsigned long* max_rw_sessions,
                                    unsigned long* rw_sessions) {
  zrpki::Trace trace("zrpkiex_p11_token_get_sess_info", kModPkcs11, version, token, max_sessions,
                     sessions, max_rw_sessions, rw_sessions);
  if (token == nullptr) return pushParam(version, "bad parameter: token is NULL"), trace.ret(-1);
  return trace.ret(withTokenInfo(version, token, true, [&](const CK_TOKEN_INFO& info) {
    setOptional(max_sessions, info.ulMaxSessionCount);
    setOptional(sessions, info.ulSessionCount);
    setOptional(max_rw_sessions, info.ulMaxRwSessionCount);
    setOptional(rw_sessions, info.ulRwSessionCount);
  }));
}

int zrpkiex_p11_token_get_pin_info(int version, Zrpki_P11Token* token, unsigned long* min_len,
                                   unsigned long* max_len) {
  zrpki::Trace trace("zrpkiex_p11_token_get_pin_info", kModPkcs11, version, token, min_len,
                     max_len);
  if (token == nullptr) return pushParam(version, "bad parameter: token is NULL"), trace.ret(-1);
  return trace.ret(withTokenInfo(version, token, false, [&](const CK_TOKEN_INFO& info) {
    setOptional(min_len, info.ulMinPinLen);
    setOptional(max_len, info.ulMaxPinLen);
  }));
}

int zrpkiex_p11_token_get_mem_info(int version, Zrpki_P11Token* token, unsigned long* total_public,
                                   unsigned long* free_public, unsigned long* total_private,
                                   unsigned long* free_private) {
  zrpki::Trace trace("zrpkiex_p11_token_get_mem_info", kModPkcs11, version, token, total_public,
                     free_public, total_private, free_private);
  if (token == nullptr) return pushParam(version, "bad parameter: token is NULL"), trace.ret(-1);
  return trace.ret(withTokenInfo(version, token, true, [&](const CK_TOKEN_INFO& info) {
    setOptional(total_public, info.ulTotalPublicMemory);
    setOptional(free_public, info.ulFreePublicMemory);
    setOptional(total_private, info.ulTotalPrivateMemory);
    setOptional(free_private, info.ulFreePrivateMemory);
  }));
}

// ---- Token iterators --------------------------------------------------------

int zrpkiex_p11_token_iter_create(int version, Zrpki_P11Lib* lib, Zrpki_P11TokenIter** iter) {
  zrpki::Trace trace("zrpkiex_p11_token_iter_create", kModPkcs11, version, lib, iter);
  const int32_t code = p11Code(zrpki::kP11TokenIterCreate);
  if (!bothGiven(version, code, lib, "bad parameter: library is NULL", iter,
                 "bad parameter: iterator is NULL")) {
    return trace.ret(-1);
  }
  auto* made =
      static_cast<Zrpki_P11TokenIter*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11TokenIter)));
  if (made == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, code, "out of memory while creating PKCS#11 token iterator");
    return trace.ret(-1);
  }
  std::memset(made, 0, sizeof *made);
  made->refs = 1;
  made->lib = lib;
  zrpkiex_p11_lib_addref(version, lib);
  CK_ULONG count = 0;
  bool ok = zrpki::p11Call(
      version, lib, code, "failed to determine number of tokens: %s",
      [&](CK_FUNCTION_LIST* f) { return f->C_GetSlotList(CK_TRUE, nullptr, &count); });
  if (ok) {
    made->slotIds = static_cast<CK_SLOT_ID*>(
        zrpki_mem_alloc(version, (count > 0 ? count : 1) * sizeof(CK_SLOT_ID)));
    if (made->slotIds == nullptr) {
      ZRPKI_PUSH(version, kModPkcs11, code, "out of memory while creating PKCS#11 token iterator");
      ok = false;
    }
  }
  ok = ok &&
       zrpki::p11Call(version, lib, code, "failed to get token list: %s", [&](CK_FUNCTION_LIST* f) {
         return f->C_GetSlotList(CK_TRUE, made->slotIds, &count);
       });
  if (!ok) {
    zrpkiex_p11_token_iter_release(version, made);
    return trace.ret(-1);
  }
  made->count = static_cast<int>(count);
  *iter = made;
  return trace.ret(0);
}

int zrpkiex_p11_token_iter_next(int version, Zrpki_P11TokenIter* iter, Zrpki_P11Token** next) {
  zrpki::Trace trace("zrpkiex_p11_token_iter_next", kModPkcs11, version, iter, next);
  const int32_t code = p11Code(zrpki::kP11TokenIterNext);
  if (!bothGiven(version, code, iter, "bad parameter: iterator is NULL", next,
                 "bad parameter: next is NULL")) {
    return trace.ret(-1);
  }
  if (iter->next >= iter->count) return trace.ret(0);
  const int index = iter->next++;
  const CK_SLOT_ID id = iter->slotIds[index];
  Zrpki_P11Slot* slot = zrpki_p11_lib_get_slot(version, iter->lib, id);
  if (slot == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, code, "failed to get slot: index=%d, id=0x%08lx", index,
                static_cast<unsigned long>(id));
    return trace.ret(-1);
  }
  const int got = zrpkiex_p11_slot_get_token(version, slot, next);
  zrpkiex_p11_slot_release(version, slot);
  if (got != 0) {
    ZRPKI_PUSHF(version, kModPkcs11, code, "failed to get token from slot: index=%d, id=0x%08lx",
                index, static_cast<unsigned long>(id));
    return trace.ret(-1);
  }
  return trace.ret(1);
}

int zrpkiex_p11_token_iter_addref(int version, Zrpki_P11TokenIter* iter) {
  return addReference("zrpkiex_p11_token_iter_addref", version, iter);
}

int zrpkiex_p11_token_iter_release(int version, Zrpki_P11TokenIter* iter) {
  return releaseIter("zrpkiex_p11_token_iter_release", version, iter,
                     iter != nullptr ? iter->slotIds : nullptr);
}
