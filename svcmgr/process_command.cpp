// The request protocol: the access check of a request's password field and
// the 19 request types, served one at a time on the main loop's thread.
//
// A request is read from a zero-filled copy: every field is read within its
// width and the bytes received, so a short request reads zeros, never past
// its data.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "agent/base/clock.h"
#include "jxcore.h"
#include "platform/logon.h"
#include "platform/proc_table.h"
#include "platform/profile.h"
#include "svcmgr/agent_listeners.h"
#include "svcmgr/definitions.h"
#include "svcmgr/main_loop.h"
#include "svcmgr/process_control.h"

namespace svcmgr {
namespace {

constexpr std::uint16_t kErrorAccessDenied = 112;
constexpr std::uint16_t kErrorAlreadyRunning = 146;
constexpr std::uint16_t kErrorNotFound = 147;
constexpr std::size_t kPasswordField = 17;
constexpr std::size_t kNameField = 65;
constexpr std::size_t kLogonPasswordField = 32;
constexpr std::size_t kProcessDataRecord = 1232;
constexpr std::size_t kProcessDataRecordV2 = 1248;
constexpr std::size_t kListRecord = 192;
constexpr std::size_t kListRecordV2 = 208;
// What GET-PROCESS-DATA shows for a stored LOGON password, and what
// SET-PROCESS-DATA takes as "keep the stored one".
constexpr char kPasswordPlaceholder[] = "\x01*stored*\x01";
constexpr std::size_t kClientTextMax = 255;
constexpr std::uint64_t kHundredNsPerTick = 100000;  // at 100 clock ticks a second

const char* requestName(std::uint16_t type) {
  switch (type) {
    case 1:
      return "STOP";
    case 2:
      return "GET-PROCESS-LIST";
    case 3:
      return "START-PROCESS";
    case 4:
      return "STOP-PROCESS";
    case 5:
      return "GET-SERVICE-NAME";
    case 6:
      return "GET-PROCESS-DATA";
    case 7:
      return "SET-PROCESS-DATA";
    case 9:
      return "DUPLICATE-ENTRY";
    case 10:
      return "DELETE-ENTRY";
    case 11:
      return "RENAME-ENTRY";
    case 12:
      return "MOVEDOWN-ENTRY";
    case 13:
      return "MOVEUP-ENTRY";
    case 17:
      return "GET-PROCESS-LIST-V2";
    case 18:
      return "START-PROCESS-V2";
    case 19:
      return "GET-PROCESS-DATA-V2";
    case 20:
      return "SET-PROCESS-DATA-V2";
    default:
      return nullptr;
  }
}

// Types served without a configured password only on an authenticated
// channel: those that start, stop or change anything, and process data.
bool guardedType(std::uint16_t type) {
  switch (type) {
    case 3:
    case 4:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 15:
    case 18:
    case 19:
    case 20:
      return true;
    default:
      return false;
  }
}

// A received request in a zero-filled buffer.
class Request {
 public:
  Request(const std::uint8_t* data, std::size_t length)
      : length_(std::min(length, buffer_.size() - 1)) {
    memcpy(buffer_.data(), data, length_);
  }
  std::size_t length() const { return length_; }
  std::uint16_t type() const { return u16(2); }
  std::uint8_t byte(std::size_t offset) const { return offset < length_ ? buffer_[offset] : 0; }
  std::uint16_t u16(std::size_t offset) const {
    return static_cast<std::uint16_t>(byte(offset) | (byte(offset + 1) << 8));
  }
  std::uint32_t u32(std::size_t offset) const {
    return static_cast<std::uint32_t>(u16(offset)) |
           (static_cast<std::uint32_t>(u16(offset + 2)) << 16);
  }
  // The text of a field up to its first NUL, its width or the data's end.
  std::string text(std::size_t offset, std::size_t width) const {
    if (offset >= length_) return std::string();
    std::size_t n = std::min(width, length_ - offset);
    const char* p = reinterpret_cast<const char*>(buffer_.data() + offset);
    return std::string(p, strnlen(p, n));
  }
  // The field's bytes (zeros past the data) into out.
  void bytes(std::size_t offset, std::size_t width, std::uint8_t* out) const {
    for (std::size_t i = 0; i < width; ++i) out[i] = byte(offset + i);
  }
  ~Request() { platform::wipe(buffer_.data(), length_); }

