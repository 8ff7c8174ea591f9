#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/memory.h"
#include "agent/core/agent_context.h"
#include "agent/core/context_test_util.h"
#include "agent/core/secret_text.h"
#include "agent/core/user_logon.h"
#include "agent/protocol/python_peer_test_util.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "tests/support/test_user.h"

namespace {

using namespace jx7;
using jxtest::AgentContextFixture;
using peertest::hex;
using peertest::unhex;

// The key of a key id: its decimal text, zero-padded to 32 characters.
std::string keyOf(std::int32_t id) {
  char key[40];
  std::snprintf(key, sizeof key, "%032d", id);
  return key;
}

// A password as the server sends it, enciphered by the independent peer.
std::string encrypted(peertest::PythonPeer& peer, std::int32_t keyId, std::string plain) {
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  const auto cipher =
      unhex(peer.ask("encrypt key=" + hex(keyOf(keyId)) + " data=" + hex(plain))["data"]);
  char length[11];
  std::snprintf(length, sizeof length, "%010zu", cipher.size());
  return length + std::string(cipher.begin(), cipher.end());
}

TEST(PasswordTest, Decrypt) {
  AgentContextFixture agent;
  peertest::PythonPeer peer("key_store_peer.py");
  AgentContext& c = *agent.context;

  // Length 32: deciphered, padding included.
  const std::string text = encrypted(peer, 4711, "a-password-of-20-chr");
  ASSERT_EQ(text.size(), 42u);
  tstring out;
  c.decryptPassword(out, tstring(text.data(), text.size()), 4711);
  EXPECT_EQ(std::string(out.c_str(), out.length()),
            std::string("a-password-of-20-chr") + std::string(12, '\0'));
  // Fewer than ten digits followed by a letter: the bytes still start at the eleventh character.
  std::string shortField = "32xxxxxxxx" + text.substr(10);
  c.decryptPassword(out, tstring(shortField.data(), shortField.size()), 4711);
  EXPECT_STREQ(out.c_str(), "a-password-of-20-chr");
  // A key id beyond 31 bits is written as the signed number it is.
  const std::string negative = encrypted(peer, -5, "pw");
  c.decryptPassword(out, tstring(negative.data(), negative.size()), 0xFFFFFFFBu);
  EXPECT_STREQ(out.c_str(), "pw");

  const struct {
    std::string text;
    int code;
  } failures[] = {
      {"0000000020" + std::string(20, 'c'), 5011},  // not whole blocks
      {"0000000000", 5002},                         // nothing
      {"0000000048" + text.substr(10), 5002},       // longer than the text
      {"12", 5002},
      {"", 5002},
  };
  for (const auto& f : failures) {
    SecretText plain;
    EXPECT_EQ(c.decryptPassword(plain, tstring(f.text.data(), f.text.size()), 4711), f.code)
        << f.text.substr(0, 10);
    EXPECT_EQ(plain.size(), 0u);  // never the cipher bytes
    c.decryptPassword(out, tstring(f.text.data(), f.text.size()), 4711);
    EXPECT_TRUE(out.empty());
  }
  EXPECT_TRUE(agent.logged("U02000367 4711|"));
  EXPECT_EQ(agent.logText().find("a-password"), std::string::npos);
}

TEST(UserCheckTest, Rules) {
  const struct {
    const char* type;
    const char* entry;  // [USERID] line for user U of domain D, or null
    bool allowed;
  } cases[] = {
      {nullptr, nullptr, true},         {"EXCL", nullptr, true},
      {"EXCL", "U/D=START", true},      {"EXCL", "U/D=no_start", false},
      {"excl", "u/d=NO_START", false},  {"INCL", nullptr, false},
      {"incl", "U/D=START", true},      {"INCL", "U/D=no_start", false},
      {"INCL", "OTHER/D=START", false},
  };
  for (const auto& c : cases) {
    std::string ini = "[GLOBAL]\n";
    if (c.type != nullptr) ini += std::string("userid_type=") + c.type + "\n";
    ini += "[USERID]\n";
    if (c.entry != nullptr) ini += std::string(c.entry) + "\n";
    AgentContextFixture agent(ini);
    char inserts[256] = {};
    const int number = agent.context->checkUserIdEnabled("U", "D", inserts);
    EXPECT_EQ(number, c.allowed ? 0 : 2001042) << ini;
    if (!c.allowed) {
      EXPECT_STREQ(inserts, "U|D|");
    }
  }
}

TEST(UserCheckTest, LoginTextsAndTheSuperuser) {
  AgentContextFixture agent(
      "[GLOBAL]\nuserid_type=INCL\n[USERID]\nuser/=START\nu2/*OWN=START\nroot/*OWN=START\n"
      "nobody/*OWN=START\n");
  AgentContext& c = *agent.context;
  EXPECT_NO_THROW(c.checkUserIdEnabled("\\user"));  // the key "user/"
  EXPECT_NO_THROW(c.checkUserIdEnabled("u2"));      // the key "u2/*OWN"
  try {
    c.checkUserIdEnabled("DOM\\u2");
    ADD_FAILURE();
  } catch (JXException& e) {
    EXPECT_EQ(e.code(), 2001042);
    EXPECT_STREQ(e.text().c_str(), "u2|DOM|");
  }
  EXPECT_TRUE(c.checkUserId("root", false));  // listed
  try {
    c.checkUserId("", false);
    ADD_FAILURE();
  } catch (JXException& e) {
    EXPECT_EQ(e.code(), 2000096);
  }
  c.logon = false;
  EXPECT_FALSE(c.checkUserId("anyone", true));

  // Exclusive mode: root is refused unless listed, other users pass.
  AgentContextFixture exclusive("[GLOBAL]\n");
  char inserts[256];
  EXPECT_EQ(exclusive.context->checkUserIdEnabled("root", "*OWN", inserts), 2001042);
  EXPECT_STREQ(inserts, "root|*OWN|");
  EXPECT_EQ(exclusive.context->checkUserIdEnabled("nobody", "*OWN", inserts), 0);
  AgentContextFixture listed("[USERID]\nroot/*OWN=START\n");
  EXPECT_EQ(listed.context->checkUserIdEnabled("root", "*OWN", inserts), 0);
}

class InitialPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keystore::resetSelection();
    jxtest::writeFile(agent_.dir.file("libjxkeystore.so"), "the key store plug-in");
    agent_.context->keyStoreSettings.agentDirectory = agent_.dir.path().c_str();
  }
  void TearDown() override { keystore::resetSelection(); }
  std::string package() {
    const std::string company(64, 'a');
    const std::string nameKey(64, 'b');
    return peer_.ask("key_package number=0 flags=2 agent=" + hex(std::string("A1")) +
                     " company=" + company + " name_key=" + nameKey +
                     " pass=" + hex(std::string("SYS1")))["package"];
  }

  AgentContextFixture agent_{
      "[GLOBAL]\nname=A1\nsystem=sys1\n[AUTHORIZATION]\nInitialPackage=@DIR@/initial.pkg\n"};
  peertest::PythonPeer peer_{"key_store_peer.py"};
};

