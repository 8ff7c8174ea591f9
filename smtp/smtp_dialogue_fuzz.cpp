// Fuzz target of the SMTP client's handling of server bytes: a loopback
// server thread sends the input as everything the server says, then closes;
// the client runs a whole send with a login against it. The client must end
// with an outcome whose inserts keep their bounds, whatever the replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "smtp/smtp_dialogue.h"

namespace {

// The listening socket, made once.
int listener(std::uint16_t* port) {
  static std::uint16_t bound = 0;
  static const int fd = [] {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    bound = ntohs(address.sin_port);
    return s;
  }();
  *port = bound;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint16_t port = 0;
  const int fd = listener(&port);
  std::thread server([fd, data, size] {
    const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    for (std::size_t sent = 0; sent < size;) {
      const ssize_t n = send(conn, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(conn, SHUT_WR);
    char sink[4096];
    while (recv(conn, sink, sizeof sink, 0) > 0) {
    }
    close(conn);
  });
  smtp::Environment environment;
  environment.port = port;
  environment.tickCount = [] { return std::uint64_t{0}; };
  environment.sleep = [](std::uint32_t) {};
  smtp::Session session;
  session.server = "127.0.0.1";
  session.computerName = "fuzz";
  session.user = "user";
  session.password = "password";
  session.timeoutSeconds = 5;
  const smtp::Output output;
  smtp::MessageChain message;
  message.push_back(std::make_unique<smtp::TextPart>("Subject: s\r\n\r\n.body\r\n"));
  const smtp::Outcome outcome =
      smtp::sendMail(output, environment, session, "a@x", {"b@y", "c@y"}, message);
  server.join();
  if (outcome.inserts.size() > smtp::Inserts::kMax) std::abort();
  return 0;
}
