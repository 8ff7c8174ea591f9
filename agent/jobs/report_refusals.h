// jp::ReportRefusals, what the log says of the job messenger's refused
// reports: a line of its own for the first few refusals of a sender in an
// interval, then one line when the interval ends counting the others, so
// that a flood of reports, on any number of links, costs a bounded number of
// lines per sender and interval and never turns the log over.
//
// Threads: the loop thread only (the job module's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jp {

class ReportRefusals {
 public:
  // The interval, in milliseconds of the caller's clock.
  static constexpr std::uint32_t kIntervalMillis = 10000;
  // Refusals of one sender with a line of their own in an interval.
  static constexpr int kLinesPerInterval = 5;
  // Senders followed at once; the refusals of further ones are counted
  // together, as those of "further senders".
  static constexpr std::size_t kSenders = 256;

  // A report for job `job` from `sender` ("local user 1001", "the server",
  // an address) refused at `now`: true when the caller logs it, false when
  // it is counted instead. An interval of the sender that has ended first
  // says what it counted.
  bool take(const std::string& sender, std::int32_t job, std::uint32_t now);
  // Says what the intervals that have ended before `now` counted (2001321,
  // one line each) and forgets their senders.
  void endIntervals(std::uint32_t now);
  std::size_t senders() const noexcept { return senders_.size(); }

 private:
  struct Sender {
    std::string name;
    std::uint32_t start = 0;  // the interval's
    int lines = 0;
    std::uint64_t counted = 0;
    std::int32_t lastJob = 0;  // of the last one counted
  };
  // The sender's line of what it counted, when it counted any.
  static void say(const Sender& sender);
  static bool ended(const Sender& sender, std::uint32_t now) {
    return now - sender.start >= kIntervalMillis;
  }
  std::vector<Sender> senders_;
};

}  // namespace jp
