// The list of the server's CPs that the agent tries in turn: the primary CP
// ([TCP/IP] cp) and the CPs of [CP_LIST], at most one per port, and the
// connect cycle over them (connectToCp, connectToNextCp) that ends with the
// server link named or with none (checkCpConnections). Host names are
// resolved on the context's resolver thread; the loop thread only takes
// resolved addresses. The CPs' ServerData records steer the choice
// (cpSelection) and announce further CPs, which [CP_LIST] keeps once the
// announcing link has logged on (a ServerData comes before the handshake,
// from whoever answered the connect).
//
// Threads: the loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agent/base/inet_address.h"
#include "agent/base/tstring.h"

namespace jx7 {

class CExSocket;
class CrsFrame;

struct CpConnection {
  net::InetAddress address;
  bool tried = false;
};

// The value of a CP's ServerData record: the CP's name and the server's
// system name (32 characters each, blank-padded or NUL-ended), 8 bytes not
// read, the selection number as four digits, then the CP list text.
struct ServerDataValue {
  std::string cpName;
  std::string system;
  int selection = 0;
  const char* list = nullptr;
  std::size_t listLength = 0;
};
// False for a value shorter than 76 bytes or a selection number that is no
// four digits.
bool parseServerData(const std::uint8_t* value, std::size_t length, ServerDataValue* out);

class CpList {
 public:
  explicit CpList(CrsFrame& frame);

  // Starts a connect cycle on the server slot's link: false (2000074 logged)
  // when no CP is configured. The addresses are resolved first; the connect
  // follows on the loop thread.
  bool connectToCp();
  // Whether the ini file names a CP to connect to: empty when it does, else
  // the line that says what is wrong with [TCP/IP] cp (missing, or not
  // host:port) and [CP_LIST].
  std::string checkConfiguration() const;
  // The host of [TCP/IP] cp as the connect cycle takes it; empty when none.
  tstring primaryHost();
  // Reads the CP texts and resolves them; `done` runs on the loop thread
  // with the new list in place (true when it has an entry). False, and no
  // call of `done`, when no CP is configured.
  bool createCpList(std::function<void(bool notEmpty)> done);
  // Moves a randomly chosen entry to the front.
  void setRandomCPFirst();
  // Appends a copy unless an entry has its port; marked tried unless
  // `keepUntried`. False when not added.
  bool addCpConnection(const net::InetAddress& address, bool keepUntried);
  // Connects the first untried entry, on `socket` or on a new link; true
  // when a connect was started.
  bool connectToNextCp(CExSocket* socket);
  // Names the server link (state connected, greeting sent) or settles that
  // there is none (state not connected).
  void checkCpConnections();
  // The ServerData of a CP of this system: selection number and CP list text.
  void cpSelection(CExSocket* link, int selection, const char* text, std::size_t length);
  // Writes announced CPs into [CP_LIST] (not the primary port); the texts
  // are "host:port" entries separated by ';', each checked first.
  void writeCpServerList(const char* text, std::size_t length);
  // Writes the CPs that the link's ServerData announced into [CP_LIST]:
  // called once the logon answer has come on that link.
  void writeAnnouncedCps(CExSocket& link);
  // Deletes the [CP_LIST] key of a port.
  void deleteCpListEntry(int port);
  void traceCpList(const char* caller) const;
  void freeCpList();

  // A CP text: host and port (the primary one from [TCP/IP] cp).
  struct Text {
    tstring host;
    int port = 0;
    bool primary = false;
  };
  // The entries of a CP list text ("host:port" separated by ';', ending at
  // a NUL) that may go into [CP_LIST]: a host name or IP literal of at most
  // 255 characters, a port from 1 to 65535; others are logged and skipped.
  static std::vector<Text> parseCpTexts(const char* text, std::size_t length);

  const std::vector<CpConnection>& entries() const noexcept { return list_; }
  std::uint16_t primaryPort() const noexcept { return primaryPort_; }
  // A number from 0 to 32767 for setRandomCPFirst (tests set their own).
  std::function<int()> random;

 private:
  // The configured CP texts, primary first; the selection is switched off
  // by a primary text that ends with "!".
  std::vector<Text> readTexts();
  struct Resolved {
    net::InetAddress address;
    tstring error;
  };
  // Resolves the texts on the resolver thread; `done` runs on the loop
  // thread with one answer per text unless a newer cycle began meanwhile.
  bool resolveTexts(
      std::vector<Text> texts,
      std::function<void(const std::vector<Text>&, const std::vector<Resolved>&)> done);

  CrsFrame& frame_;
  std::vector<CpConnection> list_;
  std::uint16_t primaryPort_ = 0;
  std::uint64_t cycle_ = 0;  // answers of an earlier cycle are dropped
  std::minstd_rand generator_;
};

}  // namespace jx7
