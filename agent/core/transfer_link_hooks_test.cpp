#include "agent/core/transfer_link_hooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "agent/core/app_test_util.h"
#include "agent/core/ex_socket.h"

namespace {

using jx7::TransferLinkHooks;

// What a stand-in transfer module was called with.
struct Seen {
  int connected = 0;
  std::int32_t id = 0;
  std::int32_t number = 0;
  std::string inserts;
};
Seen g_seen;

void recordConnected(jx7::CExSocket&) { ++g_seen.connected; }
void recordFailed(std::int32_t id, std::int32_t number, const char* inserts) {
  g_seen.id = id;
  g_seen.number = number;
  g_seen.inserts = inserts;
}

// Sets `hooks` for the scope and puts back those the agent's start left.
class HooksScope {
 public:
  explicit HooksScope(const TransferLinkHooks& hooks) : saved_(jx7::transferLinkHooks()) {
    jx7::setTransferLinkHooks(hooks);
    g_seen = {};
  }
  ~HooksScope() { jx7::setTransferLinkHooks(saved_); }

 private:
  TransferLinkHooks saved_;
};

// An accepted link that a transfer's session `id` waits for.
jx7::CExSocket* transferLink(jxtest::AgentAppFixture& agent, int client, std::int32_t id) {
  jxtest::readBytes(client, 122);
  jx7::CExSocket* link = agent.links().back();
  std::strcpy(link->partnerName, "PEER");
  link->transferSession = id;
  return link;
}

TEST(TransferLinkHooks, AnEstablishedPartnerLinkGoesToTheTransferOrIsClosed) {
  jxtest::AgentAppFixture agent;
  agent.startAndSettle();
  {
    HooksScope scope({&recordConnected, &recordFailed});
    const int client = agent.acceptClient();
    jx7::CExSocket* link = transferLink(agent, client, 7401);
    jx7::transferLinkConnected(*link);
    EXPECT_EQ(g_seen.connected, 1);
    EXPECT_EQ(agent.links().size(), 1u);  // the transfer's to keep or close
    link->transferSession = 0;
    jx7::CExSocket::deleteSocket(link);
    ::close(client);
  }
  {
    // No transfer module: nothing takes the link.
    HooksScope scope({});
    const int client = agent.acceptClient();
    jx7::transferLinkConnected(*transferLink(agent, client, 7402));
    EXPECT_TRUE(agent.links().empty());
    EXPECT_TRUE(jxtest::linkEnded(client));
    ::close(client);
  }
}

TEST(TransferLinkHooks, APartnerLinkClosedBeforeItsSessionTookItIsAnsweredByTheTransfer) {
  jxtest::AgentAppFixture agent;
  agent.startAndSettle();
  const struct Case {
    bool module;
    std::int32_t id;
  } cases[] = {{true, 7501}, {false, 7502}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    HooksScope scope(c.module ? TransferLinkHooks{&recordConnected, &recordFailed}
                              : TransferLinkHooks{});
    const int client = agent.acceptClient();
    transferLink(agent, client, c.id);
    ::close(client);
    ASSERT_TRUE(agent.runUntil([&] { return agent.links().empty(); })) << agent.logText();
    const std::string inserts = std::to_string(c.id) + "|PEER|";
    EXPECT_TRUE(agent.logged("U00063073 " + inserts)) << agent.logText();
    EXPECT_EQ(g_seen.connected, 0);
    EXPECT_EQ(g_seen.id, c.module ? c.id : 0);
    EXPECT_EQ(g_seen.number, c.module ? 63073 : 0);
    EXPECT_EQ(g_seen.inserts, c.module ? inserts : "");
  }
}

}  // namespace