 private:
  std::array<std::uint8_t, kDatagramMax + 1> buffer_{};
  std::size_t length_;
};

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}
void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v));
  put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// A text into a NUL-terminated field of `width` bytes (cut to width - 1).
void putText(std::uint8_t* p, std::size_t width, const std::string& text) {
  memcpy(p, text.data(), std::min(text.size(), width - 1));
}
void putTime(std::uint8_t* p, const SystemTime& t) {
  const std::uint16_t fields[] = {t.year, t.month,  t.dayOfWeek, t.day,
                                  t.hour, t.minute, t.second,    t.milliseconds};
  for (std::size_t i = 0; i < 8; ++i) put16(p + 2 * i, fields[i]);
}

// Control bytes and "|" of a client's text become blanks (log inserts).
std::string clientText(std::string text) {
  if (text.size() > kClientTextMax) text.resize(kClientTextMax);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '|') c = ' ';
  }
  return text;
}

bool matchesPassword(const Manager& m, const std::uint8_t* field) {
  const SvcSettings& s = m.settings;
  std::size_t n = strnlen(reinterpret_cast<const char*>(field), kPasswordField);
  if (!s.passwordConfigured) return n == 0;
  return s.passwordUsable && n == s.password.size() && memcmp(field, s.password.data(), n) == 0;
}

// "YYYYMMDD\x01hhmmss" taken as UTC: seconds since 1970, or false.
bool parseCommandStamp(const std::uint8_t* f, std::int64_t& seconds) {
  int v[6];
  const std::size_t at[6] = {0, 4, 6, 9, 11, 13};
  const std::size_t width[6] = {4, 2, 2, 2, 2, 2};
  if (f[8] != 0x01) return false;
  for (int i = 0; i < 6; ++i) {
    v[i] = 0;
    for (std::size_t k = 0; k < width[i]; ++k) {
      std::uint8_t c = f[at[i] + k];
      if (c < '0' || c > '9') return false;
      v[i] = v[i] * 10 + (c - '0');
    }
  }
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  std::time_t t = timegm(&tm);
  if (tm.tm_mday != v[2]) return false;  // a day the month does not have
  seconds = static_cast<std::int64_t>(t);
  return true;
}

bool isLocalAddress(const sockaddr_storage& a) {
  in_addr v4{};
  bool isV4 = false;
  if (a.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    isV4 = true;
  } else if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      memcpy(&v4, v6.s6_addr + 12, 4);
      isV4 = true;
    }
  } else {
    return false;
  }
  if (isV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (isV4 && i->ifa_addr->sa_family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (!isV4 && a.ss_family == AF_INET6 && i->ifa_addr->sa_family == AF_INET6) {
      found = memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16) == 0;
    }
  }
  freeifaddrs(list);
  return found;
}

// The entries' variants as the request's pair list: name NUL command NUL.
std::string variantPairs(const SvcProcessEntry& e) {
  std::string out;
  for (const SvcStartVariant& v : e.startVariants) {
    out += v.variantName;
    out.push_back('\0');
    out += v.variantCommand;
    out.push_back('\0');
  }
  return out;
}

class Server {
 public:
  Server(Manager& m, RequestContext& ctx, const Request& r) : m_(m), ctx_(ctx), r_(r) {}

  void serve();

 private:
  bool send(const void* data, std::size_t length, bool traced) {
    bool ok = SendReply(ctx_, data, length);
    if (ok && traced && m_.settings.traceCmd > '1' && m_.trace != 0) {
      ZUTRACE_Trace(m_.trace, "ANSWER", data, static_cast<std::uint16_t>(length));
    }
    return ok;
  }
  void sendText(const std::string& text) { send(text.c_str(), text.size() + 1, false); }
  void sendError(std::uint32_t code) {
    std::uint8_t record[264] = {};
    put16(record, sizeof record);
    put16(record + 2, 0xFFFF);
    put32(record + 4, code);
    send(record, sizeof record, false);
  }
  void refusedLog() {
    m_.logText("Request " + std::to_string(r_.type()) + " refused: access denied to " +
               (ctx_.peerName.empty() ? std::string("an unknown peer") : ctx_.peerName) + ".");
  }
  // The access check of the type's password field; a refusal is logged.
  bool access(std::size_t offset) {
    if (!m_.settings.passwordConfigured && guardedType(r_.type()) &&
        !IsAuthenticatedChannel(ctx_)) {
      refusedLog();
      return false;
    }
    std::uint8_t field[kPasswordField];
    r_.bytes(offset, kPasswordField, field);
    bool ok = CheckPassword(m_, ctx_, field);
    platform::wipe(field, sizeof field);
    if (!ok) refusedLog();
    return ok;
  }
  SvcProcessEntry* findByName(const std::string& name) const { return FindProcessByName(m_, name); }
  void writeBoth() {
    WriteDefinitionFile(m_);
    WriteStartList(m_);
  }
  std::size_t indexOf(const SvcProcessEntry* e) const {
    for (std::size_t i = 0; i < m_.list.entries.size(); ++i) {
      if (m_.list.entries[i].get() == e) return i;
    }
    return m_.list.entries.size();
  }

