#include "agent/base/peer_log_budget.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "agent/base/clock.h"
#include "agent/base/inet_address.h"
#include "agent/base/logger.h"

namespace jx7 {
namespace {

thread_local PeerSender t_cause;

std::uint64_t load64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

PeerSender PeerSender::localUser(uid_t uid) {
  if (uid == static_cast<uid_t>(-1)) return localUnknown();
  PeerSender s;
  s.kind = Kind::kLocalUser;
  s.id = static_cast<std::uint32_t>(uid);
  return s;
}

PeerSender PeerSender::localUnknown() {
  PeerSender s;
  s.kind = Kind::kLocalUnknown;
  return s;
}

PeerSender PeerSender::address(const net::InetAddress& address) {
  PeerSender s;
  const sockaddr* a = address.sockAddr();
  if (a->sa_family == AF_INET) {
    s.kind = Kind::kAddress4;
    s.id = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
  } else if (a->sa_family == AF_INET6) {
    const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
      s.kind = Kind::kAddress4;
      std::memcpy(&s.id, six.s6_addr + 12, 4);
    } else {
      // One host of IPv6 holds a /64 (and hands out addresses in it at will).
      s.kind = Kind::kAddress6;
      s.prefix = load64(six.s6_addr);
    }
  } else {
    s.kind = Kind::kLocalUnknown;  // no address: nobody's, but held to a share
  }
  return s;
}

std::string PeerSender::text() const {
  char text[INET6_ADDRSTRLEN + 8] = {};
  switch (kind) {
    case Kind::kNone:
      return "the agent";
    case Kind::kLocalUser:
      return "local user " + std::to_string(id);
    case Kind::kLocalUnknown:
      return "local user unknown";
    case Kind::kAddress4: {
      in_addr four{};
      four.s_addr = id;
      ::inet_ntop(AF_INET, &four, text, sizeof text);
      return text;
    }
    case Kind::kAddress6: {
      in6_addr six{};
      for (int i = 0; i < 8; ++i)
        six.s6_addr[i] = static_cast<std::uint8_t>(prefix >> (56 - 8 * i));
      ::inet_ntop(AF_INET6, &six, text, sizeof text);
      return std::string(text) + "/64";
    }
  }
  return "?";
}

PeerCause::PeerCause(const PeerSender& sender) noexcept : previous_(t_cause) { t_cause = sender; }

PeerCause::~PeerCause() { t_cause = previous_; }

const PeerSender& PeerCause::current() noexcept { return t_cause; }

std::size_t PeerLogBudget::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t h = k.prefix * 0x9E3779B97F4A7C15ULL;
  h ^= (static_cast<std::uint64_t>(k.id) << 8 | k.kind) + 0x632BE59BD9B4E019ULL + (h << 6) +
       (h >> 2);
  return static_cast<std::size_t>(h);
}

PeerLogBudget::PeerLogBudget(Logger& log, const sys::Clock* clock) : log_(log), clock_(clock) {
  shares_.reserve(kSenders);
}

std::int64_t PeerLogBudget::now() const {
  return (clock_ != nullptr ? *clock_ : sys::installedClock()).monotonicMillis();
}

bool PeerLogBudget::admit(const PeerSender& sender, std::uint32_t number, const char* inserts,
                          int lines, std::size_t bytes) {
  if (!sender.budgeted()) return true;
  endIntervals();
  return charge(sender, number, inserts, lines, bytes);
}

bool PeerLogBudget::charge(const PeerSender& sender, std::uint32_t number, const char* inserts,
                           int lines, std::size_t bytes) {
  if (!sender.budgeted()) return true;
  const std::int64_t at = now();
  std::lock_guard<std::mutex> guard(lock_);
  return admitLocked(sender, number, inserts, lines, bytes, false, at);
}

bool PeerLogBudget::admitNotice(const PeerSender& sender, std::size_t bytes) {
  if (!sender.budgeted()) return true;
  endIntervals();
  const std::int64_t at = now();
  std::lock_guard<std::mutex> guard(lock_);
  return admitLocked(sender, 0, nullptr, 1, bytes, true, at);
}

