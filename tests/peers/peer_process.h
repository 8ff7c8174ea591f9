// A test peer process (a script of tests/peers/ run by /usr/bin/python3) that
// the test speaks to through its standard output, one record a line: the
// SMTP sink (smtp_sink.py) and the scripted SMTP peer (smtp_script_peer.py).
// Reading a line waits for the peer: tests wait on its records, never on time.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jxtest {

class PeerProcess {
 public:
  // Starts tests/peers/<script> with the arguments (bytes as they are).
  PeerProcess(const std::string& script, const std::vector<std::string>& arguments);
  // Ends the peer (the end of its standard input) and waits for it.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line of output without its LF; nothing at the end of output.
  std::optional<std::string> readLine();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};

// A record "<event> key=hex key=hex,hex ..." of the sink, decoded.
struct PeerRecord {
  std::string event;
  std::map<std::string, std::string> fields;              // single values
  std::map<std::string, std::vector<std::string>> lists;  // every value as a list

  // The next record of the peer whose event is `event` (others are skipped);
  // an empty event at the end of output.
  static PeerRecord next(PeerProcess& peer, const std::string& event);
};

}  // namespace jxtest