  void list();
  void start();
  void stopProcess();
  void serviceName();
  void processData();
  void setProcessData();
  void duplicate();
  void remove();
  void rename();
  void move(bool down);
  void setPassword();
  void secondName();

  Manager& m_;
  RequestContext& ctx_;
  const Request& r_;
};

void Server::list() {
  bool v2 = r_.type() == 17;
  std::int64_t tick = sys::installedClock().monotonicMillis();
  SystemTime now = sys::installedClock().localTime();
  for (const auto& ep : m_.list.entries) {
    const SvcProcessEntry& e = *ep;
    if (e.deleted()) continue;
    std::string variants;
    if (v2) {
      for (const SvcStartVariant& v : e.startVariants) {
        variants += v.variantName;
        variants.push_back('\0');
      }
    }
    std::size_t size = v2 ? kListRecordV2 + variants.size() : kListRecord;
    if (size > 0xFFFF) continue;
    std::vector<std::uint8_t> rec(size, 0);
    put16(rec.data(), static_cast<std::uint32_t>(size));
    put16(rec.data() + 2, r_.type());
    putText(rec.data() + 4, kNameField, e.name);
    putText(rec.data() + 69, kNameField, e.secondName);
    rec[134] = e.running() ? 'R' : 'S';
    if (e.running()) {
      put32(rec.data() + 136, static_cast<std::uint32_t>(e.pid));
      putTime(rec.data() + 140, e.startTime);
      platform::ProcStat st;
      if (platform::readProcStat(e.pid, st)) {
        long hz = sysconf(_SC_CLK_TCK);
        std::uint64_t unit =
            hz > 0 ? 10000000ULL / static_cast<std::uint64_t>(hz) : kHundredNsPerTick;
        put64(rec.data() + 172, st.stime * unit);
        put64(rec.data() + 180, st.utime * unit);
      }
    } else if (e.startTick != 0) {
      // An overdue start is due now, not in 49 days.
      put32(rec.data() + 136,
            static_cast<std::uint32_t>(std::max<std::int64_t>(e.startTick - tick, 0)));
    }
    putTime(rec.data() + 156, now);
    put16(rec.data() + 188,
          static_cast<std::uint32_t>(std::min<std::size_t>(e.capture.count(), 0xFFFF)));
    std::uint16_t flags = e.iniFile.empty() ? 0 : 0x8000;
    std::string upper = e.commandLine;
    ZUSTRNG_strupr(upper.data());
    for (const char* server : {"JXSERVER1.EXE", "JXSERVER2.EXE", "JXSERVER3.EXE"}) {
      if (upper.find(server) != std::string::npos) flags |= 0x4000;
    }
    put16(rec.data() + 190, flags);
    if (v2 && !variants.empty()) {
      put16(rec.data() + 192, kListRecordV2);
      put16(rec.data() + 194, static_cast<std::uint32_t>(variants.size()));
      memcpy(rec.data() + kListRecordV2, variants.data(), variants.size());
    }
    send(rec.data(), rec.size(), true);
  }
}

