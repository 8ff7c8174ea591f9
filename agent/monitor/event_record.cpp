#include "agent/monitor/event_record.h"

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/profile.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jx7::ev {
namespace {

constexpr std::int64_t kUsec = 1000000;
// The last second of the year 9999: a TIMESTAMP has four year digits.
constexpr std::int64_t kLastSecond = 253402300799;
constexpr std::size_t kTextField = 32;
constexpr std::size_t kMaxAccounts = 256;

const char* const kFacilityNames[24] = {
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
    "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "solaris-cron",
    "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};

constexpr std::uint32_t bit(int facility) { return 1u << facility; }
constexpr std::uint32_t kSecurityFacilities = bit(4) | bit(10);
constexpr std::uint32_t kApplicationFacilities =
    bit(1) | bit(16) | bit(17) | bit(18) | bit(19) | bit(20) | bit(21) | bit(22) | bit(23);

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The offset of an element of EV_WEVNT at its declared layout.
std::size_t offsetOf(msg::Field field) {
  static const std::vector<std::uint8_t> sample = msg::Builder(msg::EV_WEVNT::kRow).take();
  const msg::View view = msg::View::message(sample, msg::EV_WEVNT::kRow);
  return view.offset(field).value_or(0);
}

}  // namespace

const LogName kLogNames[kLogCount] = {{"System", "EY"},      {"Security", "EC"},
                                      {"Application", "EA"}, {"Directory Service", "ED"},
                                      {"DNS Server", "EE"},  {"File Replication Service", "EF"}};

int logIndexOf(std::string_view code) {
  for (int i = 0; i < kLogCount - 1; ++i) {
    if (code == kLogNames[i].code) return i;
  }
  return kLogCount - 1;
}

std::uint32_t journalFacilitiesOf(int index) {
  switch (index) {
    case 0:
      return platform::kAllFacilities & ~(kSecurityFacilities | kApplicationFacilities);
    case 1:
      return kSecurityFacilities;
    case 2:
      return kApplicationFacilities;
    default:
      return platform::kAllFacilities;
  }
}

std::optional<platform::LogSource> sourceOf(int index, const std::optional<std::string>& setting,
                                            bool journalRuns,
                                            const std::function<bool(const std::string&)>& exists) {
  platform::LogSource source;
  source.facilities = journalFacilitiesOf(index);
  if (setting.has_value()) {
    const std::string& text = *setting;
    if (text.empty()) return std::nullopt;
    if (text == "journal" || text.starts_with("journal:")) {
      source.kind = platform::LogSource::Kind::kJournal;
      source.path = text.size() > 8 ? text.substr(8) : std::string();
      return source;
    }
    source.kind = platform::LogSource::Kind::kFile;
    source.path = text;
    return source;
  }
  if (index > 2) return std::nullopt;
  if (journalRuns) {
    source.kind = platform::LogSource::Kind::kJournal;
    return source;
  }
  static const char* const kFiles[] = {"/var/log/syslog", "/var/log/auth.log", "/var/log/user.log"};
  if (!exists(kFiles[index])) return std::nullopt;
  source.kind = platform::LogSource::Kind::kFile;
  source.path = kFiles[index];
  return source;
}

std::optional<platform::LogSource> configuredSourceOf(int index, const std::string& iniPath) {
  std::optional<std::string> setting;
  const std::string code = kLogNames[index].code;
  for (const std::string& key : platform::getProfileKeys(iniPath, "EVENTLOG")) {
    if (key.size() == 2 && ::strncasecmp(key.c_str(), code.c_str(), 2) == 0) {
      setting = platform::getProfileString(iniPath, "EVENTLOG", code, "");
    }
  }
  return sourceOf(index, setting, pathExists("/run/systemd/journal"), pathExists);
}

std::string describeSource(const platform::LogSource& source) {
  if (source.kind == platform::LogSource::Kind::kFile) return source.path;
  return source.path.empty() ? std::string("journal") : "journal:" + source.path;
}

std::int32_t eventTypeOf(int priority) {
  if (priority >= 0 && priority <= 3) return 1;
  if (priority == 4) return 2;
  return 4;
}

const char* facilityName(int facility) {
  return facility >= 0 && facility < 24 ? kFacilityNames[facility] : "None";
}

std::string_view cutText(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  std::size_t n = size;
  // Back to the start of a sequence the cut would split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::vector<std::uint8_t> formatEventRecord(const platform::LogRecord& record,
                                            std::string_view code, const EventFields& fields) {
  msg::Builder b(msg::EV_WEVNT::kRow);
  b.setText(msg::EV_WEVNT::eh_eventtyp, "CN");
  b.setText(msg::EV_WEVNT::styp, code);
  b.setInt(msg::EV_WEVNT::recnr, fields.recordNumber);

  std::int64_t seconds = record.timeUsec >= 0 ? record.timeUsec / kUsec : 0;
  seconds = std::min(seconds, kLastSecond);
  const time_t when = static_cast<time_t>(seconds);
  tm t{};
  gmtime_r(&when, &t);
  msg::Writer ts = b.record(msg::EV_WEVNT::ts);
  ts.setInt(msg::TIMESTAMP::jjjj, t.tm_year + 1900);
  ts.setInt(msg::TIMESTAMP::mo, t.tm_mon + 1);
  ts.setInt(msg::TIMESTAMP::tt, t.tm_mday);
  ts.setInt(msg::TIMESTAMP::hh, t.tm_hour);
  ts.setInt(msg::TIMESTAMP::mi, t.tm_min);
  ts.setInt(msg::TIMESTAMP::ss, t.tm_sec);

  b.setText(msg::EV_WEVNT::source, cutText(record.identifier, kTextField));
  b.setInt(msg::EV_WEVNT::eventtyp, eventTypeOf(record.priority));
  b.setInt(msg::EV_WEVNT::eventid, 0);
  b.setInt(msg::EV_WEVNT::category,
           record.facility >= 0 && record.facility < 24 ? record.facility : 0);
  b.setText(msg::EV_WEVNT::categoryx, facilityName(record.facility));
  b.setText(msg::EV_WEVNT::userid, cutText(fields.account, kTextField));
  b.setText(msg::EV_WEVNT::computer,
            cutText(record.host.empty() ? fields.localHost : record.host, kTextField));

  const std::string_view text = cutText(record.message, kMaxEventMessage - kEventFixedSize - 1);
  std::vector<std::uint8_t> insert(text.begin(), text.end());
  std::replace(insert.begin(), insert.end(), std::uint8_t{0}, std::uint8_t{' '});
  insert.push_back(0);
  b.append(msg::EV_WEVNT::insert, insert, 1);
  return b.take();
}

void setEventCount(std::vector<std::uint8_t>& message, std::uint32_t count) {
  static const std::size_t at = offsetOf(msg::EV_WEVNT::count);
  if (message.size() < at + 4) return;
  for (int i = 0; i < 4; ++i) message[at + i] = static_cast<std::uint8_t>(count >> (8 * i));
}

std::int32_t eventRecordNumber(const std::vector<std::uint8_t>& message) {
  const msg::View view = msg::View::message(message, msg::EV_WEVNT::kRow);
  return static_cast<std::int32_t>(view.getInt(msg::EV_WEVNT::recnr));
}

const std::string& AccountNames::nameOf(std::int64_t uid) {
  static const std::string kNone = "N/A";
  if (uid < 0) return kNone;
  if (auto found = names_.find(uid); found != names_.end()) return found->second;
  if (names_.size() >= kMaxAccounts) names_.clear();
  std::string name = kNone;
  passwd entry;
  passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_name != nullptr) {
    name = result->pw_name;
  }
  return names_.emplace(uid, std::move(name)).first->second;
}

std::string localHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace jx7::ev
