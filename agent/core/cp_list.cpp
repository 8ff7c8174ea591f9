#include "agent/core/cp_list.h"

#include <sys/random.h>

#include <algorithm>
#include <memory>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/journal.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/function_trace.h"
#include "agent/core/settings.h"
#include "platform/profile.h"

namespace jx7 {
namespace {

std::uint32_t randomSeed() {
  std::uint32_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
    seed = static_cast<std::uint32_t>(frameTick());
  }
  return seed == 0 ? 1 : seed;
}

// The port of a text: its leading number when that is a port (1-65535), else 0.
int portOf(const tstring& text) {
  return readPort(std::string_view(text.c_str(), text.length())).port;
}

}  // namespace

CpList::CpList(CrsFrame& frame) : frame_(frame), generator_(randomSeed()) {
  random = [this] { return static_cast<int>(generator_() % 32768); };
}

std::vector<CpList::Text> CpList::readTexts() {
  std::vector<Text> texts;
  const std::string ini = frame_.iniPath.c_str();
  std::string cp = platform::getProfileString(ini, "TCP/IP", "cp", "");
  if (cp.size() > 255) cp.resize(255);
  const bool only = !cp.empty() && cp.back() == '!';
  if (only) {
    cp.pop_back();
    if (frame_.server != nullptr) frame_.server->selection = 0;
  }
  primaryPort_ = 0;
  if (!cp.empty()) {
    tstring host, portText;
    net::InetAddress::splitHostPort(tstring(cp.c_str()), host, portText);
    const int port = portOf(portText);
    primaryPort_ = static_cast<std::uint16_t>(port);
    if (port != 0) texts.push_back(Text{host, port, true});
  }
  if (only) return texts;
  for (const std::string& key : platform::getProfileKeys(ini, "CP_LIST")) {
    const int port = portOf(tstring(key.c_str()));
    std::string host = platform::getProfileString(ini, "CP_LIST", key, "");
    if (host.size() > 255) host.resize(255);
    if (port != 0 && !host.empty()) texts.push_back(Text{tstring(host.c_str()), port, false});
  }
  return texts;
}

tstring CpList::primaryHost() {
  for (const Text& text : readTexts()) {
    if (text.primary) return text.host;
  }
  return tstring();
}

std::string CpList::checkConfiguration() const {
  const std::string ini = frame_.iniPath.c_str();
  std::string cp = platform::getProfileString(ini, "TCP/IP", "cp", "");
  const bool only = !cp.empty() && cp.back() == '!';
  if (only) cp.pop_back();
  if (!cp.empty()) {
    tstring host, portText;
    net::InetAddress::splitHostPort(tstring(cp.c_str()), host, portText);
    if (host.empty() || portOf(portText) == 0) {
      return "Wrong configuration, [TCP/IP] cp='" + cp +
             "' is not the host and port of the server's CP (host:port).";
    }
    return std::string();
  }
  for (const std::string& key : platform::getProfileKeys(ini, "CP_LIST")) {
    if (portOf(tstring(key.c_str())) != 0 &&
        !platform::getProfileString(ini, "CP_LIST", key, "").empty()) {
      return std::string();
    }
  }
  return "Wrong configuration, [TCP/IP] cp is not set and [CP_LIST] names no CP: the agent has "
         "no server to connect to (cp=host:port).";
}

bool CpList::resolveTexts(
    std::vector<Text> texts,
    std::function<void(const std::vector<Text>&, const std::vector<Resolved>&)> done) {
  AgentContext* context = AgentContext::instance();
  if (texts.empty() || context == nullptr) return false;
  auto answers = std::make_shared<std::vector<Resolved>>(texts.size());
  auto shared = std::make_shared<std::vector<Text>>(std::move(texts));
  const std::uint64_t cycle = cycle_;
  return context->workers.resolve(
      [shared, answers] {
        for (std::size_t i = 0; i < shared->size(); ++i) {
          const Text& t = (*shared)[i];
          Resolved& a = (*answers)[i];
          try {
            a.address = net::InetAddress::getByName(t.host, t.port);
            if (a.address.getFamily() == 0) a.error = "no usable address";
          } catch (RuntimeException& e) {
            a.error = e.what();
          }
        }
      },
      [this, cycle, shared, answers, done = std::move(done)] {
        if (cycle != cycle_) return;  // a newer cycle has begun
        done(*shared, *answers);
      });
}

