#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/protocol/python_peer_test_util.h"
#include "agent/reports/reports_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

using reptest::ModuleFixture;
using reptest::PrcWrite;
using reptest::RepGet;
using reptest::Reply;

// A password as the server sends it (ten digits of the length, the cipher
// bytes), enciphered by the independent peer under the request's id.
std::string serverPassword(std::int32_t keyId, std::string plain) {
  peertest::PythonPeer peer("key_store_peer.py");
  char key[40];
  std::snprintf(key, sizeof key, "%032d", keyId);
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  const auto cipher = peertest::unhex(peer.ask("encrypt key=" + peertest::hex(std::string(key)) +
                                               " data=" + peertest::hex(plain))["data"]);
  char length[11];
  std::snprintf(length, sizeof length, "%010zu", cipher.size());
  return length + std::string(cipher.begin(), cipher.end());
}

class ReportUserTest : public jxtest::UserTestBase {
 protected:
  std::string ini() const { return "[GLOBAL]\npam_service=" + user_.pamService() + "\n"; }
  // A file of `owner` with mode 0600 in a directory of the user's.
  std::string privateFile(ModuleFixture& f, const std::string& name, uid_t owner) {
    EXPECT_EQ(::chmod(f.agent.dir.path().c_str(), 0755), 0);
    const std::string dir = f.agent.dir.file("users");
    ::mkdir(dir.c_str(), 0755);
    EXPECT_EQ(::chown(dir.c_str(), user_.uid(), user_.gid()), 0);
    const std::string path = dir + "/" + name;
    jxtest::writeFile(path, "only for one\r\n");
    EXPECT_EQ(::chown(path.c_str(), owner, user_.gid()), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }
};

TEST_F(ReportUserTest, ReadsAsTheUserOnAWorkerThread) {
  ModuleFixture f(ini());
  const std::string mine = privateFile(f, "mine.txt", user_.uid());
  const std::string roots = privateFile(f, "roots.txt", 0);
  const std::string open = f.agent.dir.file("open.txt");
  jxtest::writeFile(open, "for all\r\n");

  RepGet get;
  get.file = mine;
  get.login = user_.name();
  get.password = serverPassword(get.id, jxtest::TestUser::kPassword);
  get.erase = '1';
  // No reply at once: the logon runs elsewhere, and the loop answers others meanwhile.
  EXPECT_TRUE(f.send(get.bytes()).bytes.empty());
  EXPECT_TRUE(f.module.isBusy());
  RepGet anonymous;
  anonymous.id = 5;
  anonymous.file = open;
  EXPECT_EQ(f.send(anonymous.bytes()).name(), "REP_DATA");

  const Reply data = f.queued();
  ASSERT_EQ(data.name(), "REP_DATA");
  EXPECT_EQ(data.data(), "only for one\r\n");
  EXPECT_EQ(data.route(true), "*SERVER/JXREPRTR");
  EXPECT_EQ(data.context.receiver.conversation, 31);
  EXPECT_EQ(data.route(false), "AGENT1/JXREPEX ");
  EXPECT_EQ(f.module.count(), 2u);

  // The end of the user's transfer deletes the file as the user.
  EXPECT_TRUE(f.send(reptest::repQuit(get.id, 2)).bytes.empty());
  const Reply end = f.queued();
  EXPECT_EQ(end.name(), "REP_END ");
  EXPECT_EQ(end.endNumber(), 0);
  EXPECT_EQ(end.route(true), "*SERVER/JPEXEC_R");
  EXPECT_EQ(::access(mine.c_str(), F_OK), -1);
  EXPECT_EQ(f.module.count(), 1u);

  // A file only root may read.
  get.file = roots;
  EXPECT_TRUE(f.send(get.bytes()).bytes.empty());
  const Reply refused = f.queued();
  EXPECT_EQ(refused.name(), "REP_END ");
  EXPECT_EQ(refused.endNumber(), 29003);
  EXPECT_EQ(refused.endInsert().rfind(roots + "|5|", 0), 0u) << refused.endInsert();

  // A wrong password.
  get.file = mine;
  get.password = serverPassword(get.id, "not the password");
  EXPECT_TRUE(f.send(get.bytes()).bytes.empty());
  EXPECT_EQ(f.queued().endNumber(), 29003);
  EXPECT_EQ(f.module.count(), 1u);
}

TEST_F(ReportUserTest, WritesAsTheUser) {
  ModuleFixture f(ini());
  ASSERT_EQ(::chmod(f.agent.dir.path().c_str(), 0755), 0);
  const std::string base = f.agent.dir.file("home");
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(::chown(base.c_str(), user_.uid(), user_.gid()), 0);

  PrcWrite w;
  w.file = base + "/new/dir/out.txt";
  w.text = "one\r\ntwo\r\n";
  w.mode = 'A';
  w.attributes = "NL=LF";
  w.login = user_.name();
  w.password = serverPassword(w.id, jxtest::TestUser::kPassword);
  EXPECT_TRUE(f.send(w.bytes()).bytes.empty());
  const Reply q = f.queued();
  EXPECT_EQ(q.name(), "QUITT   ");
  EXPECT_EQ(q.quitt(), "OK");
  EXPECT_EQ(q.quittNumber(), 2000218);
  EXPECT_EQ(q.route(true), "*SERVER/JPEXEC  ");
  EXPECT_EQ(jxtest::readFile(w.file), "one\ntwo\n");
  for (const std::string& p : {base + "/new", base + "/new/dir", w.file}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, user_.uid()) << p;
  }

  // Create-only on the file now there.
  w.mode = 'C';
  EXPECT_TRUE(f.send(w.bytes()).bytes.empty());
  const Reply exists = f.queued();
  EXPECT_EQ(exists.quitt(), "NK");
  EXPECT_EQ(exists.quittNumber(), 2000223);
  EXPECT_EQ(jxtest::readFile(w.file), "one\ntwo\n");

  // Where the user may not write.
  w.mode = 'O';
  w.file = f.agent.dir.file("not-yours.txt");
  EXPECT_TRUE(f.send(w.bytes()).bytes.empty());
  const Reply denied = f.queued();
  EXPECT_EQ(denied.quittNumber(), 2000221);
  EXPECT_EQ(::access(w.file.c_str(), F_OK), -1);

  // A wrong password.
  w.password = serverPassword(w.id, "wrong");
  EXPECT_TRUE(f.send(w.bytes()).bytes.empty());
  EXPECT_EQ(f.queued().quittNumber(), 2000220);
  EXPECT_FALSE(f.module.isBusy());
}

}  // namespace
