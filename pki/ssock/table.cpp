// The secure socket table, module start and stop, and the registrations:
// plain, with a session on the socket, detached and with prefetched bytes.
#include <new>
#include <unordered_map>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crypto/der.h"
#include "pki/loaders.h"
#include "pki/socket/socket.h"
#include "pki/ssock/security.h"
#include "pki/ssock/ssock.h"
#include "pki/verify/verify.h"
#include "ssl_thunks.h"

namespace zrpki::ssock {

namespace {

using Table = std::unordered_map<uint32_t, Zrpki_SSockEntry*>;

Table* g_table = nullptr;
void* g_tableLock = reinterpret_cast<void*>(-1);
int32_t g_starts = 0;

class TableLock {
 public:
  TableLock() { zrpkiex_mutex_lock(0, &g_tableLock); }
  ~TableLock() { zrpkiex_mutex_unlock(0, &g_tableLock); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

uint32_t keyOf(uint64_t sock) { return static_cast<uint32_t>(sock); }

// Stores the entry, replacing (and freeing) one of the same socket.
bool insert(int version, Zrpki_SSockEntry* entry) {
  Zrpki_SSockEntry* replaced = nullptr;
  {
    TableLock lock;
    if (g_table == nullptr) g_table = new (std::nothrow) Table;
    if (g_table == nullptr) {
      ZRPKI_PUSH(version, kModSsock, kErrUnderlying, "creating secure socket table");
      return false;
    }
    Zrpki_SSockEntry*& slot = (*g_table)[keyOf(entry->socket)];
    replaced = slot;
    slot = entry;
  }
  if (replaced != nullptr && replaced != entry) {
    freeEntry(version, replaced);
    zrpki_mem_free(version, replaced);
  }
  return true;
}

bool refuseReRegistration(int version, uint64_t sock, Zrpki_SSockEntry* existing) {
  if (existing == nullptr || existing->policy == nullptr) return false;
  ZRPKI_PUSHF(version, kModSsock, kErrUnderlying,
              "Re-registering non NULL security policy on socket: %d", static_cast<int>(sock));
  return true;
}

// A session on the policy's context in the caller's role; null on failure.
SSL* newSession(int version, Zrpki_Security* policy, int server, uint32_t mode) {
  SSL_CTX* context = nullptr;
  if (zrpki_security_get_context(version, policy, static_cast<long>(mode), &context) != 0) {
    return nullptr;
  }
  SSL* session = mvopenssl_SSL_new(context);
  mvopenssl_SSL_CTX_free(context);  // the session holds its own reference
  if (session == nullptr) {
    zrpki_error_push_openssl(version, kModSsock, __FILE_NAME__, __LINE__, kErrUnderlying,
                             "creating OpenSSL session");
    return nullptr;
  }
  if (server != 0) {
    mvopenssl_SSL_set_accept_state(session);
  } else {
    mvopenssl_SSL_set_connect_state(session);
  }
  return session;
}

Zrpki_SSockEntry* newEntry(int version, uint64_t sock) {
  auto* entry = static_cast<Zrpki_SSockEntry*>(zrpki_mem_alloc(version, sizeof(Zrpki_SSockEntry)));
  if (entry == nullptr) return nullptr;
  *entry = Zrpki_SSockEntry{};
  entry->socket = sock;
  entry->lastCode = kNone;
  return entry;
}

// Puts the new parts into the plain entry of the socket, or into a new
// entry. The parts belong to the entry afterwards (freed on failure).
int store(int version, uint64_t sock, const Zrpki_SSockEntry& parts) {
  Zrpki_SSockEntry* entry = lookUp(sock);
  if (entry != nullptr) {
    if (parts.networkHalf != nullptr) {
      if (entry->session == nullptr && entry->sessionHalf != nullptr) {
        mvopenssl_BIO_free(entry->sessionHalf);
      }
      if (entry->networkHalf != nullptr) mvopenssl_BIO_free(entry->networkHalf);
      entry->networkHalf = parts.networkHalf;
      entry->sessionHalf = parts.sessionHalf;
    }
    if (parts.prefetchCopy != nullptr) {
      if (entry->prefetch != nullptr) mvopenssl_BIO_free(entry->prefetch);
      zrpki_mem_free(version, entry->prefetchCopy);
      entry->prefetch = parts.prefetch;
      entry->prefetchCopy = parts.prefetchCopy;
    }
    entry->session = parts.session;
    entry->policy = parts.policy;
    return 0;
  }
  entry = newEntry(version, sock);
  if (entry != nullptr) {
    const int32_t code = entry->lastCode;
    *entry = parts;
    entry->socket = sock;
    entry->lastCode = code;
    entry->appData = nullptr;
    if (insert(version, entry)) return 0;
    ZRPKI_PUSH(version, kModSsock, kErrUnderlying, "adding socket to sercure socket table");
  }
  Zrpki_SSockEntry doomed = parts;
  doomed.socket = sock;
  freeEntry(version, &doomed);
  if (entry != nullptr) zrpki_mem_free(version, entry);
  return -1;
}

// A socket BIO on the descriptor that leaves it open when freed.
BIO* socketBio(uint64_t sock) {
  const int fd = descriptorOf(sock);
  return fd < 0 ? nullptr : mvopenssl_BIO_new_socket(fd, BIO_NOCLOSE);
}

// A read-only memory buffer over a copy of the bytes; an empty buffer asks
// to retry rather than reporting the end of input.
BIO* prefetchBuffer(int version, const void* data, int count, void** copy, const char* message) {
  *copy = zrpki_mem_alloc(version, static_cast<size_t>(count));
  if (*copy == nullptr) {
    ZRPKI_PUSH(version, kModSsock, kErrMemory, "allocating buffer for data");
    return nullptr;
  }
  memcpy(*copy, data, static_cast<size_t>(count));
  BIO* bio = mvopenssl_BIO_new_mem_buf(*copy, count);
  if (bio == nullptr) {
    zrpki_error_push_openssl(version, kModSsock, __FILE_NAME__, __LINE__, kErrUnderlying, message);
    zrpki_mem_free(version, *copy);
    *copy = nullptr;
    return nullptr;
  }
  mvopenssl_BIO_ctrl(bio, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
  return bio;
}

}  // namespace

Zrpki_SSockEntry* lookUp(uint64_t sock) {
  TableLock lock;
  if (g_table == nullptr) return nullptr;
  const auto found = g_table->find(keyOf(sock));
  return found == g_table->end() ? nullptr : found->second;
}

Zrpki_SSockEntry* lookUpOrPush(int version, uint64_t sock) {
  Zrpki_SSockEntry* entry = lookUp(sock);
  if (entry == nullptr) push(version, kNotRegistered, "socket not registered");
  return entry;
}

void removeEntry(uint64_t sock) {
  TableLock lock;
  if (g_table != nullptr) g_table->erase(keyOf(sock));
}

void freeEntry(int version, Zrpki_SSockEntry* entry) {
  if (entry->session != nullptr) mvopenssl_SSL_free(entry->session);
  if (entry->networkHalf != nullptr) {
    if (entry->session == nullptr && entry->sessionHalf != nullptr) {
      mvopenssl_BIO_free(entry->sessionHalf);
    }
    mvopenssl_BIO_free(entry->networkHalf);
  }
  if (entry->prefetch != nullptr) mvopenssl_BIO_free(entry->prefetch);
  zrpki_mem_free(version, entry->prefetchCopy);
  entry->session = nullptr;
  entry->networkHalf = entry->sessionHalf = entry->prefetch = nullptr;
  entry->prefetchCopy = nullptr;
}

}  // namespace zrpki::ssock

using namespace zrpki::ssock;  // NOLINT(google-build-using-namespace)
using zrpki::kModSsock;

extern "C" {

int zrpki_libssock_init(int version, int fips_mode, const char* lib_dir) {
  if (__atomic_fetch_add(&g_starts, 1, __ATOMIC_SEQ_CST) > 0) return 0;
  if (zrpki_libverify_init(version, fips_mode, lib_dir) == 0) {
    if (mvopenssl_ssl_init(fips_mode, lib_dir) == 1) return 0;
    zrpki_libverify_cleanup(version);
  }
  __atomic_fetch_sub(&g_starts, 1, __ATOMIC_SEQ_CST);
  return -1;
}

int zrpki_libssock_cleanup(int version) {
  const int count = __atomic_sub_fetch(&g_starts, 1, __ATOMIC_SEQ_CST);
  if (count < 0) __atomic_store_n(&g_starts, 0, __ATOMIC_SEQ_CST);
  if (count != 0) return 0;
  Table* table = nullptr;
  {
    TableLock lock;
    table = g_table;
    g_table = nullptr;
  }
  if (table != nullptr) {
    for (auto& [key, entry] : *table) {
      freeEntry(-1, entry);
      zrpki_mem_free(-1, entry);
    }
    delete table;
  }
  zrpkiex_mutex_destroy(version, &g_tableLock);
  g_tableLock = reinterpret_cast<void*>(-1);
  mvopenssl_ssl_cleanup();
  zrpki_libverify_cleanup(version);
  return 0;
}

int zrpkiex_ssock_register_ext(int version, uint64_t sock, Zrpki_Security* policy, int server,
                               uint32_t mode) {
  zrpki::Trace trace("zrpkiex_ssock_register_ext", kModSsock, version, sock, policy, server, mode);
  if (refuseReRegistration(version, sock, lookUp(sock))) return trace.ret(-1);
  Zrpki_SSockEntry parts{};
  if (policy != nullptr) {
    parts.session = newSession(version, policy, server, mode);
    if (parts.session == nullptr) return trace.ret(-1);
    BIO* bio = socketBio(sock);
    if (bio == nullptr) {
      zrpki_error_push_openssl(version, kModSsock, __FILE_NAME__, __LINE__, zrpki::kErrUnderlying,
                               "setting OpenSSL session fd");
      mvopenssl_SSL_free(parts.session);
      return trace.ret(-1);
    }
    mvopenssl_SSL_set_bio(parts.session, bio, bio);
    parts.policy = policy;
  }
  return trace.ret(store(version, sock, parts));
}

int zrpkiex_ssock_register(int version, uint64_t sock, Zrpki_Security* policy, int server) {
  zrpki::Trace trace("zrpkiex_ssock_register", kModSsock, version, sock, policy, server);
  return trace.ret(zrpkiex_ssock_register_ext(version, sock, policy, server, 0));
}

int zrpkiex_ssock_dio_register_ext(int version, uint64_t sock, Zrpki_Security* policy, int server,
                                   uint32_t mode) {
  zrpki::Trace trace("zrpkiex_ssock_dio_register_ext", kModSsock, version, sock, policy, server,
                     mode);
  if (refuseReRegistration(version, sock, lookUp(sock))) return trace.ret(-1);
  Zrpki_SSockEntry parts{};
  if (mvopenssl_BIO_new_bio_pair(&parts.sessionHalf, 0, &parts.networkHalf, 0) != 1) {
    zrpki_error_push_openssl(version, kModSsock, __FILE_NAME__, __LINE__, zrpki::kErrUnderlying,
                             "creating OpenSSL BIO pair");
    return trace.ret(-1);
  }
  if (policy != nullptr) {
    parts.session = newSession(version, policy, server, mode);
    if (parts.session == nullptr) {
      mvopenssl_BIO_free(parts.sessionHalf);
      mvopenssl_BIO_free(parts.networkHalf);
      return trace.ret(-1);
    }
    mvopenssl_SSL_set_bio(parts.session, parts.sessionHalf, parts.sessionHalf);
    parts.policy = policy;
  }
  return trace.ret(store(version, sock, parts));
}

int zrpkiex_ssock_dio_register(int version, uint64_t sock, Zrpki_Security* policy, int server) {
  zrpki::Trace trace("zrpkiex_ssock_dio_register", kModSsock, version, sock, policy, server);
  return trace.ret(zrpkiex_ssock_dio_register_ext(version, sock, policy, server, 0));
}

int zrpkiex_ssock_register_prefetch_ext(int version, uint64_t sock, Zrpki_Security* policy,
                                        int server, const void* data, int32_t count,
                                        uint32_t mode) {
  zrpki::Trace trace("zrpkiex_ssock_register_prefetch_ext", kModSsock, version, sock, policy,
                     server, data, count, mode);
  if (data == nullptr || count <= 0) {
    return trace.ret(zrpkiex_ssock_register_ext(version, sock, policy, server, mode));
  }
  if (refuseReRegistration(version, sock, lookUp(sock))) return trace.ret(-1);
  Zrpki_SSockEntry parts{};
  if (policy == nullptr) {
    parts.prefetch =
        prefetchBuffer(version, data, count, &parts.prefetchCopy, "creating OpenSSL prefetch BIO");
    if (parts.prefetch == nullptr) return trace.ret(-1);
    return trace.ret(store(version, sock, parts));
  }
  parts.session = newSession(version, policy, server, mode);
  if (parts.session == nullptr) return trace.ret(-1);
  BIO* memory =
      prefetchBuffer(version, data, count, &parts.prefetchCopy, "creating OpenSSL read BIO");
  BIO* socket = memory != nullptr ? socketBio(sock) : nullptr;
  if (memory != nullptr && socket == nullptr) {
    zrpki_error_push_openssl(version, kModSsock, __FILE_NAME__, __LINE__, zrpki::kErrUnderlying,
                             "creating OpenSSL write BIO");
    mvopenssl_BIO_free(memory);
  }
  if (socket == nullptr) {
    zrpki_mem_free(version, parts.prefetchCopy);
    mvopenssl_SSL_free(parts.session);
    return trace.ret(-1);
  }
  // The session takes the prefetched bytes in one handshake step, then
  // reads the rest from the socket; switching its input frees the buffer.
  mvopenssl_SSL_set_bio(parts.session, memory, socket);
  mvopenssl_ERR_clear_error();
  mvopenssl_SSL_do_handshake(parts.session);
  mvopenssl_ERR_clear_error();
  mvopenssl_SSL_set_bio(parts.session, socket, socket);
  parts.policy = policy;
  return trace.ret(store(version, sock, parts));
}

int zrpkiex_ssock_register_prefetch(int version, uint64_t sock, Zrpki_Security* policy, int server,
                                    const void* data, int count) {
  zrpki::Trace trace("zrpkiex_ssock_register_prefetch", kModSsock, version, sock, policy, server,
                     data, count);
  return trace.ret(
      zrpkiex_ssock_register_prefetch_ext(version, sock, policy, server, data, count, 0));
}

int zrpkiex_ssock_set_appdata(int version, uint64_t sock, void* data) {
  zrpki::Trace trace("zrpkiex_ssock_set_appdata", kModSsock, version, sock, data);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(-1);
  entry->appData = data;
  return trace.ret(0);
}

int zrpkiex_ssock_get_appdata(int version, uint64_t sock, void** data) {
  zrpki::Trace trace("zrpkiex_ssock_get_appdata", kModSsock, version, sock, data);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (data != nullptr) *data = entry != nullptr ? entry->appData : nullptr;
  return trace.ret(entry != nullptr ? 0 : -1);
}

int zrpkiex_ssock_get_security(int version, uint64_t sock, Zrpki_Security** policy) {
  zrpki::Trace trace("zrpkiex_ssock_get_security", kModSsock, version, sock, policy);
  Zrpki_SSockEntry* entry = lookUp(sock);
  Zrpki_Security* found = entry != nullptr ? entry->policy : nullptr;
  if (policy != nullptr) {
    if (found != nullptr) zrpkiex_security_addref(version, found);
    *policy = found;
  }
  return trace.ret(0);
}

int zrpkiex_ssock_has_security(int version, uint64_t sock) {
  zrpki::Trace trace("zrpkiex_ssock_has_security", kModSsock, version, sock);
  Zrpki_SSockEntry* entry = lookUp(sock);
  return trace.ret(entry != nullptr && entry->policy != nullptr ? 1 : 0);
}

}  // extern "C"