bool CpList::createCpList(std::function<void(bool notEmpty)> done) {
  traceFunctionEntry("createCpList");
  freeCpList();
  ++cycle_;
  return resolveTexts(readTexts(), [this, done = std::move(done)](
                                       const std::vector<Text>& texts,
                                       const std::vector<Resolved>& answers) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const Text& t = texts[i];
      const Resolved& a = answers[i];
      if (!a.error.empty()) {
        if (t.primary) {
          agentLog().trace(Priority::kWarning,
                           "Unable to obtain address for parameter cp= for '%s', reason '%s'.",
                           t.host.c_str(), a.error.c_str());
        } else {
          agentLog().trace(Priority::kWarning, "Unable to obtain address for '%s', reason '%s'.",
                           t.host.c_str(), a.error.c_str());
        }
        continue;
      }
      addCpConnection(a.address, true);
    }
    setRandomCPFirst();
    traceCpList("createCpList");
    done(!list_.empty());
  });
}

bool CpList::connectToCp() {
  traceFunctionEntry("connectToCp");
  CExSocket* link = frame_.serverLink();
  if (link != nullptr) link->partnerName[0] = '\0';
  frame_.setServerState(SRV_STATE_INCONNECT);
  if (frame_.server != nullptr) frame_.server->selection = 10000;
  const std::string system = std::string(frame_.systemName) + "|";
  agentLog().log(2000072, system.c_str());
  const bool listed = createCpList([this, system](bool notEmpty) {
    if (!notEmpty || !connectToNextCp(frame_.serverLink())) {
      agentLog().log(2000074, system.c_str());
      frame_.setServerState(SRV_STATE_NOTCONNECTED);
    }
  });
  if (!listed) {
    agentLog().log(2000074, system.c_str());
    // The check timer tries again (the ini file may name CPs by then).
    frame_.setServerState(SRV_STATE_NOTCONNECTED);
    return false;
  }
  if (traceAt(kTraceTcpIp, '5') && frame_.server != nullptr) {
    agentTrace().trace("         InitInstance: server->idx = %d", frame_.server->index);
  }
  return true;
}

void CpList::setRandomCPFirst() {
  const std::size_t n = list_.size();
  if (n < 2) return;
  const std::size_t k =
      static_cast<std::size_t>(static_cast<double>(random()) / 32768.0 * static_cast<double>(n));
  if (k == 0 || k >= n) return;
  CpConnection chosen = list_[k];
  list_.erase(list_.begin() + static_cast<long>(k));
  list_.insert(list_.begin(), chosen);
}

bool CpList::addCpConnection(const net::InetAddress& address, bool keepUntried) {
  for (const CpConnection& entry : list_) {
    if (entry.address.getPort() == address.getPort()) return false;
  }
  list_.push_back(CpConnection{address, !keepUntried});
  return true;
}

bool CpList::connectToNextCp(CExSocket* socket) {
  for (;;) {
    CpConnection* entry = nullptr;
    for (CpConnection& e : list_) {
      if (!e.tried) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) return false;
    CExSocket* link = socket != nullptr ? socket : CExSocket::createSocket();
    if (link == nullptr) return false;
    link->partnerName[0] = '\0';
    traceCpList("connectToNextCp");
    if (traceAt(kTraceTcpIp, '5')) {
      agentTrace().trace("         connectToNextCp: server->idx = %d", link->index);
    }
    entry->tried = true;
    link->kind = kLinkCp;
    if (link->myConnect(entry->address, true, false)) return true;
    if (frame_.serverLink() != link) CExSocket::deleteSocket(link);
    socket = nullptr;
  }
}

void CpList::checkCpConnections() {
  traceFunctionEntry("checkCpConnections");
  if (traceAt(kTraceTcpIp, '5')) agentTrace().trace("checkCpConnections");
  traceCpList("checkCpConnections");
  ServerRecord* server = frame_.server.get();
  if (server == nullptr) return;
  for (int i = frame_.firstLinkIndex; i < kSocketTableSize; ++i) {
    const CExSocket* s = frame_.sockets[i];
    if (s != nullptr && s->kind == kLinkCp && s->tick != 0) return;  // still under way
  }
  CExSocket* best = nullptr;
  for (int i = frame_.firstLinkIndex; i < kSocketTableSize && best == nullptr; ++i) {
    CExSocket* s = frame_.sockets[i];
    if (s != nullptr && s->kind == kLinkCp && s->tick == 0 && s->connected) best = s;
  }
  if (best != nullptr && best->index != server->index) {
    server->index = best->index;
    if (traceAt(kTraceTcpIp, '5')) {
      agentTrace().trace("         checkCpConnections: server->idx = %d", server->index);
    }
  }
  for (int i = frame_.firstLinkIndex; i < kSocketTableSize; ++i) {
    CExSocket* s = frame_.sockets[i];
    if (s != nullptr && s->kind == kLinkCp && i != server->index && s->tick == 0 && !s->connected) {
      CExSocket::deleteSocket(s);
    }
  }
  if (best == nullptr) {
    frame_.setServerState(SRV_STATE_NOTCONNECTED);
    agentLog().log(2000074, (std::string(frame_.systemName) + "|").c_str());
    agentLog().log(2000355, (std::to_string(frame_.connectInterval) + "|").c_str());
    return;
  }
  freeCpList();
  frame_.serverSince = frameTick();
  if (const AgentContext* context = AgentContext::instance()) {
    frame_.serverSession = context->sessionId.load();
  }
  frame_.setServerState(SRV_STATE_CONNECTED);
  best->pingTime = 0;
  best->sendExecutorData();
}

