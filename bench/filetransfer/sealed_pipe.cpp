// The anchor of the agent-to-agent transfer benchmark (transfer_bench.py):
// a file copied over one loopback TCP connection, one process each end,
// doing per frame the protection work a transfer session does and nothing
// else: the body of about 32 KiB (a 20-byte message header and 32236 bytes
// of the file, as an FTXDATA) sealed through the security layer's own
// gss_wrap under an established context (AES over the body, MD5 over the
// sealed body, the header block enciphered), behind a 48-byte frame header;
// the receiver unseals it (the same MD5 and AES) and writes the file. No
// compression, no restart points, no confirmations: the protocol's limit on
// one core per side.
//
//   sealed_pipe recv OUTFILE [QOP]      prints "port=N", takes one connection
//   sealed_pipe send PORT INFILE [QOP]  connects to 127.0.0.1:PORT
// Both end with "bytes=N frames=N"; exit 0 on success.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"
#include "bench/filetransfer/bench_keys.h"

namespace sealedpipe {

constexpr std::size_t kFrameHeader = 48;
constexpr std::size_t kMessageHeader = 20;
constexpr std::size_t kPayload = 32236;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void installKeys() {
  if (!ftbench::installKeys()) die("gss_setCallbacks");
}

bool readAll(int fd, void* data, std::size_t length) {
  auto* p = static_cast<unsigned char*>(data);
  while (length != 0) {
    const ssize_t n = ::read(fd, p, length);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void writeAll(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length != 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n <= 0) die("write");
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

// A length-prefixed handshake token.
void sendToken(int fd, const GSSBuffer& token) {
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(token.length()));
  writeAll(fd, &length, 4);
  writeAll(fd, token.bytes(), token.length());
}

std::vector<unsigned char> readToken(int fd) {
  std::uint32_t length = 0;
  if (!readAll(fd, &length, 4)) die("token length");
  std::vector<unsigned char> token(ntohl(length));
  if (token.size() > 65536 || !readAll(fd, token.data(), token.size())) die("token");
  return token;
}

int send(int port, const char* path, int qop) {
  const int file = ::open(path, O_RDONLY);
  if (file < 0) die(path);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");

  GSSContext context;
  gss_name_t name = nullptr;
  GSSContext::importName(&name, "AGENTA");
  GSSContext::acquireCredential(&context.credential(), name, GSS_JX7_MECHANISM);
  sendToken(s, context.initSecContext(nullptr, 0, name));
  const std::vector<unsigned char> reply = readToken(s);
  context.initSecContext(reply.data(), reply.size());

  std::vector<unsigned char> body(kMessageHeader + kPayload, 0);
  std::memcpy(body.data(), "FTXDATA ", 8);
  unsigned long long bytes = 0, frames = 0;
  for (;;) {
    // A frame's worth of the file, as the sender's stream fills one.
    std::size_t got = 0;
    while (got < kPayload) {
      const ssize_t n = ::read(file, body.data() + kMessageHeader + got, kPayload - got);
      if (n < 0) die("read");
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) break;
    GSSBuffer sealed = context.wrap(body.data(), kMessageHeader + got, qop);
    char header[kFrameHeader];
    std::memset(header, ' ', sizeof header);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08zu", sealed.length());
    std::memcpy(header, digits, 8);
    iovec parts[2] = {{header, kFrameHeader},
                      {const_cast<unsigned char*>(sealed.bytes()), sealed.length()}};
    std::size_t left = kFrameHeader + sealed.length();
    int first = 0;
    while (left != 0) {
      const ssize_t n = ::writev(s, parts + first, 2 - first);
      if (n <= 0) die("writev");
      left -= static_cast<std::size_t>(n);
      auto done = static_cast<std::size_t>(n);
      while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
      if (first < 2) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
      }
    }
    bytes += got;
    ++frames;
    if (got < kPayload) break;
  }
  ::shutdown(s, SHUT_WR);
  char end;
  while (::read(s, &end, 1) > 0) {
  }
  ::close(s);
  ::close(file);
  gss_release_name(nullptr, &name);
  std::printf("bytes=%llu frames=%llu\n", bytes, frames);
  return 0;
}

int receive(const char* path, int qop) {
  (void)qop;  // the sealed header says it
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    die("listen");
  }
  std::printf("port=%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  const int s = ::accept(listener, nullptr, nullptr);
  if (s < 0) die("accept");
  ::close(listener);
  const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file < 0) die(path);

  GSSContext context;
  gss_name_t name = nullptr;
  GSSContext::importName(&name, "AGENTB");
  GSSContext::acquireCredential(&context.credential(), name, GSS_JX7_MECHANISM);
  const std::vector<unsigned char> token = readToken(s);
  sendToken(s, context.acceptSecContext(token.data(), token.size()));

  std::vector<unsigned char> frame(65536);
  std::vector<unsigned char> out;
  out.reserve(1 << 20);
  unsigned long long bytes = 0, frames = 0;
  char header[kFrameHeader];
  while (readAll(s, header, kFrameHeader)) {
    char digits[9] = {};
    std::memcpy(digits, header, 8);
    const std::size_t length = std::strtoul(digits, nullptr, 10);
    if (length == 0 || length > frame.size()) die("frame length");
    if (!readAll(s, frame.data(), length)) die("frame");
    GSSBuffer plain = context.unwrap(frame.data(), length);
    if (plain.length() < kMessageHeader) die("body");
    const std::size_t n = plain.length() - kMessageHeader;
    out.insert(out.end(), plain.bytes() + kMessageHeader, plain.bytes() + plain.length());
    if (out.size() >= (1u << 20) - kPayload) {
      writeAll(file, out.data(), out.size());
      out.clear();
    }
    bytes += n;
    ++frames;
  }
  writeAll(file, out.data(), out.size());
  if (::close(file) != 0) die("close");
  ::close(s);
  gss_release_name(nullptr, &name);
  std::printf("bytes=%llu frames=%llu\n", bytes, frames);
  return 0;
}

}  // namespace sealedpipe

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "recv") == 0) {
    sealedpipe::installKeys();
    return sealedpipe::receive(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
  }
  if (argc >= 4 && std::strcmp(argv[1], "send") == 0) {
    sealedpipe::installKeys();
    return sealedpipe::send(std::atoi(argv[2]), argv[3], argc > 4 ? std::atoi(argv[4]) : 3);
  }
  std::fprintf(stderr, "usage: sealed_pipe recv OUTFILE [QOP] | send PORT INFILE [QOP]\n");
  return 2;
}
