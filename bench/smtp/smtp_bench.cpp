// Mail library benchmark. Encoding: the composition's base64 and
// quoted-printable lines in MB/s beside Python's binascii (b2a_base64,
// b2a_qp) and quopri and `openssl base64`, on the same bytes in the same run.
// Sending: a 100 MB attachment through the composition and the SMTP dialogue
// to the aiosmtpd sink (its size limit lifted) beside a raw TCP copy of the
// same bytes over loopback. Prints MB/s and the ratios ours / anchor.
//
// Usage: smtp_bench [--megabytes N] [--send-megabytes N]   (defaults 16 and 100)
// Run it from the repository's root (the sink is tests/peers/smtp_sink.py)
// in a release build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "smtp/composition.h"
#include "smtp/mime.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Text of 70-character lines with a few 8-bit letters and blanks.
std::string latinText(std::size_t size) {
  std::mt19937 random(11);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEF.,=\xe4\xf6\xfc\xe9";
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    for (int i = 0; i < 70; ++i) text.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    text.push_back('\n');
  }
  text.resize(size);
  return text;
}

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// The output of a command line (the shell runs it).
std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

double ours(const std::string& bytes, bool base64) {
  std::string out;
  const auto start = Clock::now();
  if (base64) {
    smtp::base64Lines(bytes, &out);
  } else {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t lf = std::min(bytes.find('\n', at), bytes.size());
      smtp::quotedPrintableLine(std::string_view(bytes).substr(at, lf - at), &out);
      at = lf + 1;
    }
  }
  const double elapsed = seconds(start);
  return megabytes(bytes.size()) / elapsed;
}

void encodingRow(const char* what, double candidate, double anchor, const char* anchorName) {
  std::printf("%-18s ours %8.1f MB/s   %-22s %8.1f MB/s   ratio %.2f\n", what, candidate,
              anchorName, anchor, anchor > 0 ? candidate / anchor : 0.0);
}

void encoding(std::size_t size) {
  const std::string dir = "/tmp/smtp_bench." + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string binary = randomBytes(size);
  const std::string text = latinText(size);
  writeFile(dir + "/binary", binary);
  writeFile(dir + "/text", text);
  const double base64 = ours(binary, true);
  const double qp = ours(text, false);

  const std::string python =
      "/usr/bin/python3 -c 'import binascii,quopri,sys,time\n"
      "b=open(sys.argv[1],\"rb\").read(); t=open(sys.argv[2],\"rb\").read()\n"
      "def rate(f,d):\n s=time.perf_counter(); f(d); return len(d)/1e6/(time.perf_counter()-s)\n"
      "print(rate(lambda d:[binascii.b2a_base64(d[i:i+57]) for i in range(0,len(d),57)],b))\n"
      "print(rate(binascii.b2a_qp,t))\n"
      "print(rate(quopri.encodestring,t))' " +
      dir + "/binary " + dir + "/text";
  double pyBase64 = 0, pyQp = 0, pyQuopri = 0;
  std::sscanf(commandOutput(python).c_str(), "%lf %lf %lf", &pyBase64, &pyQp, &pyQuopri);

  const auto start = Clock::now();
  const int rc = std::system(("openssl base64 -in " + dir + "/binary -out /dev/null").c_str());
  const double openssl = rc == 0 ? megabytes(size) / seconds(start) : 0;

  std::printf("encoding %zu MB\n", size >> 20);
  encodingRow("base64", base64, pyBase64, "python binascii");
  encodingRow("base64", base64, openssl, "openssl base64");
  encodingRow("quoted-printable", qp, pyQp, "python binascii b2a_qp");
  encodingRow("quoted-printable", qp, pyQuopri, "python quopri");
  std::system(("rm -rf " + dir).c_str());
}

// The sink as a child: its standard input ends it; its output gives the port
// and the message record.
struct Sink {
  pid_t pid = -1;
  int input = -1;
  FILE* output = nullptr;

  Sink() {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    char* argv[] = {
        const_cast<char*>("/usr/bin/python3"), const_cast<char*>("tests/peers/smtp_sink.py"),
        const_cast<char*>("--size-limit"),     const_cast<char*>("0"),
        const_cast<char*>("--sizes-only"),     nullptr};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    close(from[1]);
    input = to[1];
    output = fdopen(from[0], "r");
  }
  ~Sink() {
    close(input);
    std::fclose(output);
    waitpid(pid, nullptr, 0);
  }
  // The first hexadecimal value of the next line's `key=`.
  std::string next(const char* key) {
    char line[4096];
    if (std::fgets(line, sizeof line, output) == nullptr) return "";
    const char* at = std::strstr(line, key);
    std::string value;
    for (at = at != nullptr ? at + std::strlen(key) : line;
         at[0] != '\0' && at[1] != '\0' && at[0] != ' ' && at[0] != ',' && at[0] != '\n'; at += 2) {
      value.push_back(static_cast<char>(std::stoi(std::string(at, 2), nullptr, 16)));
    }
    return value;
  }
};

double rawCopy(const std::string& bytes) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::size_t received = 0;
  std::thread reader([&] {
    const int peer = accept(listener, nullptr, nullptr);
    char buffer[65536];
    for (ssize_t n; (n = read(peer, buffer, sizeof buffer)) > 0;) received += n;
    close(peer);
  });
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto start = Clock::now();
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n =
        write(client, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  close(client);
  reader.join();
  const double elapsed = seconds(start);
  close(listener);
  return received == bytes.size() ? megabytes(bytes.size()) / elapsed : 0;
}

void sending(std::size_t size) {
  const std::string path = "/tmp/smtp_bench_attachment." + std::to_string(getpid());
  const std::string bytes = randomBytes(size);
  writeFile(path, bytes);
  Sink sink;
  const std::string ports = sink.next("ports=");
  smtp::Environment environment = smtp::Environment::system();
  environment.port = static_cast<std::uint16_t>(std::stoi(ports));
  smtp::Session session;
  session.server = "127.0.0.1";
  session.computerName = "bench";
  session.timeoutSeconds = 600;
  const std::string entry = path + std::string(3, '\0');
  const char* attachments[] = {entry.c_str(), nullptr};
  const char* to[] = {"b@y", nullptr};
  smtp::MailRequest request;
  request.sender = "a@x";
  request.to = to;
  request.subject = "bench";
  request.body = "the attachment\n";
  request.attachments = attachments;
  const smtp::Mapi mapi;
  const smtp::Output output;
  const auto start = Clock::now();
  const smtp::Outcome outcome = smtp::composeAndSend(output, environment, mapi, session, request);
  const double elapsed = seconds(start);
  const std::string received = sink.next("size=");
  unlink(path.c_str());
  const double mail = megabytes(size) / elapsed;
  const double raw = rawCopy(bytes);
  std::printf("sending %zu MB (%s, %s bytes at the sink)\n", size >> 20,
              outcome.ok() ? "sent" : ("failed " + std::to_string(outcome.number)).c_str(),
              received.c_str());
  std::printf("%-18s ours %8.1f MB/s   %-22s %8.1f MB/s   ratio %.2f\n", "attachment", mail,
              "raw TCP copy", raw, raw > 0 ? mail / raw : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t encode = 16, send = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--megabytes") == 0 && i + 1 < argc) {
      encode = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--send-megabytes") == 0 && i + 1 < argc) {
      send = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--megabytes N] [--send-megabytes N]\n", argv[0]);
      return 2;
    }
  }
  encoding(encode << 20);
  sending(send << 20);
  return 0;
}