void CpList::traceCpList(const char* caller) const {
  if (!traceAt(kTraceTcpIp, '3')) return;
  agentTrace().trace("%s: cpList=0x%p", caller, static_cast<const void*>(list_.data()));
  for (const CpConnection& entry : list_) {
    agentTrace().trace("%s: cpList entry: %s, %s", caller,
                       entry.address.toStringAsIpAddressAndPort().c_str(),
                       entry.address.getHostName().c_str());
  }
}

void CpList::freeCpList() { list_.clear(); }

namespace {

// A host text that may go into [CP_LIST]: a host name or an IP literal of
// at most 255 characters (nothing that could break the ini file's lines,
// sections or keys).
bool isCpHostText(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// A port text of decimal digits only, 1 to 65535; 0 otherwise.
int cpPortText(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 0xFFFF ? port : 0;
}

}  // namespace

std::vector<CpList::Text> CpList::parseCpTexts(const char* text, std::size_t length) {
  std::vector<Text> entries;
  std::size_t start = 0;
  while (start < length) {
    std::size_t stop = start;
    while (stop < length && text[stop] != ';' && text[stop] != '\0') ++stop;
    const std::string entry(text + start, stop - start);
    const bool end = stop >= length || text[stop] == '\0';
    start = stop + 1;
    if (!entry.empty()) {
      tstring host, portText;
      net::InetAddress::splitHostPort(tstring(entry.c_str()), host, portText);
      const int port = cpPortText(portText.c_str());
      if (isCpHostText(host.c_str()) && port != 0) {
        entries.push_back(Text{host, port, false});
      } else if (port != 0 || !portText.empty()) {
        agentLog().trace(Priority::kWarning,
                         "Error during CP selection. Message from CP contains invalid data.");
      }
    }
    if (end) break;
  }
  return entries;
}

void CpList::cpSelection(CExSocket* link, int selection, const char* text, std::size_t length) {
  traceFunctionEntry("cpSelection");
  if (traceAt(kTraceTcpIp, '5')) agentTrace().trace("cpSelection");
  ServerRecord* server = frame_.server.get();
  if (server == nullptr || link == nullptr) return;
  link->tick = 0;
  CExSocket* dropped = nullptr;
  if (server->selection == 0) {
    selection = 0;
  } else {
    CExSocket* drop = link;
    if (selection < server->selection && selection != 9999) {
      drop = nullptr;
      for (int i = frame_.firstLinkIndex; i < kSocketTableSize && drop == nullptr; ++i) {
        CExSocket* s = frame_.sockets[i];
        if (s != nullptr && s != link && s->kind == kLinkCp && s->tick == 0 && s->connected) {
          drop = s;
        }
      }
      server->selection = selection;
    }
    if (drop != nullptr) {
      agentLog().log(2000076, (std::string(drop->partnerName) + "|").c_str());
      drop->Close();
      dropped = drop;
    }
  }
  const bool search = selection > 1;
  const int slot = dropped != nullptr ? dropped->index : -1;
  const std::uint64_t serial = dropped != nullptr ? dropped->serial() : 0;
  // Goes on with the next untried CP, or names the server link.
  auto next = [this, search, slot, serial] {
    if (search && connectToNextCp(slot >= 0 ? CExSocket::find(slot, serial) : nullptr)) return;
    checkCpConnections();
  };
  const std::vector<Text> texts = parseCpTexts(text, length);
  const int linkSlot = link->index;
  const std::uint64_t linkSerial = link->serial();
  const bool resolving = resolveTexts(texts, [this, search, next, linkSlot, linkSerial](
                                                 const std::vector<Text>& entries,
                                                 const std::vector<Resolved>& answers) {
    // The announcing link; gone or reused meanwhile, its CPs are not kept.
    CExSocket* announcer = CExSocket::find(linkSlot, linkSerial);
    bool first = true;
    std::vector<CpConnection> old;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Resolved& a = answers[i];
      if (!a.error.empty()) {
        agentLog().log(
            2000358, (std::string(entries[i].host.c_str()) + "|" + a.error.c_str() + "|").c_str());
        continue;
      }
      if (first) {
        // The announced CPs replace the untried ones of the list.
        first = false;
        old.swap(list_);
        for (const CpConnection& e : old) {
          if (e.tried) list_.push_back(e);
        }
      }
      const int port = entries[i].port;
      addCpConnection(a.address, search);
      // The ServerData came before the handshake: [CP_LIST] takes its CPs
      // only when the logon answer arrives on the same link.
      if (port != primaryPort_ && announcer != nullptr && announcer->connected) {
        announcer->announcedCps.push_back(
            AnnouncedCp{static_cast<std::uint16_t>(port), entries[i].host});
      }
    }
    next();
  });
  if (!resolving) next();
}

