// Test support: `openssl` command peers (s_client, s_server) with piped
// standard input and output, and the command's certificate fingerprint. It
// needs nothing of libmvpki, so tests that reach the library only through
// its interface table use it too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ssocktest {

// `openssl <args>` (or `<program> <args>`) with its standard input and
// output on pipes (standard error joins the output when `withErrors`).
class OpensslPeer {
 public:
  explicit OpensslPeer(const std::vector<std::string>& args, bool withErrors = false,
                       const char* program = "openssl");
  ~OpensslPeer();
  OpensslPeer(const OpensslPeer&) = delete;
  OpensslPeer& operator=(const OpensslPeer&) = delete;
  void write(const std::string& text);
  void closeInput();
  // Reads the output until it holds `text` or ends; everything read so far.
  const std::string& readUntil(const std::string& text);
  // Reads once more; false at the end of the output.
  bool more();
  // Waits for the end of the output and of the process; its exit status.
  int finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
};

// The port of an `openssl s_server` peer, read from its "ACCEPT" line.
int acceptedPort(OpensslPeer& server);

// The SHA-1 fingerprint `openssl x509 -fingerprint -sha1` prints for a PEM
// certificate, as hexadecimal digits without colons.
std::string sha1Fingerprint(const std::string& certPath);

}  // namespace ssocktest
