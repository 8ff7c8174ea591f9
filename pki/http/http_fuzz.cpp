// Fuzzes the HTTP response reader with bytes from peers: the first byte
// chooses the size limit (none, the CONNECT answer's 4096 bytes, or 64) and
// whether the body is wanted; the rest arrives on a socket that the peer
// then closes. A response read must hold its body within what was read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "crypto_thunks.h"
#include "pki/fuzz_support.h"
#include "pki/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::loadCryptoCompanion();
  if (size < 1 || size > 65536) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const int buffer = 1 << 18;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (write(pair[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  close(pair[1]);
  BIO* bio = mvopenssl_BIO_new(mvopenssl_BIO_s_socket());
  if (bio == nullptr) std::abort();
  mvopenssl_BIO_ctrl(bio, BIO_C_SET_FD, BIO_CLOSE, &pair[0]);
  const size_t limits[] = {0, 4096, 64};
  zrpki::HttpResponse response;
  const int status = zrpki::zrpki_http_read_response(
      zrpkifuzz::kVersion, bio, nullptr, limits[data[0] % 3], (data[0] & 4) != 0, &response);
  if (status >= 0 &&
      (status == 0 || response.bodyOffset + response.bodyLength > response.buffer.size()))
    std::abort();
  mvopenssl_BIO_free_all(bio);
  mvopenssl_ERR_clear_error();
  return 0;
}