void CpList::writeCpServerList(const char* text, std::size_t length) {
  for (const Text& t : parseCpTexts(text, length)) {
    if (t.port == primaryPort_) continue;
    platform::setProfileString(frame_.iniPath.c_str(), "CP_LIST", std::to_string(t.port),
                               t.host.c_str());
  }
}

void CpList::writeAnnouncedCps(CExSocket& link) {
  const std::string ini = frame_.iniPath.c_str();
  for (const AnnouncedCp& cp : link.announcedCps) {
    const std::string key = std::to_string(cp.port);
    // An entry that stands as announced is not written again.
    if (cp.port == primaryPort_ ||
        platform::getProfileString(ini, "CP_LIST", key, "") == cp.host.c_str()) {
      continue;
    }
    platform::setProfileString(ini, "CP_LIST", key, cp.host.c_str());
  }
  link.announcedCps.clear();
}

void CpList::deleteCpListEntry(int port) {
  platform::deleteProfileKey(frame_.iniPath.c_str(), "CP_LIST", std::to_string(port));
}

bool parseServerData(const std::uint8_t* value, std::size_t length, ServerDataValue* out) {
  constexpr std::size_t kListOffset = 76;
  if (value == nullptr || length < kListOffset) return false;
  int selection = 0;
  for (std::size_t i = 72; i < kListOffset; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    selection = selection * 10 + (value[i] - '0');
  }
  const auto field = [value](std::size_t offset) {
    std::size_t n = 0;
    while (n < kConnectionNameSize && value[offset + n] != '\0') ++n;
    while (n > 0 && value[offset + n - 1] == ' ') --n;
    return std::string(reinterpret_cast<const char*>(value + offset), n);
  };
  out->cpName = field(0);
  out->system = field(32);
  out->selection = selection;
  out->list = reinterpret_cast<const char*>(value + kListOffset);
  out->listLength = length - kListOffset;
  return true;
}

// The CP's ServerData: the link becomes a CP link named after the CP; a CP
// of this system takes part in the selection. One of another system that
// a server announced ([CP_LIST]) is dropped with its entry; the configured
// one ([TCP/IP] cp), or a link not opened from the list, ends the agent
// with 65: its settings name a CP it can never log on to.
void CExSocket::processServerData(const std::uint8_t* value, std::size_t length) {
  traceCall("processServerData");
  CrsFrame* frame = mainWindow();
  ServerDataValue data;
  if (!parseServerData(value, length, &data)) {
    agentLog().trace(Priority::kWarning,
                     "Error during CP selection. Message from CP contains invalid data.");
    closeConnection();
    return;
  }
  kind = kLinkCp;
  protection = gssState == kGssPlain ? kProtectionPlain : kProtectionGss;
  const std::string& name = data.cpName;
  const std::string& system = data.system;
  std::snprintf(partnerName, sizeof partnerName, "%s", name.c_str());
  agentLog().log(2000004, ((name.empty() ? std::string(hostText.c_str()) : name) + "|").c_str());
  if (system == frame->systemName) {
    char inserts[64];
    std::snprintf(inserts, sizeof inserts, "%s|%d|", partnerName, data.selection);
    agentLog().log(2000354, inserts);
    frame->cpList.cpSelection(this, data.selection, data.list, data.listLength);
    return;
  }
  const std::string inserts = system + "|" + frame->systemName + "|";
  if (fromCpList && port != frame->cpList.primaryPort()) {
    agentLog().log(2000019, inserts.c_str());
    Close();
    frame->cpList.deleteCpListEntry(port);
    frame->cpList.checkCpConnections();
  } else {
    {
      JournalQuiet quiet;  // the run's failure line below says it
      agentLog().log(2000019, inserts.c_str());
    }
    setAgentExitCode(kExitConfiguration);
    const std::string address = net::InetAddress::formatHostPort(hostText, port, 0).c_str();
    reportRunFailure("The CP " + (name.empty() ? address : name + " (" + address + ")") +
                     " ([TCP/IP] cp) belongs to the system " + system +
                     "; this agent belongs to the system " + frame->systemName +
                     " ([GLOBAL] system).");
    frame->RequestShutdown(1);
  }
}

void CExSocket::processCpServerList(const std::uint8_t* value, std::size_t length) {
  traceCall("processCpServerList");
  mainWindow()->cpList.writeCpServerList(reinterpret_cast<const char*>(value), length);
}

}  // namespace jx7
