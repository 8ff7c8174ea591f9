// SET_TCP_BLOCK in a whole agent on a fixed clock: every packet of the send
// queue waits for the block's time, then all go to the server in their
// order.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "agent/core/app_test_util.h"
#include "agent/protocol/packet.h"
#include "agent/reports/agent_shell.h"

namespace tcpblocktest {

// True when a byte waits on `fd` now.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void runShell(jxtest::AgentAppFixture& agent, const char* text) {
  rep::AgentShell shell;
  shell.open(text, 1, agent.dir.path().c_str());
  shell.execute();
  shell.close(true);
}

void queue(jx7::AgentContext& context, const char* name) {
  auto* packet = new jx7::LogicalPacket;
  std::uint8_t message[16] = {};
  jx7::MessageHeader(message).setName(name);
  packet->setByteContent(message, sizeof message, false);
  packet->setServerName("*SERVER");
  packet->setRoutineName("JXVAREXR");
  context.enqueuePacket(packet);
}

TEST(TcpBlock, HoldsTheQueueForItsTimeThenAllGoInOrder) {
  jxtest::AgentAppFixture agent;
  agent.startAndSettle();
  const int server = agent.acceptClient();
  jxtest::readBytes(server, 122);  // the greeting
  jx7::CExSocket* link = agent.links()[0];
  link->kind = jx7::kLinkCp;
  agent.frame().server->index = link->index;

  runShell(agent, "<AGENTSHELL>SET_TCP_BLOCK 10000");
  const std::vector<std::string> names = {"EXSTAJ  ", "WRITE   ", "BIN_GET "};
  for (const std::string& name : names) queue(agent.context(), name.c_str());
  agent.settle();
  EXPECT_FALSE(readable(server));
  agent.elapse(9000);
  EXPECT_FALSE(readable(server));
  EXPECT_EQ(agent.context().sendQueue.size(), names.size());
  agent.elapse(1000);
  std::vector<std::string> got;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string frame = jxtest::readFrame(server);
    const std::size_t at = frame.find(names[i]);
    got.push_back(at == std::string::npos ? frame.substr(0, 48) : names[i]);
  }
  EXPECT_EQ(got, names);
  EXPECT_EQ(agent.context().blockUntil.load(), 0);
  // Without a block a packet goes at once.
  queue(agent.context(), "EXSTOP  ");
  agent.settle();
  EXPECT_NE(jxtest::readFrame(server).find("EXSTOP  "), std::string::npos);
  ::close(server);
}

}  // namespace tcpblocktest
