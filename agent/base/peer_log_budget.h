// What a peer may cost the agent's log: every line written while the agent
// handles a peer's input (a refused frame, message, greeting or proof, a
// request nobody serves, a link admitted or ended, whatever a handler logs
// for it) passes one budget per sender and interval, by its lines and by
// its bytes. A sender is a local user (by the uid the kernel names as the
// owner of his socket), another host by its IPv4 address, an IPv6 host by
// its /64. Each sender has a few lines and bytes of his own per interval,
// the first ones (so that a refusal stays visible), and all senders
// together a cap of each; what is beyond is counted and said when the
// interval ends, one line per sender (a refused job report's own count,
// 2001321, else 2001350) and, beyond the lines of counts an interval may
// have, one line for the rest (2001351). A dump a sender causes shows only
// the first kDumpBytes of its bytes (it says how many there were) and is
// charged by the lines and bytes it writes. A flood of any kind, from any
// number of senders, with frames of any size, thus costs a bounded number
// of lines and bytes and never turns the log over.
//
// The rule is held in one place: the link layer names the sender of what it
// handles (PeerCause, a scope of the thread) and the agent's log asks the
// budget for every line and dump written within it (Logger::setPeerBudget),
// once it knows what the line costs. Work a handler hands to another thread
// carries its cause along (jx7::WorkerThreads). Lines that no peer causes
// (the start, the settings, the agent's own timers) have no cause and pass;
// so do the lines of links the protocol has proven (the server's, a
// partner's) and of the accounts that own the agent anyway (root, the
// agent's own): their causes name no sender.
//
// Threads: admit and charge from any thread; endIntervals from the loop
// thread (the check timer), which says the counts on time also when no
// further line comes. The budget's own lines are written outside its lock;
// charge writes none, so the log may call it holding its own lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace net {
class InetAddress;
}
namespace sys {
class Clock;
}

namespace jx7 {

class Logger;

// Who caused what is being logged; kNone: no sender the budget holds to a
// share (no peer, or one the protocol proved, or root).
struct PeerSender {
  enum class Kind : std::uint8_t { kNone, kLocalUser, kLocalUnknown, kAddress4, kAddress6 };
  Kind kind = Kind::kNone;
  std::uint32_t id = 0;      // the uid, or the IPv4 address (network order)
  std::uint64_t prefix = 0;  // the first 64 bits of an IPv6 address
  // The link whose input is being handled (its slot and serial; the budget
  // does not read them): what refuses a request may end that link.
  std::int32_t linkSlot = -1;
  std::uint64_t linkSerial = 0;

  static PeerSender localUser(uid_t uid);
  // A peer of this host whose owner the kernel did not name.
  static PeerSender localUnknown();
  // Another host: an IPv4 address (a mapped one too), or the /64 of an IPv6 one.
  static PeerSender address(const net::InetAddress& address);

  bool budgeted() const noexcept { return kind != Kind::kNone; }
  bool sameSender(const PeerSender& other) const noexcept {
    return kind == other.kind && id == other.id && prefix == other.prefix;
  }
  // "local user 1001", "local user unknown", "192.0.2.7", "2001:db8:1:2::/64".
  std::string text() const;
};

// The sender of what this thread logs while the scope lives; scopes nest,
// the inner one wins (a scope with kNone lifts an outer one).
class PeerCause {
 public:
  explicit PeerCause(const PeerSender& sender) noexcept;
  ~PeerCause();
  PeerCause(const PeerCause&) = delete;
  PeerCause& operator=(const PeerCause&) = delete;

  // This thread's cause (kind kNone outside every scope).
  static const PeerSender& current() noexcept;

