// Secure socket I/O: single reads and writes through the session, the
// prefetch buffer, the session half or the socket; transfers with a
// deadline; waits, conditions and descriptor sets; the detached network
// half.
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/socket/socket.h"
#include "pki/ssock/security.h"
#include "pki/ssock/ssock.h"
#include "pki/time_values.h"
#include "ssl_thunks.h"

namespace zrpki::ssock {

namespace {

constexpr size_t kChunk = 16384;

int clampLength(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// After a plain buffer operation returned 0 or less.
void bufferFailure(Zrpki_SSockEntry* entry, BIO* bio, int32_t retryCode) {
  if (mvopenssl_BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY) != 0) {
    entry->lastCode = retryCode;
  } else {
    const unsigned long error = mvopenssl_ERR_get_error();
    entry->lastCode = error != 0 ? codeOfReason(error) : kTlsFailure;
  }
}

// A send or recv that failed (-1) or, for recv, found the end (0).
void socketFailure(int version, Zrpki_SSockEntry* entry, int64_t result, bool reading) {
  if (result == 0 && reading) {
    entry->lastCode = kClosed;
    return;
  }
  setSocketErrorFromErrno();
  if (zrpkiex_socket_nonfatal_error(version, zrpkiex_socket_errno(version)) != 0) {
    entry->lastCode = reading ? kWantRead : kWantWrite;
    return;
  }
  mapSystemError(version, entry);
  if (entry->lastCode != kClosed) {
    push(version, reading ? kReadFailed : kWriteFailed,
         reading ? "reading from socket" : "writing to socket");
  }
}

int64_t readOnce(int version, Zrpki_SSockEntry* entry, void* buffer, size_t size) {
  const int length = clampLength(size);
  if (entry->session != nullptr) {
    mvopenssl_ERR_clear_error();
    errno = 0;
    const int got = mvopenssl_SSL_read(entry->session, buffer, length);
    if (got > 0) return got;
    mapFailure(version, entry, got, Op::kRead);
    if (entry->lastCode == kClosed) return 0;
    if (!retryCode(entry->lastCode)) push(version, kReadFailed, "reading from secure socket");
    return got;
  }
  if (entry->prefetch != nullptr) {
    const int got = mvopenssl_BIO_read(entry->prefetch, buffer, length);
    if (got <= 0) bufferFailure(entry, entry->prefetch, kWantRead);
    if (mvopenssl_BIO_ctrl(entry->prefetch, BIO_CTRL_PENDING, 0, nullptr) <= 0) {
      mvopenssl_BIO_free(entry->prefetch);
      zrpki_mem_free(version, entry->prefetchCopy);
      entry->prefetch = nullptr;
      entry->prefetchCopy = nullptr;
    }
    return got;
  }
  if (detached(entry)) {
    const int got = mvopenssl_BIO_read(entry->sessionHalf, buffer, length);
    if (got <= 0) bufferFailure(entry, entry->sessionHalf, kWantRead);
    return got;
  }
  ssize_t got;
  do {
    got = recv(descriptorOf(entry->socket), buffer, static_cast<size_t>(length), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) socketFailure(version, entry, got, true);
  return got;
}

int64_t writeOnce(int version, Zrpki_SSockEntry* entry, const void* data, size_t size) {
  const int length = clampLength(size);
  if (entry->session != nullptr) {
    mvopenssl_ERR_clear_error();
    errno = 0;
    const int put = mvopenssl_SSL_write(entry->session, data, length);
    if (put > 0) return put;
    mapFailure(version, entry, put, Op::kWrite);
    if (!retryCode(entry->lastCode) && entry->lastCode != kClosed) {
      push(version, kWriteFailed, "writing to secure socket");
    }
    return put;
  }
  if (detached(entry)) {
    const int put = mvopenssl_BIO_write(entry->sessionHalf, data, length);
    if (put <= 0) bufferFailure(entry, entry->sessionHalf, kWantWrite);
    return put;
  }
  ssize_t put;
  do {
    // A peer that has gone must not raise SIGPIPE in the host.
    put = send(descriptorOf(entry->socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (put < 0 && errno == EINTR);
  if (put <= 0) socketFailure(version, entry, put < 0 ? -1 : 0, false);
  return put;
}

Zrpki_SSockEntry* attachedEntry(int version, uint64_t sock) {
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry != nullptr && detached(entry)) {
    push(version, kWrongMode, "SSL session uses detached I/O");
    return nullptr;
  }
  return entry;
}

Zrpki_SSockEntry* detachedEntry(int version, uint64_t sock) {
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry != nullptr && !detached(entry)) {
    push(version, kWrongMode, "use non-detached I/O ssock functions");
    return nullptr;
  }
  return entry;
}

// Reads or writes until done, the peer closes (reading) or the deadline
// passes; the count so far, or -1 when a failure ends it.
template <typename Once>
int64_t transfer(int version, Zrpki_SSockEntry* entry, size_t size, const Zrpki_Time* deadline,
                 bool reading, Once once) {
  size_t done = 0;
  while (done < size) {
    const int64_t n = once(done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 && reading) break;
    if (waitCondition(entry->lastCode) == 0) return -1;
    if (waitEntry(version, entry, deadline) <= 0) break;
  }
  return static_cast<int64_t>(done);
}

Zrpki_Time* deadlineOf(Zrpki_Time* deadline, const Zrpki_Time* timeout) {
  if (timeout == nullptr) return nullptr;
  return zrpki_time_deadline(deadline, timeout);
}

bool setsFit(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

}  // namespace

int waitEntry(int version, Zrpki_SSockEntry* entry, const Zrpki_Time* deadline) {
  const int condition = waitCondition(entry->lastCode);
  if (condition == 0) return 0;
  const int rc = zrpkiex_socket_wait_abs(version, entry->socket, condition, deadline);
  if (rc < 0) {
    mapSystemError(version, entry);
    push(version, kWaitFailed, "waiting on socket");
  }
  return rc;
}

int64_t drainNetworkHalf(int version, Zrpki_SSockEntry* entry, unsigned char** buffer) {
  *buffer = nullptr;
  unsigned char* bytes = nullptr;
  size_t count = 0;
  for (;;) {
    const long pending = mvopenssl_BIO_ctrl(entry->networkHalf, BIO_CTRL_PENDING, 0, nullptr);
    if (pending <= 0) break;
    const size_t chunk =
        static_cast<size_t>(pending) < kChunk ? static_cast<size_t>(pending) : kChunk;
    auto* grown = static_cast<unsigned char*>(zrpki_mem_realloc(version, bytes, count + chunk));
    if (grown == nullptr) {
      ZRPKI_PUSH(version, kModSsock, kErrMemory,
                 "reallocating buffer for data that was read from network bio");
      zrpki_mem_free(version, bytes);
      return -1;
    }
    bytes = grown;
    const int got = mvopenssl_BIO_read(entry->networkHalf, bytes + count, static_cast<int>(chunk));
    if (got <= 0) {
      push(version, kReadFailed, "reading from network bio");
      zrpki_mem_free(version, bytes);
      return -1;
    }
    count += static_cast<size_t>(got);
  }
  *buffer = bytes;
  return static_cast<int64_t>(count);
}

}  // namespace zrpki::ssock

using namespace zrpki::ssock;  // NOLINT(google-build-using-namespace)
using zrpki::kModSsock;

extern "C" {

int64_t zrpkiex_ssock_read(int version, uint64_t sock, void* buffer, size_t size) {
  zrpki::Trace trace("zrpkiex_ssock_read", kModSsock, version, sock, buffer, size);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(int64_t{-1});
  return trace.ret(readOnce(version, entry, buffer, size));
}

int64_t zrpkiex_ssock_write(int version, uint64_t sock, const void* data, size_t length) {
  zrpki::Trace trace("zrpkiex_ssock_write", kModSsock, version, sock, data, length);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(int64_t{-1});
  return trace.ret(writeOnce(version, entry, data, length));
}

int64_t zrpkiex_ssock_read_abs(int version, uint64_t sock, void* buffer, size_t size,
                               const Zrpki_Time* deadline) {
  zrpki::Trace trace("zrpkiex_ssock_read_abs", kModSsock, version, sock, buffer, size, deadline);
  Zrpki_SSockEntry* entry = attachedEntry(version, sock);
  if (entry == nullptr) return trace.ret(int64_t{-1});
  auto* bytes = static_cast<unsigned char*>(buffer);
  return trace.ret(transfer(version, entry, size, deadline, true, [&](size_t done) {
    return readOnce(version, entry, bytes + done, size - done);
  }));
}

int64_t zrpkiex_ssock_write_abs(int version, uint64_t sock, const void* data, size_t length,
                                const Zrpki_Time* deadline) {
  zrpki::Trace trace("zrpkiex_ssock_write_abs", kModSsock, version, sock, data, length, deadline);
  Zrpki_SSockEntry* entry = attachedEntry(version, sock);
  if (entry == nullptr) return trace.ret(int64_t{-1});
  const auto* bytes = static_cast<const unsigned char*>(data);
  return trace.ret(transfer(version, entry, length, deadline, false, [&](size_t done) {
    return writeOnce(version, entry, bytes + done, length - done);
  }));
}

int64_t zrpkiex_ssock_read_nb(int version, uint64_t sock, void* buffer, size_t size,
                              const Zrpki_Time* timeout) {
  zrpki::Trace trace("zrpkiex_ssock_read_nb", kModSsock, version, sock, buffer, size, timeout);
  Zrpki_Time deadline{};
  return trace.ret(
      zrpkiex_ssock_read_abs(version, sock, buffer, size, deadlineOf(&deadline, timeout)));
}

int64_t zrpkiex_ssock_write_nb(int version, uint64_t sock, const void* data, size_t length,
                               const Zrpki_Time* timeout) {
  zrpki::Trace trace("zrpkiex_ssock_write_nb", kModSsock, version, sock, data, length, timeout);
  Zrpki_Time deadline{};
  return trace.ret(
      zrpkiex_ssock_write_abs(version, sock, data, length, deadlineOf(&deadline, timeout)));
}

int64_t zrpkiex_ssock_net_bio_write(int version, uint64_t sock, const void* data, size_t length) {
  zrpki::Trace trace("zrpkiex_ssock_net_bio_write", kModSsock, version, sock, data, length);
  Zrpki_SSockEntry* entry = detachedEntry(version, sock);
  if (entry == nullptr) return trace.ret(int64_t{-1});
  if (length == 0 || data == nullptr) {
    ZRPKI_PUSH(version, kModSsock, zrpki::kErrParameter, "count is 0, there's nothing to write");
    return trace.ret(int64_t{-1});
  }
  const int put = mvopenssl_BIO_write(entry->networkHalf, data, clampLength(length));
  if (put <= 0 && mvopenssl_BIO_test_flags(entry->networkHalf, BIO_FLAGS_SHOULD_RETRY) != 0) {
    if (mvopenssl_BIO_test_flags(entry->networkHalf, BIO_FLAGS_READ) != 0) {
      entry->lastCode = kWantRead;
    } else if (mvopenssl_BIO_test_flags(entry->networkHalf, BIO_FLAGS_WRITE) != 0) {
      entry->lastCode = kWantWrite;
    } else {
      entry->lastCode = kTlsFailure;
    }
  }
  return trace.ret(int64_t{put});
}

int64_t zrpkiex_ssock_net_bio_read(int version, uint64_t sock, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_ssock_net_bio_read", kModSsock, version, sock, buffer);
  if (buffer == nullptr) {
    ZRPKI_PUSH(version, kModSsock, zrpki::kErrParameter, "invalid parameter");
    return trace.ret(int64_t{-1});
  }
  *buffer = nullptr;
  Zrpki_SSockEntry* entry = detachedEntry(version, sock);
  if (entry == nullptr) return trace.ret(int64_t{-1});
  return trace.ret(drainNetworkHalf(version, entry, buffer));
}

int64_t zrpkiex_ssock_avail(int version, uint64_t sock) {
  zrpki::Trace trace("zrpkiex_ssock_avail", kModSsock, version, sock);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(int64_t{-1});
  if (entry->session != nullptr) {
    int pending = mvopenssl_SSL_pending(entry->session);
    if (pending == 0) {
      unsigned char byte = 0;
      mvopenssl_ERR_clear_error();
      errno = 0;
      const int got = mvopenssl_SSL_peek(entry->session, &byte, 1);
      if (got <= 0) {
        mapFailure(version, entry, got, Op::kRead);
        if (!retryCode(entry->lastCode) && entry->lastCode != kClosed) {
          return trace.ret(int64_t{-1});
        }
      }
      pending = mvopenssl_SSL_pending(entry->session);
    }
    return trace.ret(int64_t{pending});
  }
  int readable = 0;
  if (ioctl(zrpki::descriptorOf(sock), FIONREAD, &readable) != 0) {
    zrpki::setSocketErrorFromErrno();
    mapSystemError(version, entry);
    return trace.ret(int64_t{-1});
  }
  return trace.ret(int64_t{readable});
}

int64_t zrpkiex_ssock_pending_read(int version, uint64_t sock) {
  zrpki::Trace trace("zrpkiex_ssock_pending_read", kModSsock, version, sock);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(int64_t{-1});
  return trace.ret(int64_t{entry->session != nullptr ? mvopenssl_SSL_pending(entry->session) : 0});
}

int zrpkiex_ssock_wait_cond(int version, uint64_t sock) {
  zrpki::Trace trace("zrpkiex_ssock_wait_cond", kModSsock, version, sock);
  Zrpki_SSockEntry* entry = lookUp(sock);
  return trace.ret(entry != nullptr ? waitCondition(entry->lastCode) : 3);
}

int zrpkiex_ssock_want_read(int version, uint64_t sock) {
  zrpki::Trace trace("zrpkiex_ssock_want_read", kModSsock, version, sock);
  Zrpki_SSockEntry* entry = lookUp(sock);
  return trace.ret(entry != nullptr ? waitCondition(entry->lastCode) & 1 : 1);
}

int zrpkiex_ssock_want_write(int version, uint64_t sock) {
  zrpki::Trace trace("zrpkiex_ssock_want_write", kModSsock, version, sock);
  Zrpki_SSockEntry* entry = lookUp(sock);
  return trace.ret(entry != nullptr ? waitCondition(entry->lastCode) & 2 : 1);
}

int zrpkiex_ssock_should_retry(int version, uint64_t sock) {
  zrpki::Trace trace("zrpkiex_ssock_should_retry", kModSsock, version, sock);
  Zrpki_SSockEntry* entry = lookUp(sock);
  return trace.ret(entry != nullptr && retryCode(entry->lastCode) ? 1 : 0);
}

int zrpkiex_ssock_error(int version, uint64_t sock) {
  zrpki::Trace trace("zrpkiex_ssock_error", kModSsock, version, sock);
  Zrpki_SSockEntry* entry = lookUp(sock);
  return trace.ret(entry != nullptr ? entry->lastCode : kSysError);
}

// Descriptor sets are POSIX fd_sets: a descriptor at or above FD_SETSIZE
// does not fit one and is refused (code 3) instead of writing past it.
int zrpkiex_ssock_fdset(int version, uint64_t sock, void* read_set, void* write_set) {
  zrpki::Trace trace("zrpkiex_ssock_fdset", kModSsock, version, sock, read_set, write_set);
  const int fd = zrpki::descriptorOf(sock);
  if (!setsFit(fd)) {
    ZRPKI_PUSH(version, kModSsock, zrpki::kErrParameter, "socket does not fit a descriptor set");
    return trace.ret(-1);
  }
  Zrpki_SSockEntry* entry = lookUp(sock);
  const int condition = entry != nullptr ? waitCondition(entry->lastCode) : 3;
  if ((condition & 1) != 0 && read_set != nullptr) FD_SET(fd, static_cast<fd_set*>(read_set));
  if ((condition & 2) != 0 && write_set != nullptr) FD_SET(fd, static_cast<fd_set*>(write_set));
  return trace.ret(0);
}

int zrpkiex_ssock_fd_is_set(int version, uint64_t sock, void* read_set, void* write_set) {
  zrpki::Trace trace("zrpkiex_ssock_fd_is_set", kModSsock, version, sock, read_set, write_set);
  const int fd = zrpki::descriptorOf(sock);
  if (!setsFit(fd)) {
    ZRPKI_PUSH(version, kModSsock, zrpki::kErrParameter, "socket does not fit a descriptor set");
    return trace.ret(0);
  }
  Zrpki_SSockEntry* entry = lookUp(sock);
  const int condition =
      entry != nullptr && entry->lastCode != kNone ? waitCondition(entry->lastCode) : 3;
  const bool in = ((condition & 1) != 0 && read_set != nullptr &&
                   FD_ISSET(fd, static_cast<fd_set*>(read_set))) ||
                  ((condition & 2) != 0 && write_set != nullptr &&
                   FD_ISSET(fd, static_cast<fd_set*>(write_set)));
  return trace.ret(in ? 1 : 0);
}

int zrpkiex_ssock_wait_abs(int version, uint64_t sock, const Zrpki_Time* deadline) {
  zrpki::Trace trace("zrpkiex_ssock_wait_abs", kModSsock, version, sock, deadline);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(-1);
  return trace.ret(waitEntry(version, entry, deadline));
}

int zrpkiex_ssock_wait(int version, uint64_t sock, const Zrpki_Time* timeout) {
  zrpki::Trace trace("zrpkiex_ssock_wait", kModSsock, version, sock, timeout);
  Zrpki_Time deadline{};
  return trace.ret(zrpkiex_ssock_wait_abs(version, sock, deadlineOf(&deadline, timeout)));
}

}  // extern "C"