TEST_F(InitialPackageTest, ImportedAndDeleted) {
  // Upper-case digits, a "0x" in front, CR LF line breaks.
  std::string text = package();
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  text = "0x" + text.substr(0, 40) + "\r\n" + text.substr(40) + "\r\n";
  jxtest::writeFile(agent_.dir.file("initial.pkg"), text);
  EXPECT_TRUE(agent_.context->start());
  EXPECT_NE(agent_.context->keyStore, nullptr);
  EXPECT_NE(::access(agent_.dir.file("initial.pkg").c_str(), F_OK), 0);
  const auto stored =
      peer_.ask("read_store path=" + hex(agent_.dir.file("agent.kstr")) +
                " section=" + hex(std::string("A1")) + " key=" + hex(std::string("0.0")));
  EXPECT_EQ(stored.at("company"), std::string(64, 'a'));
  EXPECT_EQ(stored.at("name_key"), std::string(64, 'b'));
}

TEST_F(InitialPackageTest, BadPackageStaysLogged) {
  const struct {
    std::string text;
  } cases[] = {{"zz" + package()}, {package().substr(0, 40)}, {package() + "1"}};
  for (const auto& c : cases) {
    keystore::resetSelection();
    jxtest::writeFile(agent_.dir.file("initial.pkg"), c.text);
    EXPECT_FALSE(agent_.context->start());
    EXPECT_EQ(jxtest::readFile(agent_.dir.file("initial.pkg")), c.text);
  }
  EXPECT_TRUE(agent_.logged("U02000102 "));
}