 private:
  PeerSender previous_;
};

class PeerLogBudget {
 public:
  // The interval, in milliseconds of the monotonic clock.
  static constexpr std::int64_t kIntervalMillis = 10000;
  // Lines and bytes (line ends included) of one sender in an interval: his
  // first refused frame with its dump fits.
  static constexpr int kLinesPerSender = 40;
  static constexpr std::size_t kBytesPerSender = 8192;
  // Lines and bytes of all senders together in an interval.
  static constexpr int kLinesPerInterval = 200;
  static constexpr std::size_t kBytesPerInterval = 65536;
  // The most bytes of one line of the log (its line size).
  static constexpr std::size_t kLineBytes = 1024;
  // Of a dump a sender causes, the bytes shown; the rest is cut.
  static constexpr unsigned kDumpBytes = 256;
  // Lines of counts (one per sender and kind) when an interval ends; the
  // counts of further senders go into one line.
  static constexpr int kCountLines = 100;
  // Senders followed in an interval; the lines of further ones are counted
  // together.
  static constexpr std::size_t kSenders = 1024;

  // Numbered lines: a refused job report (its count has a line of its own,
  // which names the last job), the counts of a sender, and of the rest.
  static constexpr std::uint32_t kReportRefused = 2001320;
  static constexpr std::uint32_t kReportsCounted = 2001321;
  static constexpr std::uint32_t kLinesCounted = 2001350;
  static constexpr std::uint32_t kFurtherLinesCounted = 2001351;

  // The budget of `log`, whose lines of counts it writes; `clock` null: the
  // installed clock's monotonic reading.
  explicit PeerLogBudget(Logger& log, const sys::Clock* clock = nullptr);
  PeerLogBudget(const PeerLogBudget&) = delete;
  PeerLogBudget& operator=(const PeerLogBudget&) = delete;

  // Lines of `sender` that write `bytes` bytes (a numbered message
  // `number`, 0 for a free text or a dump, with its inserts): true when
  // they are written, false when they are counted instead (each of the
  // lines; a refused report as one). An interval that has ended is said
  // first.
  bool admit(const PeerSender& sender, std::uint32_t number = 0, const char* inserts = nullptr,
             int lines = 1, std::size_t bytes = kLineBytes);
  // As admit, but an interval that has ended is not said here (the caller
  // has called endIntervals just before) and nothing is written: for the
  // log, which knows what a line costs only once it has composed it under
  // its lock.
  bool charge(const PeerSender& sender, std::uint32_t number, const char* inserts, int lines,
              std::size_t bytes);
  // A line that says what a sender's flood is (the door's flood lines), of
  // at most `bytes` bytes: held to the caps of all senders, not to the
  // sender's share, which it still uses.
  bool admitNotice(const PeerSender& sender, std::size_t bytes = kLineBytes);
  // Says what the interval counted once it has ended (the check timer calls
  // it every period): its lines, and the next line starts a new interval.
  void endIntervals();
  void endIntervals(std::int64_t now);

  // For tests: senders followed in the current interval.
  std::size_t senders();

 private:
  struct Share {
    int lines = 0;
    std::size_t bytes = 0;
    std::uint64_t counted = 0;  // lines counted, refused reports apart
    std::uint64_t reports = 0;  // refused reports counted
    char lastJob[16] = {};      // the job of the last one counted
  };
  struct Key {
    std::uint8_t kind;
    std::uint32_t id;
    std::uint64_t prefix;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Line {
    std::uint32_t number;
    std::string inserts;
  };

  std::int64_t now() const;
  // Under the lock: ends the interval when it is over, its lines into `out`.
  void rollLocked(std::int64_t now, std::vector<Line>& out);
  bool admitLocked(const PeerSender& sender, std::uint32_t number, const char* inserts, int lines,
                   std::size_t bytes, bool notice, std::int64_t now);
  // Writes the lines of counts, outside the lock and outside every cause.
  void write(const std::vector<Line>& lines);

  Logger& log_;
  const sys::Clock* clock_;
  std::mutex lock_;
  bool active_ = false;
  std::int64_t start_ = 0;        // of the current interval
  int written_ = 0;               // lines of all senders in it
  std::size_t writtenBytes_ = 0;  // and their bytes
  std::uint64_t further_ = 0;     // lines of senders beyond kSenders
  std::unordered_map<Key, Share, KeyHash> shares_;
};

}  // namespace jx7
