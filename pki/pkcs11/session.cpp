// A token's pool of open PKCS#11 sessions (taken, used and given back by
// every token operation; grown on request, never shrunk), the login and
// logout of the security officer and the user counted per pooled session,
// and token and PIN management.
#include <cstring>

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/pkcs11/p11_objects.h"

using zrpki::kModPkcs11;
using zrpki::p11Code;

namespace {

// The login registry: logins minus logouts made through one pooled session,
// keyed by module, slot and session handle. Its lock guards the list; the
// records of a token go with the token's pool, whose sessions end its
// logins.
struct LoginRecord {
  Zrpki_P11Lib* lib;
  CK_SLOT_ID slotId;
  CK_SESSION_HANDLE handle;
  int count;
  CK_USER_TYPE userType;
  LoginRecord* next;
};

void* g_loginLock = zrpki::kP11StaticLock;
LoginRecord* g_logins = nullptr;

bool sameSession(const LoginRecord& record, const Zrpki_P11Session& session) {
  const Zrpki_P11Slot* slot = session.token->slot;
  return record.lib == slot->lib && record.slotId == slot->slotId &&
         record.handle == session.handle;
}

// Under the registry lock.
LoginRecord* findLogin(const Zrpki_P11Session& session) {
  for (LoginRecord* record = g_logins; record != nullptr; record = record->next) {
    if (sameSession(*record, session)) return record;
  }
  return nullptr;
}

// Unlinks and frees the records that `matches`; under the registry lock.
template <typename Matches>
void forgetLogins(int version, Matches matches) {
  for (LoginRecord** link = &g_logins; *link != nullptr;) {
    LoginRecord* record = *link;
    if (matches(*record)) {
      *link = record->next;
      zrpki_mem_free(version, record);
    } else {
      link = &record->next;
    }
  }
}

constexpr int32_t kLoginCode = p11Code(zrpki::kP11Login);

void pushLogin(int version, const char* message) {
  ZRPKI_PUSH(version, kModPkcs11, kLoginCode, message);
}

Zrpki_P11Lib* sessionLibOf(const Zrpki_P11Token* token) { return token->slot->lib; }

// A pooled session of `token` for a login, logout or PIN call; null after
// pushing "token is NULL" or `noSession`.
Zrpki_P11Session* sessionFor(int version, Zrpki_P11Token* token, const char* noSession) {
  if (token == nullptr) {
    pushLogin(version, "bad parameter: token is NULL");
    return nullptr;
  }
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, token);
  if (session == nullptr) pushLogin(version, noSession);
  return session;
}

// Makes one module call, `call(functions, handle)`, on a pooled session;
// `failed` names a result other than CKR_OK.
template <typename Call>
int onSession(int version, Zrpki_P11Token* token, const char* noSession, const char* failed,
              Call call) {
  Zrpki_P11Session* session = sessionFor(version, token, noSession);
  if (session == nullptr) return -1;
  const bool ok = zrpki::p11Call(version, sessionLibOf(token), kLoginCode, failed,
                                 [&](CK_FUNCTION_LIST* f) { return call(f, session->handle); });
  zrpki_p11_session_release(version, session);
  return ok ? 0 : -1;
}