bool PeerLogBudget::admitLocked(const PeerSender& sender, std::uint32_t number, const char* inserts,
                                int lines, std::size_t bytes, bool notice, std::int64_t at) {
  // An interval that ended since the caller's endIntervals is ended by the
  // next one: these lines count to it, which thus lasts a little longer.
  if (!active_) {
    active_ = true;
    start_ = at;
  }
  const Key key{static_cast<std::uint8_t>(sender.kind), sender.id, sender.prefix};
  auto found = shares_.find(key);
  if (found == shares_.end()) {
    if (shares_.size() >= kSenders) {
      further_ += static_cast<std::uint64_t>(lines);
      return false;
    }
    found = shares_.emplace(key, Share{}).first;
  }
  Share& share = found->second;
  const bool allFit =
      written_ + lines <= kLinesPerInterval && bytes <= kBytesPerInterval - writtenBytes_;
  const bool hisFit =
      notice || (share.lines + lines <= kLinesPerSender && bytes <= kBytesPerSender - share.bytes);
  if (allFit && hisFit) {
    written_ += lines;
    writtenBytes_ += bytes;
    share.lines += lines;
    // A notice beyond his share still uses it up.
    share.bytes = std::min(kBytesPerSender, share.bytes + bytes);
    return true;
  }
  if (number == kReportRefused) {
    ++share.reports;
    // The job: the first insert.
    std::size_t n = 0;
    if (inserts != nullptr) {
      while (n < sizeof share.lastJob - 1 && inserts[n] != '\0' && inserts[n] != '|') ++n;
      std::memcpy(share.lastJob, inserts, n);
    }
    share.lastJob[n] = '\0';
  } else {
    share.counted += static_cast<std::uint64_t>(lines);
  }
  return false;
}

void PeerLogBudget::endIntervals() { endIntervals(now()); }

void PeerLogBudget::endIntervals(std::int64_t at) {
  std::vector<Line> said;
  {
    std::lock_guard<std::mutex> guard(lock_);
    rollLocked(at, said);
  }
  if (!said.empty()) write(said);
}

void PeerLogBudget::rollLocked(std::int64_t at, std::vector<Line>& out) {
  if (!active_ || at - start_ < kIntervalMillis) return;
  struct Counted {
    std::uint64_t lines;
    const Key* key;
    const Share* share;
  };
  std::vector<Counted> counted;
  for (const auto& [key, share] : shares_) {
    if (share.counted + share.reports != 0) {
      counted.push_back({share.counted + share.reports, &key, &share});
    }
  }
  // The largest counts are named.
  std::sort(counted.begin(), counted.end(),
            [](const Counted& a, const Counted& b) { return a.lines > b.lines; });
  const std::string seconds = std::to_string(kIntervalMillis / 1000) + "|";
  int lines = 0;
  std::uint64_t rest = further_;
  std::size_t restSenders = 0;
  for (const Counted& c : counted) {
    const int needs = (c.share->counted != 0 ? 1 : 0) + (c.share->reports != 0 ? 1 : 0);
    if (lines + needs > kCountLines) {
      rest += c.lines;
      ++restSenders;
      continue;
    }
    lines += needs;
    PeerSender sender;
    sender.kind = static_cast<PeerSender::Kind>(c.key->kind);
    sender.id = c.key->id;
    sender.prefix = c.key->prefix;
    const std::string name = sender.text() + "|";
    if (c.share->reports != 0) {
      out.push_back({kReportsCounted, std::to_string(c.share->reports) + "|" + name + seconds +
                                          c.share->lastJob + "|"});
    }
    if (c.share->counted != 0) {
      out.push_back({kLinesCounted, std::to_string(c.share->counted) + "|" + name + seconds});
    }
  }
  if (rest != 0) {
    // Senders beyond those followed are not told apart: at least one.
    const std::string senders =
        further_ != 0 ? "at least " + std::to_string(restSenders + 1) : std::to_string(restSenders);
    out.push_back({kFurtherLinesCounted, std::to_string(rest) + "|" + senders + "|" + seconds +
                                             std::to_string(kLinesPerInterval) + "|" +
                                             std::to_string(kBytesPerInterval) + "|"});
  }
  active_ = false;
  written_ = 0;
  writtenBytes_ = 0;
  further_ = 0;
  shares_.clear();
}

void PeerLogBudget::write(const std::vector<Line>& lines) {
  // The budget's own lines: no peer's share.
  PeerCause none{PeerSender{}};
  for (const Line& line : lines) log_.log(line.number, line.inserts.c_str());
}

std::size_t PeerLogBudget::senders() {
  std::lock_guard<std::mutex> guard(lock_);
  return shares_.size();
}

}  // namespace jx7