void Server::start() {
  if (!access(69)) return sendError(kErrorAccessDenied);
  std::string name = r_.text(4, kNameField);
  SvcProcessEntry* e = findByName(name);
  if (e == nullptr) e = FindProcessByPattern(m_, name);
  if (e == nullptr) return sendError(kErrorNotFound);
  if (e->running()) return sendError(kErrorAlreadyRunning);
  m_.logMsg(22019, inserts({e->name}));
  m_.logMsg(22031,
            inserts({clientText(r_.text(86, kNameField)), clientText(r_.text(151, kNameField))}));
  std::string variant = r_.type() == 18 ? r_.text(216, kVariantNameMax) : std::string();
  StartManagedProcess(m_, *e, ctx_.servicePort, variant.empty() ? nullptr : variant.c_str());
}

void Server::stopProcess() {
  if (!access(85)) return sendError(kErrorAccessDenied);
  char mode = r_.length() <= 69 ? 'C' : static_cast<char>(r_.byte(69));
  std::string name = r_.text(4, kNameField);
  SvcProcessEntry* e = findByName(name);
  if (e == nullptr || !e->running()) return;
  m_.logMsg(22020, inserts({name}));
  m_.logMsg(22031,
            inserts({clientText(r_.text(102, kNameField)), clientText(r_.text(167, kNameField))}));
  StopManagedProcess(m_, *e, mode, false);
}

void Server::serviceName() {
  std::uint8_t reply[26] = {};
  put16(reply, sizeof reply);
  put16(reply + 2, 5);
  putText(reply + 4, 17, m_.installName);
  reply[21] = '2';
  reply[22] = m_.settings.passwordConfigured ? '1' : '0';
  reply[23] = ctx_.tlsOn ? '1' : '0';
  put16(reply + 24, static_cast<std::uint32_t>(ctx_.servicePort));
  send(reply, sizeof reply, true);
}

void Server::processData() {
  bool v2 = r_.type() == 19;
  SvcProcessEntry* e = findByName(r_.text(4, kNameField));
  if (e == nullptr) return;
  std::string pairs = v2 ? variantPairs(*e) : std::string();
  std::size_t size = v2 ? kProcessDataRecordV2 + pairs.size() : kProcessDataRecord;
  if (size > 0xFFFF) return;
  std::vector<std::uint8_t> rec(size, 0);
  put16(rec.data(), static_cast<std::uint32_t>(size));
  put16(rec.data() + 2, r_.type());
  putText(rec.data() + 4, kNameField, e->name);
  putText(rec.data() + 72, 512, e->commandLine);
  putText(rec.data() + 584, 256, e->workingDirectory);
  put32(rec.data() + 840, e->autostart ? 1 : 0);
  put16(rec.data() + 844, static_cast<std::uint16_t>(e->waitSeconds));
  putText(rec.data() + 848, 256, e->iniFile);
  putText(rec.data() + 1104, 32, e->logonUser);
  // Never the stored LOGON password: a placeholder that SET takes as "keep".
  if (!e->logonPassword.empty()) putText(rec.data() + 1136, 32, kPasswordPlaceholder);
  if (r_.byte(69) == '1') RequestCipher(m_, rec.data() + 1136, kLogonPasswordField);
  putText(rec.data() + 1168, 64, e->logonDomain);
  if (v2 && !pairs.empty()) {
    put16(rec.data() + 1232, kProcessDataRecordV2);
    put16(rec.data() + 1234, static_cast<std::uint32_t>(pairs.size()));
    memcpy(rec.data() + kProcessDataRecordV2, pairs.data(), pairs.size());
  }
  if (!access(76)) {
    std::vector<std::uint8_t> denied(kProcessDataRecord, 0);
    put16(denied.data(), kProcessDataRecord);
    put16(denied.data() + 2, kErrorAccessDenied);
    send(denied.data(), denied.size(), false);
    return;
  }
  send(rec.data(), rec.size(), true);
}

