#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_events;

void collect(const platform::Event& e) {
  g_events.push_back(std::string(e.source) + "|" + std::to_string(e.eventId) + "|" +
                     std::to_string(e.category) + "|" + e.text);
}

TEST(EventLog, SinkReceivesEventsUnderTheProgramName) {
  g_events.clear();
  EXPECT_EQ(platform::setEventSink(collect), nullptr);
  platform::reportEvent(platform::EventType::kError, 0, 1000, "Unable to open Log file 'x'.");
  EXPECT_EQ(platform::setEventSink(nullptr), collect);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0], "platform_test|1000|0|Unable to open Log file 'x'.");
}

}  // namespace