int login(int version, Zrpki_P11Token* token, CK_USER_TYPE userType, const unsigned char* pin,
          unsigned long pinLength) {
  Zrpki_P11Session* session =
      sessionFor(version, token, "Failed to aquire PKCS#11 session for login");
  if (session == nullptr) return -1;
  // Only the holder of a session reaches its record, so the registry lock
  // need not be held over the module call.
  int result = -1;
  bool counted = false;
  if (zrpki::p11Lock(version, &g_loginLock)) {
    LoginRecord* record = findLogin(*session);
    if (record != nullptr && record->userType == userType && record->count > 0) {
      ++record->count;
      counted = true;
      result = 0;
    }
    zrpki::p11Unlock(version, &g_loginLock);
  } else {
    counted = true;  // failed: "locking mutex" is on the stack
  }
  if (!counted &&
      zrpki::p11Call(version, sessionLibOf(token), kLoginCode, "C_Login failed with %s",
                     [&](CK_FUNCTION_LIST* f) {
                       return f->C_Login(session->handle, userType, const_cast<unsigned char*>(pin),
                                         pinLength);
                     }) &&
      zrpki::p11Lock(version, &g_loginLock)) {
    // The session's earlier records (logged out meanwhile) give way.
    forgetLogins(version, [&](const LoginRecord& r) { return sameSession(r, *session); });
    auto* record = static_cast<LoginRecord*>(zrpki_mem_alloc(version, sizeof(LoginRecord)));
    if (record == nullptr) {
      pushLogin(version, "out of memory while creating PKCS#11 Session object");
    } else {
      *record = {sessionLibOf(token), token->slot->slotId, session->handle, 1, userType, g_logins};
      g_logins = record;
      result = 0;
    }
    zrpki::p11Unlock(version, &g_loginLock);
  }
  zrpki_p11_session_release(version, session);
  return result;
}

}  // namespace

// ---- The pool ---------------------------------------------------------------

int zrpkiex_p11_token_open_sessions(int version, Zrpki_P11Token* token, int count) {
  zrpki::Trace trace("zrpkiex_p11_token_open_sessions", kModPkcs11, version, token, count);
  const int32_t code = p11Code(zrpki::kP11OpenSession);
  if (token == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, code, "bad parameter: token is NULL");
    return trace.ret(-1);
  }
  if (!zrpki::p11Lock(version, &token->poolLock)) return trace.ret(-1);
  if (count <= token->poolSize) {
    const int size = token->poolSize;
    zrpki::p11Unlock(version, &token->poolLock);
    return trace.ret(size);
  }
  auto* sessions = static_cast<Zrpki_P11Session**>(
      zrpki_mem_realloc(version, token->sessions, count * sizeof(Zrpki_P11Session*)));
  if (sessions != nullptr) token->sessions = sessions;
  auto* inUse = sessions != nullptr
                    ? static_cast<unsigned char*>(zrpki_mem_realloc(version, token->inUse, count))
                    : nullptr;
  if (inUse != nullptr) token->inUse = inUse;
  if (sessions == nullptr || inUse == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, code, "out of memory while resizing PKCS#11 session pool");
  } else {
    Zrpki_P11Lib* lib = sessionLibOf(token);
    for (int index = token->poolSize; index < count; ++index) {
      auto* session =
          static_cast<Zrpki_P11Session*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11Session)));
      if (session == nullptr) {
        ZRPKI_PUSH(version, kModPkcs11, code, "out of memory while creating PKCS#11 session");
        break;
      }
      *session = {token, CK_INVALID_HANDLE, index};
      if (!zrpki::p11Call(version, lib, code, "C_OpenSession failed: %s", [&](CK_FUNCTION_LIST* f) {
            return f->C_OpenSession(token->slot->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                    nullptr, nullptr, &session->handle);
          })) {
        zrpki_mem_free(version, session);
        break;
      }
      token->sessions[index] = session;
      token->inUse[index] = 0;
      token->poolSize = index + 1;
    }
  }
  const int size = token->poolSize;
  zrpki::p11Unlock(version, &token->poolLock);
  return trace.ret(size);
}

