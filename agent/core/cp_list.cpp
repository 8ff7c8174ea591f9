#include "agent/core/cp_list.h"

#include <sys/random.h>

#include <memory>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/function_trace.h"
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

// The leading decimal digits of a text as a port; 0 without digits or above 65535.
int portOf(const tstring& text) {
  const int port = text.toInt();
  return port > 0 && port <= 0xFFFF ? port : 0;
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

bool CpList::createCpList(std::function<void(bool notEmpty)> done) {
  traceFunctionEntry("createCpList");
  freeCpList();
  std::vector<Text> texts = readTexts();
  AgentContext* context = AgentContext::instance();
  if (texts.empty() || context == nullptr) return false;
  struct Answer {
    net::InetAddress address;
    tstring error;
  };
  auto answers = std::make_shared<std::vector<Answer>>(texts.size());
  auto shared = std::make_shared<std::vector<Text>>(std::move(texts));
  const std::uint64_t cycle = ++cycle_;
  return context->workers.resolve(
      [shared, answers] {
        for (std::size_t i = 0; i < shared->size(); ++i) {
          const Text& t = (*shared)[i];
          Answer& a = (*answers)[i];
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
        for (std::size_t i = 0; i < shared->size(); ++i) {
          const Text& t = (*shared)[i];
          const Answer& a = (*answers)[i];
          if (!a.error.empty()) {
            if (t.primary) {
              agentLog().trace("Unable to obtain address for parameter cp= for '%s', reason '%s'.",
                               t.host.c_str(), a.error.c_str());
            } else {
              agentLog().trace("Unable to obtain address for '%s', reason '%s'.", t.host.c_str(),
                               a.error.c_str());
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

}  // namespace jx7
