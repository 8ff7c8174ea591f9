// libmvopenssl_ssl.so: the system's OpenSSL 3 ssl library as libmvpki binds
// it. It binds the crypto companion beside it (slot 204, with the loader code
// libmvpki has) and starts and stops that with itself.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "pki/companion_users.h"
#include "pki/loader_support.h"
#include "ssl_companion.h"

namespace {

constexpr int kCryptoInitSlot = 418;
constexpr int kCryptoCleanupSlot = 419;

zrpki_companion::Users g_users;

int cryptoCleanup() {
  auto cleanup =
      reinterpret_cast<int (*)()>(zrpki::slotOf(mvopenssl_cryptolib_interface, kCryptoCleanupSlot));
  return cleanup != nullptr ? cleanup() : -1;
}

// The socket BIO of libmvpki's sessions: OpenSSL's own writes with write(2),
// which raises SIGPIPE when the peer has gone; this one sends with
// MSG_NOSIGNAL, and retries a call that a signal interrupted.
bool retryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

int socketWrite(BIO* bio, const char* data, int length) {
  ssize_t sent;
  do {
    sent = send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  BIO_clear_retry_flags(bio);
  if (sent < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int socketRead(BIO* bio, char* buffer, int size) {
  if (buffer == nullptr) return 0;
  ssize_t got;
  do {
    got = recv(BIO_get_fd(bio, nullptr), buffer, static_cast<size_t>(size), 0);
  } while (got < 0 && errno == EINTR);
  BIO_clear_retry_flags(bio);
  if (got < 0 && retryable(errno)) BIO_set_retry_read(bio);
  if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(got);
}

int socketPuts(BIO* bio, const char* text) {
  return socketWrite(bio, text, static_cast<int>(strlen(text)));
}

// The descriptor lives in the BIO's data as fd + 1 (0: none).
long socketCtrl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      BIO_set_data(bio,
                   reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer)) + 1));
      BIO_set_shutdown(bio, static_cast<int>(number));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD: {
      if (BIO_get_init(bio) == 0) return -1;
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)) - 1);
      if (pointer != nullptr) *static_cast<int*>(pointer) = fd;
      return fd;
    }
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(number));
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int socketDestroy(BIO* bio) {
  if (bio == nullptr) return 0;
  if (BIO_get_shutdown(bio) != 0 && BIO_get_init(bio) != 0)
    close(static_cast<int>(BIO_get_fd(bio, nullptr)));
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

// Made on first use, freed when the companion is unloaded.
class SocketMethod {
 public:
  ~SocketMethod() { BIO_meth_free(method_); }
  BIO_METHOD* get() {
    std::call_once(made_, [this] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                   "socket (MSG_NOSIGNAL)");
      if (m != nullptr && BIO_meth_set_write(m, socketWrite) == 1 &&
          BIO_meth_set_read(m, socketRead) == 1 && BIO_meth_set_puts(m, socketPuts) == 1 &&
          BIO_meth_set_ctrl(m, socketCtrl) == 1 && BIO_meth_set_destroy(m, socketDestroy) == 1) {
        method_ = m;
      } else {
        BIO_meth_free(m);
      }
    });
    return method_;
  }

 private:
  std::once_flag made_;
  BIO_METHOD* method_ = nullptr;
};

SocketMethod g_socketMethod;

}  // namespace

// A socket BIO over `fd` that closes it when freed if `close_flag` is set.
BIO* companion_bio_new_socket(int fd, int close_flag) {
  BIO_METHOD* method = g_socketMethod.get();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio != nullptr) BIO_set_fd(bio, fd, close_flag);
  return bio;
}

extern "C" __attribute__((visibility("default"))) int mvopenssl_ssllib_get_interface(
    int /*version*/, void** table) {
  if (table == nullptr) return -1;
  zrpki_companion::fillSslTable(table);
  return 0;
}

// Releases the crypto companion that slot 204 bound.
void companion_ssl_unload(int version) { mvopenssl_crypto_unload_functions(version); }

int companion_ssl_init(int fips_mode, const char* lib_path) {
  return g_users.start([&] {
    auto init = reinterpret_cast<int (*)(int, const char*)>(
        zrpki::slotOf(mvopenssl_cryptolib_interface, kCryptoInitSlot));
    if (init == nullptr || init(fips_mode, lib_path) != 1) return false;
    if (OPENSSL_init_ssl(0, nullptr) == 1) return true;
    cryptoCleanup();
    return false;
  });
}

// 1 when the last user has gone.
int companion_ssl_cleanup() { return g_users.stop(cryptoCleanup); }