Zrpki_P11Session* zrpki_p11_session_acquire(int version, Zrpki_P11Token* token) {
  if (token == nullptr) return nullptr;
  if (!zrpki::p11Lock(version, &token->poolLock)) return nullptr;
  while (token->inUseCount == token->poolSize) {
    if (zrpkiex_cond_wait(version, &token->poolCond, &token->poolLock) != 0) {
      ZRPKI_PUSH(version, kModPkcs11, zrpki::kErrUnderlying, "locking mutex");
      zrpki::p11Unlock(version, &token->poolLock);
      return nullptr;
    }
  }
  int chosen = -1;
  if (token->hint >= 0 && token->hint < token->poolSize && !token->inUse[token->hint]) {
    chosen = token->hint;
  } else {
    for (int i = 0; i < token->poolSize && chosen < 0; ++i) {
      if (!token->inUse[i]) chosen = i;
    }
  }
  if (chosen < 0) {
    ZRPKI_PUSH(version, kModPkcs11, p11Code(zrpki::kP11NoSession),
               "failed to get a free PKCS#11 session");
    zrpki::p11Unlock(version, &token->poolLock);
    return nullptr;
  }
  token->inUse[chosen] = 1;
  ++token->inUseCount;
  token->hint = -1;
  zrpkiex_atomic_inc(version, &token->refs);
  Zrpki_P11Session* session = token->sessions[chosen];
  zrpki::p11Unlock(version, &token->poolLock);
  return session;
}

void zrpki_p11_session_release(int version, Zrpki_P11Session* session) {
  if (session == nullptr) return;
  Zrpki_P11Token* token = session->token;
  if (zrpki::p11Lock(version, &token->poolLock)) {
    token->inUse[session->index] = 0;
    --token->inUseCount;
    token->hint = session->index;
    zrpkiex_cond_signal(version, &token->poolCond);
    zrpki::p11Unlock(version, &token->poolLock);
  }
  zrpkiex_p11_token_release(version, token);
}

void zrpki_p11_token_close_pool(int version, Zrpki_P11Token* token) {
  Zrpki_P11Lib* lib = sessionLibOf(token);
  const CK_SLOT_ID slotId = token->slot->slotId;
  if (zrpki::p11Lock(version, &g_loginLock)) {
    forgetLogins(version, [&](const LoginRecord& r) { return r.lib == lib && r.slotId == slotId; });
    zrpki::p11Unlock(version, &g_loginLock);
  }
  if (zrpki::p11Lock(version, &token->poolLock)) {
    if (token->poolSize > 0) {
      zrpki::p11Call(version, lib, p11Code(zrpki::kP11CloseAll), "C_CloseAllSession failed: %s",
                     [&](CK_FUNCTION_LIST* f) { return f->C_CloseAllSessions(slotId); });
    }
    for (int i = 0; i < token->poolSize; ++i) zrpki_mem_free(version, token->sessions[i]);
    zrpki_mem_free(version, token->sessions);
    zrpki_mem_free(version, token->inUse);
    token->sessions = nullptr;
    token->inUse = nullptr;
    token->poolSize = 0;
    token->inUseCount = 0;
    zrpki::p11Unlock(version, &token->poolLock);
  }
  if (token->poolCond != zrpki::kP11StaticLock && token->poolCond != nullptr) {
    zrpkiex_cond_destroy(version, &token->poolCond, nullptr);
  }
  zrpki::p11DestroyLock(version, &token->poolLock);
}

// ---- Login, logout, token and PIN management -------------------------------

int zrpkiex_p11_token_login_so(int version, Zrpki_P11Token* token, const unsigned char* pin,
                               unsigned long pin_len) {
  zrpki::Trace trace("zrpkiex_p11_token_login_so", kModPkcs11, version, token, zrpki::Secret{pin},
                     zrpki::Secret{&pin_len});
  return trace.ret(login(version, token, CKU_SO, pin, pin_len));
}

int zrpkiex_p11_token_login_user(int version, Zrpki_P11Token* token, const unsigned char* pin,
                                 unsigned long pin_len) {
  zrpki::Trace trace("zrpkiex_p11_token_login_user", kModPkcs11, version, token, zrpki::Secret{pin},
                     zrpki::Secret{&pin_len});
  return trace.ret(login(version, token, CKU_USER, pin, pin_len));
}

