#include "agent/core/updater.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "agent/core/context_test_util.h"
#include "agent/core/storages.h"

namespace {

// Update and resource messages that do not come over the secured server
// link are refused before anything is read from them.
TEST(UpdaterTest, MessagesFromAnyOtherLinkAreRefused) {
  jxtest::AgentContextFixture agent;
  upd::Updater updater([] { return false; });
  ASSERT_TRUE(updater.open());
  EXPECT_EQ(updater.getTimerInterval(), 2000);
  for (const char* name : {"EX_UPGRD", "EX_UPCAN", "EX_CLEAN"}) {
    std::vector<std::uint8_t> message(1000, 0);
    std::memcpy(message.data(), name, 8);
    std::memcpy(message.data() + 8, "01", 2);
    std::vector<std::uint8_t> reply(4096);
    jx7::MessageContext context;
    EXPECT_EQ(updater.process(context, {static_cast<std::int32_t>(message.size()), message.data()},
                              {static_cast<std::int32_t>(reply.size()), reply.data()}),
              0);
    EXPECT_TRUE(agent.logged(std::string("U02000284 ") + name + "|")) << name;
  }
  EXPECT_TRUE(updater.updates().empty());

  // BIN_DATA outside a running agent (no server link at all) is dropped.
  std::vector<std::uint8_t> data(456, 0);
  std::memcpy(data.data(), "BIN_DATA01", 10);
  jx7::MessageContext context;
  context.receiver.conversation = 5;
  EXPECT_EQ(jx7::storagesBinData(context, {456, data.data()}, {}), 0);
  EXPECT_FALSE(agent.logged("U02000245"));
}

}  // namespace