// A directory where the package file is to be: nothing imported, a clear
// log line, and the name consumed when the directory is empty.
TEST_F(InitialPackageTest, ADirectoryIsNoPackage) {
  const std::string path = agent_.dir.file("initial.pkg");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  jxtest::writeFile(path + "/inside", "kept");
  EXPECT_TRUE(agent_.context->start());
  EXPECT_TRUE(agent_.logged("U02000102 InitialPackage '" + path + "' is a directory, not removed"));
  EXPECT_EQ(jxtest::readFile(path + "/inside"), "kept");
  ASSERT_EQ(::unlink((path + "/inside").c_str()), 0);
  keystore::resetSelection();
  EXPECT_TRUE(agent_.context->start());
  EXPECT_TRUE(agent_.logged("U02000102 InitialPackage '" + path + "' is a directory, removed|"));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// An authenticator that knows one password.
class OnePassword : public platform::Authenticator {
 public:
  int authenticate(const char*, const char* password, platform::LogonKind) override {
    ++calls;
    seen = password;
    return std::strcmp(password, "right-pw") == 0 ? 0 : platform::ERROR_LOGON_FAILURE;
  }
  int calls = 0;
  std::string seen;
};

// Every block of the base library's heap that goes back is searched for the
// password: a copy that was not wiped would be found.
std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};
void* allocate(std::size_t n) { return std::malloc(n); }
void* reallocate(void* p, std::size_t n) { return std::realloc(p, n); }
void release(void* p) {
  if (p != nullptr && g_watching) {
    const std::size_t n = malloc_usable_size(p);
    for (const char* secret : {"right-pw", "wrong-pw"}) {
      if (memmem(p, n, secret, std::strlen(secret)) != nullptr) ++g_found;
    }
  }
  std::free(p);
}
const sys::heap::Allocator kWatching{allocate, reallocate, release};

TEST(LogonTest, RequestUserLogonWipesThePassword) {
  AgentContextFixture agent("[GLOBAL]\n[USERID]\nnobody/*OWN=NO_START\n");
  peertest::PythonPeer peer("key_store_peer.py");
  OnePassword authenticator;
  platform::setAuthenticator(&authenticator);
  const sys::heap::Allocator* previous = sys::heap::setAllocator(&kWatching);
  g_watching = true;

  LogonRequest request;
  request.login = "nobody";
  request.keyId = 12;
  request.flags = 0;
  request.checkUser = false;
  const std::string good = encrypted(peer, 12, "right-pw");
  request.encryptedPassword = tstring(good.data(), good.size());
  const sys::UserPrincipal user = logonRequestUser(request);
  EXPECT_TRUE(user.hasToken());
  EXPECT_EQ(authenticator.seen, "right-pw");

  const std::string bad = encrypted(peer, 12, "wrong-pw");
  request.encryptedPassword = tstring(bad.data(), bad.size());
  try {
    logonRequestUser(request);
    ADD_FAILURE() << "logged on";
  } catch (sys::IOException& e) {
    EXPECT_EQ(e.code(), 1326);
  }
  // The user check comes first: a refused user never reaches the logon.
  request.checkUser = true;
  const int calls = authenticator.calls;
  EXPECT_THROW(logonRequestUser(request), JXException);
  EXPECT_EQ(authenticator.calls, calls);

  g_watching = false;
  sys::heap::setAllocator(previous);
  platform::setAuthenticator(nullptr);
  EXPECT_EQ(g_found, 0);
}

}  // namespace

namespace {

// The same with a real account through PAM.
class RealUserLogonTest : public jxtest::UserTestBase {};

TEST_F(RealUserLogonTest, PasswordFromTheRequest) {
  AgentContextFixture agent("[GLOBAL]\npam_service=" + user_.pamService() +
                            "\nuserid_type=INCL\n[USERID]\n" + user_.name() + "/*OWN=START\n");
  peertest::PythonPeer peer("key_store_peer.py");
  LogonRequest request;
  request.login = user_.name().c_str();
  request.keyId = 31337;
  const std::string good = encrypted(peer, 31337, jxtest::TestUser::kPassword);
  request.encryptedPassword = tstring(good.data(), good.size());
  const sys::UserPrincipal user = logonRequestUser(request);
  ASSERT_TRUE(user.hasToken());
  EXPECT_EQ(user.getToken()->uid, user_.uid());

  const std::string bad = encrypted(peer, 31337, "not-the-password");
  request.encryptedPassword = tstring(bad.data(), bad.size());
  try {
    logonRequestUser(request);
    ADD_FAILURE() << "logged on with a wrong password";
  } catch (sys::IOException& e) {
    EXPECT_EQ(e.code(), 1326);
  }
  // Deciphered under another key id the password is wrong as well.
  request.encryptedPassword = tstring(good.data(), good.size());
  request.keyId = 31338;
  EXPECT_THROW(logonRequestUser(request), sys::IOException);
}

}  // namespace
