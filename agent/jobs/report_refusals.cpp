#include "agent/jobs/report_refusals.h"

#include <algorithm>
#include <cstdio>

#include "agent/base/logger.h"

namespace jp {
namespace {

constexpr const char* kFurtherSenders = "further senders";

}  // namespace

bool ReportRefusals::take(const std::string& sender, std::int32_t job, std::uint32_t now) {
  const auto named = [&](const std::string& name) {
    return std::find_if(senders_.begin(), senders_.end(),
                        [&](const Sender& s) { return s.name == name; });
  };
  auto found = named(sender);
  if (found == senders_.end() && senders_.size() >= kSenders) found = named(kFurtherSenders);
  if (found == senders_.end()) {
    senders_.push_back(Sender{senders_.size() >= kSenders ? kFurtherSenders : sender, now});
    found = senders_.end() - 1;
  }
  Sender& s = *found;
  if (ended(s, now)) {
    say(s);
    s = Sender{s.name, now};
  }
  if (s.lines < kLinesPerInterval) {
    ++s.lines;
    return true;
  }
  ++s.counted;
  s.lastJob = job;
  return false;
}

void ReportRefusals::endIntervals(std::uint32_t now) {
  std::erase_if(senders_, [now](const Sender& s) {
    if (!ended(s, now)) return false;
    say(s);
    return true;
  });
}

void ReportRefusals::say(const Sender& sender) {
  if (sender.counted == 0) return;
  char inserts[160];
  std::snprintf(inserts, sizeof inserts, "%llu|%s|%u|%d|",
                static_cast<unsigned long long>(sender.counted), sender.name.c_str(),
                kIntervalMillis / 1000, sender.lastJob);
  jx7::agentLog().log(2001321, inserts);
}

}  // namespace jp