int zrpkiex_p11_token_logout(int version, Zrpki_P11Token* token) {
  zrpki::Trace trace("zrpkiex_p11_token_logout", kModPkcs11, version, token);
  Zrpki_P11Session* session =
      sessionFor(version, token, "Failed to aquire PKCS#11 session for logout");
  if (session == nullptr) return trace.ret(-1);
  int result = -1;
  bool done = false;
  if (zrpki::p11Lock(version, &g_loginLock)) {
    LoginRecord* record = findLogin(*session);
    // A record left at 0 by a failed C_Logout counts no login.
    if (record != nullptr && record->count > 0 && --record->count > 0) {
      done = true;
      result = 0;
    }
    zrpki::p11Unlock(version, &g_loginLock);
  } else {
    done = true;
  }
  if (!done) {
    CK_RV rv = CKR_CANT_LOCK;
    {
      zrpki::ModuleCall guard(version, sessionLibOf(token));
      if (guard.ok()) {
        rv = sessionLibOf(token)->functions->C_Logout(session->handle);
        if (rv != CKR_OK) ZRPKI_PUSH(version, kModPkcs11, kLoginCode, nullptr);
      }
    }
    if (rv == CKR_OK && zrpki::p11Lock(version, &g_loginLock)) {
      if (findLogin(*session) != nullptr) {
        forgetLogins(version, [&](const LoginRecord& r) { return sameSession(r, *session); });
        result = 0;
      } else {
        ZRPKI_PUSH(version, kModPkcs11, zrpki::kErrParameter, "null token pointer");
      }
      zrpki::p11Unlock(version, &g_loginLock);
    }
  }
  zrpki_p11_session_release(version, session);
  return trace.ret(result);
}

int zrpkiex_p11_token_init(int version, Zrpki_P11Slot* slot, const unsigned char* so_pin,
                           unsigned long so_pin_len, const char* label) {
  zrpki::Trace trace("zrpkiex_p11_token_init", kModPkcs11, version, slot, zrpki::Secret{so_pin},
                     zrpki::Secret{&so_pin_len}, zrpki::Text{label});
  if (slot == nullptr) return pushLogin(version, "bad parameter: slot is NULL"), trace.ret(-1);
  if (label == nullptr) return pushLogin(version, "bad parameter: label is NULL"), trace.ret(-1);
  // The module reads 32 bytes: a shorter text is padded with blanks.
  unsigned char field[32];
  const size_t length = strnlen(label, sizeof field);
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, label, length);
  const bool ok = zrpki::p11Call(
      version, slot->lib, kLoginCode, "C_InitToken failed with %s", [&](CK_FUNCTION_LIST* f) {
        return f->C_InitToken(slot->slotId, const_cast<unsigned char*>(so_pin), so_pin_len, field);
      });
  return trace.ret(ok ? 0 : -1);
}

int zrpkiex_p11_token_init_user_pin(int version, Zrpki_P11Token* token, const unsigned char* pin,
                                    unsigned long pin_len) {
  zrpki::Trace trace("zrpkiex_p11_token_init_user_pin", kModPkcs11, version, token,
                     zrpki::Secret{pin}, zrpki::Secret{&pin_len});
  return trace.ret(
      onSession(version, token, "Failed to aquire PKCS#11 session for pin init",
                "C_InitPIN failed with %s", [&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE handle) {
                  return f->C_InitPIN(handle, const_cast<unsigned char*>(pin), pin_len);
                }));
}

int zrpkiex_p11_token_set_pin(int version, Zrpki_P11Token* token, const unsigned char* old_pin,
                              unsigned long old_len, const unsigned char* new_pin,
                              unsigned long new_len) {
  zrpki::Trace trace("zrpkiex_p11_token_set_pin", kModPkcs11, version, token,
                     zrpki::Secret{old_pin}, zrpki::Secret{&old_len}, zrpki::Secret{new_pin},
                     zrpki::Secret{&new_len});
  return trace.ret(
      onSession(version, token, "Failed to aquire PKCS#11 session for setting pin",
                "C_SetPIN failed with %s", [&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE handle) {
                  return f->C_SetPIN(handle, const_cast<unsigned char*>(old_pin), old_len,
                                     const_cast<unsigned char*>(new_pin), new_len);
                }));
}