void Server::setProcessData() {
  bool v2 = r_.type() == 20;
  if (!access(976)) return sendError(kErrorAccessDenied);
  SvcProcessEntry* e = findByName(r_.text(4, kNameField));
  if (e == nullptr) return;
  std::size_t listOffset = 0, listLength = 0;
  if (v2) {
    listOffset = r_.u16(994);
    listLength = r_.u16(996);
    if (listLength != 0 && (listOffset < 998 || listOffset + listLength > r_.length())) {
      m_.logText("SET-PROCESS-DATA-V2 for " + e->name +
                 " refused: its variant list lies outside the request.");
      return;
    }
  }
  bool startListChanged = false;
  bool autostart = r_.u32(840) != 0;
  auto waitSeconds = static_cast<std::int16_t>(r_.u16(844));
  if (autostart != e->autostart || waitSeconds != e->waitSeconds) {
    e->autostart = autostart;
    e->waitSeconds = waitSeconds;
    startListChanged = true;
  }
  bool variantsReplaced = false;
  if (v2) {
    std::string wanted;
    if (listLength != 0) {
      std::vector<std::uint8_t> raw(listLength);
      r_.bytes(listOffset, listLength, raw.data());
      wanted.assign(raw.begin(), raw.end());
    }
    if (wanted != variantPairs(*e)) {
      std::vector<SvcStartVariant> variants;
      std::size_t at = 0;
      while (at < wanted.size()) {
        SvcStartVariant v;
        std::size_t end = std::min(wanted.find('\0', at), wanted.size());
        v.variantName = wanted.substr(at, std::min(end - at, kVariantNameMax));
        at = end + 1;
        if (at < wanted.size()) {
          end = std::min(wanted.find('\0', at), wanted.size());
          v.variantCommand = wanted.substr(at, std::min(end - at, kVariantCommandMax));
          at = end + 1;
        }
        variants.push_back(std::move(v));
      }
      e->startVariants = std::move(variants);
      variantsReplaced = true;
    }
  }
  std::uint8_t pw[kLogonPasswordField + 1] = {};
  r_.bytes(880, kLogonPasswordField, pw);
  if (r_.byte(944) == '1') RequestCipher(m_, pw, kLogonPasswordField);
  std::string password(reinterpret_cast<const char*>(pw));
  platform::wipe(pw, sizeof pw);
  if (password == kPasswordPlaceholder) password = e->logonPassword;
  std::string command = r_.text(72, 512), directory = r_.text(584, 256);
  std::string user = r_.text(848, 32), domain = r_.text(912, 32);
  if (variantsReplaced || command != e->commandLine || directory != e->workingDirectory ||
      user != e->logonUser || password != e->logonPassword || domain != e->logonDomain) {
    e->commandLine = command;
    e->workingDirectory = directory;
    e->logonUser = user;
    platform::wipe(e->logonPassword);
    e->logonPassword = password;
    e->logonDomain = domain;
    WriteDefinitionFile(m_);
  }
  platform::wipe(password);
  if (startListChanged && WriteStartList(m_) == 1) {
    m_.logMsg(22015, inserts({m_.settings.startListFile}));
  }
}

void Server::duplicate() {
  SvcProcessEntry* e = findByName(r_.text(4, kNameField));
  if (!access(76)) return sendText("AD");
  if (e == nullptr) return;
  std::string name = "Copy of " + e->name;
  for (int n = 2; findByName(name.substr(0, kNameMax)) != nullptr; ++n) {
    name = "Copy (" + std::to_string(n) + ") of " + e->name;
  }
  name.resize(std::min(name.size(), kNameMax));
  auto copy = std::make_unique<SvcProcessEntry>();
  copy->name = name;
  copy->commandLine = e->commandLine;
  copy->workingDirectory = e->workingDirectory;
  copy->logonUser = e->logonUser;
  copy->logonPassword = e->logonPassword;
  copy->logonDomain = e->logonDomain;
  copy->flags = e->flags & (kCommandSubstituted | kDirectorySubstituted);
  copy->captureLineLimit = e->captureLineLimit;
  copy->startVariants = e->startVariants;
  auto& entries = m_.list.entries;
  entries.insert(entries.begin() + static_cast<long>(indexOf(e)) + 1, std::move(copy));
  writeBoth();
  sendText("OK" + name);
}

void Server::remove() {
  SvcProcessEntry* e = findByName(r_.text(4, kNameField));
  if (!access(76)) return sendText("AD");
  if (e == nullptr) return;
  e->flags |= kDeleted;
  ReleaseAgentListeners(m_, *e, "the entry was deleted");
  writeBoth();
  sendText("OK");
}

void Server::rename() {
  std::string newName = r_.text(70, kNameField);
  SvcProcessEntry* inUse = findByName(newName);
  if (!access(140)) return sendText("AD");
  if (inUse != nullptr) return sendText("E1");
  SvcProcessEntry* e = findByName(r_.text(4, kNameField));
  // A name the definition file cannot hold is refused without an answer.
  if (e == nullptr || newName.empty() || newName.size() > kNameMax) return;
  e->name = newName;
  writeBoth();
  sendText("OK");
}

