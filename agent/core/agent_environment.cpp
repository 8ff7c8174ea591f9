// The server's environment (EXSTRTQ2), the trace options the server sets,
// the allowed partner addresses and the session number.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "agent/base/agent_settings.h"
#include "agent/base/code_table.h"
#include "agent/base/journal.h"
#include "agent/base/jx_exception.h"
#include "agent/base/log_settings.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/core/module.h"
#include "agent/core/settings.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jx7 {
namespace {

namespace Q2 = msg::EXSTRTQ2;

// The environment's fixed part at a version: what the copy of an answer of
// that version holds.
std::size_t fixedSize(int version) {
  const int newest = msg::newestVersion(Q2::kRow);
  const msg::Builder fixed(Q2::kRow, version >= 1 && version <= newest ? version : newest);
  return fixed.bytes().size();
}

void storeEnvironment16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The numeric text of an address, with the host name it stands for (no lookup).
tstring addressText(const net::InetAddress& address) {
  tstring text = address.toStringAsIpAddress();
  if (!address.getHostName().empty()) text = text + "(" + address.getHostName() + ")";
  return text;
}

bool wanted(const char levels[16]) {
  for (int i = 0; i < 16; ++i) {
    if (levels[i] != '\0' && levels[i] != ' ' && levels[i] != '0') return true;
  }
  return false;
}

std::string environmentTrimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\0')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

bool addIfAbsent(AddressList& list, const net::InetAddress& address) {
  for (const net::InetAddress& a : list) {
    if (a.sameAddress(address)) return false;
  }
  list.add(address);
  return true;
}

void AgentContext::addAllowed(AddressList& list, const net::InetAddress& address) {
  if (!addIfAbsent(list, address)) return;
  if (addIfAbsent(loggedAddresses_, address)) log.log(2000146, addressText(address).c_str());
}

std::int64_t AgentContext::environmentInt(const char* element) const {
  const msg::View view =
      msg::View::message(std::span<const std::uint8_t>(environment, kEnvironmentSize), Q2::kRow);
  const std::optional<msg::Field> field = msg::findField(Q2::kRow, element);
  return field ? view.getInt(*field) : 0;
}

std::string AgentContext::environmentText(const char* element) const {
  const msg::View view =
      msg::View::message(std::span<const std::uint8_t>(environment, kEnvironmentSize), Q2::kRow);
  const std::optional<msg::Field> field = msg::findField(Q2::kRow, element);
  return field ? std::string(view.text(*field)) : std::string();
}

void AgentContext::setEnvironment(const std::uint8_t* message, std::size_t length) {
  FunctionTrace scope("jx7::AgentContext::setEnvironment");
  const msg::View received =
      msg::View::message(std::span<const std::uint8_t>(message, length), Q2::kRow);
  const std::int32_t session = sessionId.load() + 1;

  // 1. The fixed part of the answer's version as it arrived; the rest zero.
  std::memset(environment, 0, kEnvironmentSize);
  std::size_t copied = fixedSize(received.version());
  if (copied > kEnvironmentSize) copied = kEnvironmentSize;
  if (copied > length) copied = length;
  std::memcpy(environment, message, copied);
  const msg::View env =
      msg::View::message(std::span<const std::uint8_t>(environment, kEnvironmentSize), Q2::kRow);

  // 2.-4. Derived fields and the log's switch rules.
  if (const auto at = env.offset(Q2::ft_report_time); at && *at + 2 <= kEnvironmentSize) {
    storeEnvironment16(environment + *at, static_cast<std::uint16_t>(env.getInt(Q2::report)));
  }
  log.setSwitchSize(changeLogBytes(static_cast<std::uint32_t>(env.getInt(Q2::chglog_size))));
  log.setSwitchDays(env.getInt(Q2::chglog_intvl));
  const auto feVersion = env.offset(Q2::fe_version);
  if (feVersion && *feVersion < kEnvironmentSize && environment[*feVersion] != '1') {
    environment[*feVersion] = '2';
  }

  // 5. The system name.
  systemName = tstring(environmentTrimmed(env.text(Q2::system_name)).c_str());

  // 6. The code tables.
  if (received.getInt(Q2::code_dist) != 0 && received.getInt(Q2::code_len) == 512) {
    const std::span<const std::uint8_t> code = received.bytes(Q2::code);
    if (code.size() != 512) {
      log.trace("The code table of the logon answer lies outside the message; not taken.");
    } else {
      try {
        unsigned char map[kCodeMapSize];
        decodeTable(map, code.data(), code.size(), true);
        std::memcpy(jobCodeTable, map, kCodeMapSize);
        decodeTable(map, code.data(), code.size(), false);
        std::memcpy(reportCodeTable, map, kCodeMapSize);
      } catch (JXException& e) {
        log.log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
      }
    }
  }

  // 7. The intervals.
  const struct {
    msg::Field field;
    const char* name;
  } intervals[] = {
      {Q2::job_check, "Jobs"},
      {Q2::reconnect, "Reconnect"},
      {Q2::report, "Report"},
      {Q2::keep_alive, "Server"},
      {Q2::check_interval, "File Event"},
      {Q2::ft_rst_timer, "File Transfer Restart Point"},
      {Q2::ft_stat_timer, "File Transfer Statistic"},
      {Q2::ft_report_time, "File Transfer Report"},
  };
  for (const auto& i : intervals) {
    char inserts[64];
    std::snprintf(inserts, sizeof inserts, "%lld|%s|", static_cast<long long>(env.getInt(i.field)),
                  i.name);
    log.log(2000017, inserts);
  }
  char inserts[64];
  std::snprintf(inserts, sizeof inserts, "Command|%lld|",
                static_cast<long long>(env.getInt(Q2::cmd_timeout)));
  log.log(2001093, inserts);

  // 8.-9.
  // 0: no limit.
  fileProcessingMaxDepth =
      static_cast<std::int32_t>(numberSetting(ini, Setting::kFileProcessingMaxDepth));
  fileProcessingTimeout =
      static_cast<std::int32_t>(numberSetting(ini, Setting::kFileProcessingTimeout));
  if (!logon) {
    if (env.text(Q2::anonymous_job) == "Y") log.log(2000231, "Job/Command|");
    if (env.text(Q2::anonymous_ft) == "Y") log.log(2000231, "FT|");
  }

  // 10.-12. This host's addresses; names go to the resolver thread.
  tstring host;
  try {
    host = net::getHostName();
  } catch (sys::IOException& e) {
    log.trace("Unable to retrieve hostname.  Taking loopback instead. Reason %s.", e.what());
    host = net::InetAddress::loopbackText(0);
  }
  addLocalAddresses(host);

  // 13. The server's addresses, rebuilt at every logon.
  serverAddresses = AddressList();
  addServerAddresses(received, session);

  // 14. The file event version.
  if (feVersion && *feVersion < kEnvironmentSize) {
    const long long v = numberSetting(ini, Setting::kFileEventVersion);
    if (v != 0) {
      const int old = environment[*feVersion] - '0';
      const int now = v == 1 ? 1 : 2;
      log.trace("FileEvent Version changed from %d to %d", old, now);
      environment[*feVersion] = static_cast<std::uint8_t>('0' + now);
    }
  }

  // 15.-17.
  connected = true;
  changeSessionId();
  Modules::connect();
}

void AgentContext::addLocalAddresses(const tstring& hostName) {
  const net::StackState stacks = net::stackState();
  const struct {
    bool available;
    const char* text;
    const char* failure;
  } loopbacks[] = {
      {stacks.ipv4Available, stacks.ipv6Available ? "::FFFF:127.0.0.1" : "127.0.0.1",
       "Unable to obtain local IPv4 address, reason %s."},
      {stacks.ipv6Available, "::1", "Unable to obtain local IPv6 address, reason %s."},
  };
  for (const auto& l : loopbacks) {
    if (!l.available) continue;
    try {
      net::InetAddress address(l.text, 0);
      address.setHostName(hostName);
      localAddress = address;
      addAllowed(allowedAddresses, address);
    } catch (sys::IOException& e) {
      log.trace(l.failure, e.what());
    }
  }
  if (net::InetAddress::familyOf(hostName) != 0) return;
  workers.resolveName(hostName, [this](ResolvedName& answer) {
    if (!answer.error.empty()) {
      log.trace("Unable to obtain list of local IP addresses, reason %s.", answer.error.c_str());
    }
    for (const net::InetAddress& a : answer.addresses) addAllowed(allowedAddresses, a);
  });
}

void AgentContext::addServerAddresses(const msg::View& view, std::uint32_t session) {
  const std::int64_t dist = view.getInt(Q2::ip_dist);
  const std::int64_t len = view.getInt(Q2::ip_len);
  if (dist == 0 || len == 0) return;
  const std::span<const std::uint8_t> list = view.bytes(Q2::ip_list);
  if (static_cast<std::int64_t>(list.size()) != len) {
    log.trace(
        "The address list of the logon answer (offset %lld, length %lld) lies outside the "
        "message; not taken.",
        static_cast<long long>(dist), static_cast<long long>(len));
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(list.data()), list.size());
  for (std::size_t begin = 0; begin <= text.size();) {
    std::size_t end = text.find(';', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string part = environmentTrimmed(text.substr(begin, end - begin));
    begin = end + 1;
    if (part.empty()) continue;
    if (net::InetAddress::familyOf(part.c_str()) != 0) {
      try {
        addAllowed(serverAddresses, net::InetAddress(part.c_str(), 0));
      } catch (sys::IOException& e) {
        log.trace(Priority::kWarning, "Unable to obtain address for %s, reason %s.", part.c_str(),
                  e.what());
      }
      continue;
    }
    // A name: added when the resolver answers, unless a new logon came meanwhile.
    workers.resolveName(part.c_str(), [this, session](ResolvedName& answer) {
      if (static_cast<std::uint32_t>(sessionId.load()) != session) return;
      if (answer.addresses.count() == 0) {
        log.trace(Priority::kWarning, "Unable to obtain address for %s, reason %s.",
                  answer.host.c_str(), answer.error.c_str());
        return;
      }
      addAllowed(serverAddresses, answer.addresses.at(0));
    });
  }
}

bool AgentContext::isAllowedIPAddress(const net::InetAddress& address) {
  FunctionTrace scope("jx7::AgentContext::isAllowedIPAddress");
  for (const AddressList* list : {&allowedAddresses, &serverAddresses}) {
    for (const net::InetAddress& a : *list) {
      if (a.sameAddress(address)) return true;
    }
  }
  return false;
}

void AgentContext::changeSessionId() {
  traceFunctionEntry("jx7::AgentContext::changeSessionId");
  ++sessionId;
  while (LogicalPacket* packet = sendQueue.take()) delete packet;
}

void AgentContext::setTraceOptions(const char levels[16], long long size, bool memory,
                                   bool storeOnly, const tstring& trigger) {
  FunctionTrace scope("jx7::AgentContext::setTraceOptions");
  // Levels are the characters '0' to '9'; anything else is '0' (off).
  char clean[kTraceComponentCount];
  for (int i = 0; i < kTraceComponentCount; ++i) {
    clean[i] = levels[i] >= '0' && levels[i] <= '9' ? levels[i] : '0';
  }
  tstring inserts(clean, kTraceComponentCount);
  inserts.append("|");
  inserts.appendInsert(size);
  inserts.append(memory ? "1|" : "0|");
  inserts.append(storeOnly ? "R|" : "S|");
  if (!trigger.empty()) {
    static const char kHex[] = "0123456789abcdef";
    inserts.append("0x");
    for (std::size_t i = 0; i < trigger.length(); ++i) {
      inserts.append(kHex[trigger.at(i) >> 4]);
      inserts.append(kHex[trigger.at(i) & 15]);
    }
  }
  inserts.append("|");
  const bool on = wanted(clean);
  const int options =
      memory ? TraceLog::kNumberedSet | TraceLog::kMemoryTrace : TraceLog::kNumberedSet;
  const IniSection& section = ini.getSection("TRACE");
  if (size == 0 && on) size = numberSetting(ini, Setting::kTraceMaxSize);
  // Also when the trace was off at the start, which reads it only for a trace.
  trace.setMemoryTraceLimit(memoryTraceLimit(ini));
  if (trace.isOpen()) {
    if (on) {
      trace.setOptions(options, size, tstring());
      log.log(2000047);
      log.log(2000048, inserts.c_str());
      trace.setTriggerString(trigger, storeOnly);
      trace.setTraceListener(&traceFinalizer);
    } else {
      {
        sys::Lock lock(log.criticalSection());
        log.setTraceLog(nullptr);
      }
      trace.close();
      log.log(2000047);
    }
  } else if (on) {
    const tstring file = unquoteValue(section.getEntry("file").getValue());
    if (file.empty()) {
      log.log(42214, "Key 'file' in Section 'TRACE' was not found.");
    } else {
      const int count = static_cast<int>(numberSetting(ini, Setting::kTrcCount));
      if (trace.open(file, options, size, count, true, tstring())) {
        log.setTraceLog(&trace);
        log.log(2000048, inserts.c_str());
        trace.setTriggerString(trigger, storeOnly);
        trace.setTraceListener(&traceFinalizer);
      }
    }
  }
  for (int i = 0; i < kTraceComponentCount; ++i) traceLevels.set(i, clean[i]);
}

}  // namespace jx7