void Server::move(bool down) {
  SvcProcessEntry* e = findByName(r_.text(4, kNameField));
  if (!access(76)) return sendText("AD");
  if (e == nullptr) return;
  auto& entries = m_.list.entries;
  std::size_t i = indexOf(e);
  std::size_t j = i;
  do {
    if (down) {
      if (++j >= entries.size()) return;
    } else {
      if (j-- == 0) return;
    }
  } while (entries[j]->deleted());
  // Everything travels with the entry object, so exchanging the places in
  // file order exchanges everything but the list links.
  std::swap(entries[i], entries[j]);
  writeBoth();
  sendText("OK");
}

void Server::setPassword() {
  std::uint8_t reply[8] = {};
  put16(reply, sizeof reply);
  put16(reply + 2, 15);
  if (access(4)) {
    std::uint8_t field[kPasswordField + 1] = {};
    r_.bytes(21, kPasswordField, field);
    if (r_.length() > 38 && r_.byte(38) == '1') RequestCipher(m_, field, kPasswordField);
    std::string password(reinterpret_cast<const char*>(field),
                         strnlen(reinterpret_cast<const char*>(field), kPasswordField - 1));
    platform::wipe(field, sizeof field);
    std::string stored;
    if (!password.empty()) {
      std::vector<char> text(4 + 16 * (password.size() / 8 + 1) + 1, '\0');
      if (ZUSTRNG_EnVorel(text.data(), password.c_str()) == 0) stored = text.data();
    }
    if (password.empty() || !stored.empty()) {
      platform::setProfileString(m_.iniPath, "GLOBAL", "password", stored);
      SvcSettings& s = m_.settings;
      platform::wipe(s.password);
      s.password = password;
      s.passwordConfigured = !password.empty();
      s.passwordUsable = true;
      put32(reply + 4, 1);
    }
    platform::wipe(password);
  }
  send(reply, sizeof reply, false);
}

void Server::secondName() {
  auto pid = static_cast<int>(r_.u32(4));
  std::string name = r_.text(8, kNameMax);
  std::string peer = ctx_.peerName.empty() ? std::string("an unknown peer") : ctx_.peerName;
  if (ctx_.peerPid > 0) peer += " (process " + std::to_string(ctx_.peerPid) + ")";
  if (!MayNameProcess(ctx_, pid)) {
    // A datagram's sender is not proven: one line per run, not one each.
    if (ctx_.channel != Channel::kUdp || !m_.udpSecondNameRefused) {
      m_.logText("Second name " + clientText(name) + " for process " +
                 std::to_string(static_cast<unsigned>(pid)) + " refused: " + peer +
                 (ctx_.channel == Channel::kUdp
                      ? " sent it over UDP, which proves no sender (logged once)."
                      : " is neither root, the service manager's user nor that process."));
      if (ctx_.channel == Channel::kUdp) m_.udpSecondNameRefused = true;
    }
    return;
  }
  SvcProcessEntry* named = nullptr;
  for (const auto& e : m_.list.entries) {
    if (e->running() && e->pid == pid) named = e.get();
  }
  if (named == nullptr) return;
  // Another entry's own name stays that entry's.
  for (const auto& e : m_.list.entries) {
    if (e.get() != named && !e->deleted() && !name.empty() && e->name == name) {
      m_.logText("Second name " + clientText(name) + " for " + named->name +
                 " refused: it is the name of another entry.");
      return;
    }
  }
  named->secondName = name;
}

void Server::serve() {
  std::uint16_t type = r_.type();
  if (m_.trace != 0 && m_.settings.traceCmd > '1') {
    std::vector<std::uint8_t> copy(r_.length());
    r_.bytes(0, copy.size(), copy.data());
    MaskRequestPasswords(copy.data(), copy.size());
    ZUTRACE_Trace(m_.trace, "Command", copy.data(), static_cast<std::uint16_t>(copy.size()));
  }
  const char* name = requestName(type);
  if (name != nullptr && m_.settings.traceCmd > '0') {
    m_.traceText(std::string("         Command: ") + name +
                 (type == 2 || type == 17 ? " (nr)" : ""));
  }
  switch (type) {
    case 1:
      if (!IsAuthenticatedChannel(ctx_)) return refusedLog();
      SignalStop();
      return;
    case 2:
    case 17:
      return list();
    case 3:
    case 18:
      return start();
    case 4:
      return stopProcess();
    case 5:
      return serviceName();
    case 6:
    case 19:
      return processData();
    case 7:
    case 20:
      return setProcessData();
    case 9:
      return duplicate();
    case 10:
      return remove();
    case 11:
      return rename();
    case 12:
      return move(true);
    case 13:
      return move(false);
    case 14:
      m_.logMsg(22018,
                inserts({clientText(r_.text(4, 33)), clientText(r_.text(37, kClientTextMax))}));
      return;
    case 15:
      return setPassword();
    case 16:
      return secondName();
    default:
      return;
  }
}

}  // namespace

bool IsLocalPeerAddress(const sockaddr_storage& address) { return isLocalAddress(address); }

bool IsAuthenticatedChannel(const RequestContext& ctx) {
  if (ctx.channel == Channel::kPipe) {
    return ctx.peerUid == 0 || (ctx.peerUid != static_cast<uid_t>(-1) && ctx.peerUid == geteuid());
  }
  return ctx.channel == Channel::kTcp && ctx.tlsOn && ctx.clientCertificate;
}

void RequestCipher(const Manager& m, std::uint8_t* data, std::size_t length) {
  RC4STATE state;
  const std::string& key = m.settings.requestKey;
  ZUSTRNG_RC4Keygen(key.data(), static_cast<std::int32_t>(key.size()), &state);
  ZUSTRNG_RC4Code(data, static_cast<std::int32_t>(length), &state);
  platform::wipe(&state, sizeof state);
}

bool CheckPassword(const Manager& m, const RequestContext& ctx, std::uint8_t* field) {
  if (matchesPassword(m, field)) return true;
  RequestCipher(m, field, kPasswordField);
  if (matchesPassword(m, field)) return true;
  if (!IsAuthenticatedChannel(ctx)) return false;
  std::int64_t stamp = 0;
  if (!parseCommandStamp(field, stamp)) return false;
  std::int64_t diff = sys::installedClock().now() - stamp;
  return diff >= -600 && diff <= 600;
}

bool MayNameProcess(const RequestContext& ctx, int pid) {
  if (ctx.channel == Channel::kUdp) return false;
  if (IsAuthenticatedChannel(ctx)) return true;
  return ctx.channel == Channel::kPipe && pid > 0 && ctx.peerPid == static_cast<pid_t>(pid);
}

SvcProcessEntry* FindProcessByName(const Manager& m, const std::string& name) {
  const auto& entries = m.list.entries;
  // Own names first: a second name never takes another entry's place.
  if (SvcProcessEntry* e = m.list.find(name)) return e;
  if (name.empty()) return nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!(*it)->deleted() && (*it)->secondName == name) return it->get();
  }
  return nullptr;
}

SvcProcessEntry* FindProcessByPattern(const Manager& m, const std::string& pattern) {
  for (bool second : {false, true}) {
    for (const auto& e : m.list.entries) {
      if (e->deleted() || e->running()) continue;
      const std::string& text = second ? e->secondName : e->name;
      if ((!second || !text.empty()) &&
          ZUSTRNG_Match(text.c_str(), pattern.c_str(), '*', '?') == 1) {
        return e.get();
      }
    }
  }
  return nullptr;
}

void ProcessCommand(Manager& m, RequestContext& ctx, const std::uint8_t* request,
                    std::size_t length) {
  if (length < 4) return;
  Request r(request, length);
  // Any local user may send requests without end: what they write into the
  // log is capped per peer.
  const bool knownUid = ctx.peerUid != static_cast<uid_t>(-1);
  const bool privileged =
      IsAuthenticatedChannel(ctx) || (knownUid && (ctx.peerUid == 0 || ctx.peerUid == geteuid()));
  std::string peer = knownUid                        ? "uid " + std::to_string(ctx.peerUid)
                     : ctx.channel == Channel::kPipe ? std::string("an unknown local peer")
                                                     : "address " + ctx.peerName;
  RequestLogScope scope(m, peer, privileged);
  Server(m, ctx, r).serve();
}

}  // namespace svcmgr
