// The key selection, key packages and key store commands against an
// independent peer: testdata/key_store_peer.py builds the packages and plays
// the server's side of the exchange from the layouts alone, and reads the key
// store file the agent wrote.
#include "agent/protocol/key_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "agent/base/logger.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/gss_internal.h"
#include "agent/protocol/python_peer_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::readFile;
using jxtest::writeFile;
using peertest::Bytes;
using peertest::hex;
using peertest::unhex;
namespace ks = keystore;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Runs `call` and returns the code of the KeyStoreException it raised (0: none).
int raisedCode(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const KeyStoreException& e) {
    if (text != nullptr) *text = e.what();
    return e.code();
  }
  return 0;
}

TEST(KeyStoreException, Texts) {
  EXPECT_STREQ(KeyStoreException(5014).what(), "Unable to open file, 5014.");
  EXPECT_STREQ(KeyStoreException(5009, "").what(), "Unable to load library, 5009.");
  EXPECT_STREQ(KeyStoreException(5023).what(), "Unknow error, 5023.");
  EXPECT_STREQ(KeyStoreException(5011, "S|A|f").what(), "S|A|f");
}

TEST(KeyStoreFileName, FromTheIniFileName) {
  const struct {
    const char* ini;
    const char* configured;
    const char* name;
  } cases[] = {
      {"/opt/jx/agent.ini", "", "/opt/jx/agent.kstr"},
      {"/opt/jx.d/agent", "", "/opt/jx.d/agent.kstr"},
      {"agent.v2.ini", "", "agent.v2.kstr"},
      {"/opt/jx/agent.ini", "/keys/store", "/keys/store"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(ks::keyStoreFileName(c.ini, c.configured).c_str(), c.name) << c.ini;
  }
}

class KeyStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kAgent = "AGENT1";
  static constexpr const char* kSystem = "SYSTEM1";

  void SetUp() override {
    ks::resetSelection();
    const gss_callbacks none;
    const unsigned char version[4] = {1, 0, 0, 0};
    gss_setCallbacks(&none, version);
    writeFile(dir_.file("libjxkeystore.so"), "the key store plug-in");
    ks::setKeyStoreEnvironment(dir_.path().c_str(), ks::kDefaultCompanyKeyMaterial);
    store_ = dir_.file("agent.kstr");
    ASSERT_TRUE(log_.open(tstring(dir_.file("log.txt").c_str()), TraceLog::kNumberedSet, 0, 1,
                          false, tstring()));
    previousLog_ = jx7::setAgentLog(&log_);
  }
  void TearDown() override {
    jx7::setAgentLog(previousLog_);
    log_.close();
    ks::resetSelection();
  }

  KeyStoreSettings settings() const {
    KeyStoreSettings s;
    s.agentDirectory = dir_.path().c_str();
    return s;
  }
  std::string logText() {
    log_.flush();
    return readFile(dir_.file("log.txt"));
  }
  // Neither case of the key's hex text is in the log.
  void expectNotLogged(const std::string& keyHex) {
    const std::string log = logText();
    EXPECT_EQ(log.find(keyHex), std::string::npos);
    EXPECT_EQ(log.find(upper(keyHex)), std::string::npos);
  }

  std::string defaultCompanyKey(const std::string& system,
                                const unsigned char* material = ks::kDefaultCompanyKeyMaterial) {
    return peer_.ask("company_key material=" + hex(material, 32) + " system=" + hex(system))["key"];
  }
  // The agent's name key as the security layer gets it (slot 0).
  std::string machineKey(const char* agent = kAgent) {
    unsigned char key[32];
    std::size_t length = sizeof key;
    const int result = ks::getMachineKey(agent, 0, key, &length);
    return result == 0 ? hex(key, length) : "error " + std::to_string(result);
  }
  // The key store file as the peer reads it: company key and name key (deciphered).
  // A company key given deciphers the name key when the file holds none.
  std::map<std::string, std::string> readStore(const std::string& path,
                                               const std::string& companyKey = "") {
    return peer_.ask("read_store path=" + hex(path) + " section=" + hex(std::string(kAgent)) +
                     " key=" + hex(std::string("0.0")) +
                     (companyKey.empty() ? "" : " company_key=" + companyKey));
  }
  // A start package from the peer for the company key.
  std::map<std::string, std::string> start(const std::string& companyKey, bool encipher,
                                           const std::string& agent = kAgent,
                                           const std::string& plugin = "",
                                           const std::string& file = "") {
    return peer_.ask("start key=" + companyKey + " encipher=" + (encipher ? "1" : "0") +
                     " agent=" + hex(agent) + " plugin=" + hex(plugin) + " file=" + hex(file));
  }
  // The name key the peer computes from the agent's answer.
  std::map<std::string, std::string> checkAnswer(const std::string& companyKey, bool encipher,
                                                 const unsigned char* answer,
                                                 const std::string& secrets,
                                                 const std::string& pluginFile = "") {
    return peer_.ask("answer key=" + companyKey + " encipher=" + (encipher ? "1" : "0") +
                     " answer=" + hex(answer, ks::kAnswerPackageSize) + " secrets=" + secrets +
                     (pluginFile.empty() ? "" : " plugin_file=" + hex(pluginFile)));
  }
  // processKeystoreCommand with room for everything.
  int command(const Bytes& package, int messageClass = kGssClassStartPackage,
              ks::CommandLink link = ks::CommandLink::kServerLink,
              std::size_t answerRoom = ks::kAnswerPackageSize) {
    answerLength_ = answerRoom;
    return ks::processKeystoreCommand(kAgent, messageClass, package.data(), package.size(), answer_,
                                      &answerLength_, plugin_, sizeof plugin_, file_, link);
  }

  // A name key stored for the agent, enciphered under `companyKey` by the peer.
  void storeNameKey(const std::string& companyKey, const std::string& nameKey) {
    const std::string data = peer_.ask("encrypt key=" + companyKey + " data=" + nameKey)["data"];
    ASSERT_EQ(ks::setEncKey(kAgent, 0, unhex(data).data(), 32, 0), 0);
  }

  jxtest::TempDir dir_;
  std::string store_;
  jx7::Logger log_;
  jx7::Logger* previousLog_ = nullptr;
  peertest::PythonPeer peer_{"key_store_peer.py"};
  unsigned char answer_[ks::kAnswerPackageSize] = {};
  std::size_t answerLength_ = 0;
  char plugin_[64] = {};
  char file_[ks::kCommandFileRoom] = {};
  const std::string nameKey_ = hex(std::string("the agent's name key, 32 bytes.."));
  const std::string packageCompanyKey_ = hex(std::string("a company key from a key package"));
};

TEST_F(KeyStoreTest, StartsWithTheDefaultCompanyKeyAndRegistersTheKeySource) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  EXPECT_EQ(readFile(store_), "");  // created; the default key is not written
  storeNameKey(defaultCompanyKey(kSystem), nameKey_);
  EXPECT_EQ(machineKey(), nameKey_);

  // The registered table: the agent's own credential carries its name key.
  gss_name_t own = nullptr;
  GSSContext::importName(&own, kAgent);
  gss_cred_id_t credential = nullptr;
  GSSContext::acquireCredential(&credential, own, GSS_JX7_MECHANISM);
  EXPECT_EQ(hex(credential->elements[0].nameKey, 32), nameKey_);
  GSSContext::releaseCredential(&credential);
  gss_release_name(nullptr, &own);

  const gss_callbacks& slots = gssimpl::callbacks();
  unsigned char field[32] = {};
  EXPECT_EQ(slots.pluginName(kAgent, field, sizeof field, nullptr), 0);
  std::string expected = "jxkeystore";
  expected.resize(32, '\0');  // padded with zeros
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 32), expected);
  unsigned char session[32] = {};
  EXPECT_EQ(slots.getNewSessionKey(session, sizeof session), 0);
  EXPECT_NE(hex(session, 32), std::string(64, '0'));
  EXPECT_EQ(slots.getNewSessionKey(session, 0), ks::kKsWrongParameter);
  unsigned char hash[16] = {};
  EXPECT_EQ(slots.checkPiHash(kAgent, hash, 16), 0);
  EXPECT_EQ(slots.piHash(kAgent, field, hash, 16), 0);
  EXPECT_EQ(hex(hash, 16), std::string(32, '0'));
  std::size_t length = 32;
  EXPECT_EQ(slots.userKey("a", "b", "c", session, &length), ks::kKsNotImplemented);
  expectNotLogged(nameKey_);
}

TEST_F(KeyStoreTest, FailedSelectionRaisesAndRegistersNothing) {
  std::string text;
  EXPECT_EQ(raisedCode([&] { KeyStore("", kAgent, store_.c_str(), settings()); }, &text),
            ks::kKsWrongParameter);  // no system name: no default company key
  EXPECT_EQ(text, "|AGENT1|" + store_);

  std::filesystem::remove(dir_.file("libjxkeystore.so"));
  const std::string other = dir_.file("other.kstr");
  EXPECT_EQ(raisedCode([&] { KeyStore(kSystem, kAgent, other.c_str(), settings()); }, &text),
            ks::kKsCannotOpenFile);
  EXPECT_EQ(text, "SYSTEM1|AGENT1|" + other);
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(gssimpl::callbacks().machineKey, nullptr);
  // A FIFO in the store's place is refused at once (with nobody reading it,
  // opening it for writing would wait for ever).
  writeFile(dir_.file("libjxkeystore.so"), "the key store plug-in");
  const std::string fifo = dir_.file("fifo.kstr");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(raisedCode([&] { KeyStore(kSystem, kAgent, fifo.c_str(), settings()); }),
            ks::kKsCannotOpenFile);
  EXPECT_EQ(machineKey(), "error 5014");  // no file in force
}

TEST_F(KeyStoreTest, StoredCompanyKeyIsSelected) {
  writeFile(store_, "[companykey]\n2.0=" + packageCompanyKey_ + "\n");
  KeyStore store("", kAgent, store_.c_str(), settings());  // a stored key needs no system name
  storeNameKey(packageCompanyKey_, nameKey_);
  EXPECT_EQ(machineKey(), nameKey_);
}

TEST_F(KeyStoreTest, CompanyKeyFileReplacesTheDefaultMaterial) {
  const Bytes material = unhex(hex(std::string("material of this installation...")));
  const std::string keyFile = dir_.file("company.key");
  writeFile(keyFile, "  " + hex(material) + "\n");
  ::chmod(keyFile.c_str(), 0600);
  KeyStoreSettings s = settings();
  s.companyKeyFile = keyFile.c_str();
  KeyStore store(kSystem, kAgent, store_.c_str(), s);
  storeNameKey(defaultCompanyKey(kSystem, material.data()), nameKey_);
  EXPECT_EQ(machineKey(), nameKey_);
  expectNotLogged(hex(material));

  ::chmod(keyFile.c_str(), 0640);
  EXPECT_EQ(raisedCode([&] { KeyStore(kSystem, kAgent, store_.c_str(), s); }),
            ks::kKsCannotOpenFile);
  writeFile(keyFile, hex(material).substr(2));
  ::chmod(keyFile.c_str(), 0600);
  EXPECT_EQ(raisedCode([&] { KeyStore(kSystem, kAgent, store_.c_str(), s); }), ks::kKsWrongData);
  // Only white space surrounds the digits: a NUL byte is none.
  writeFile(keyFile, hex(material) + std::string(1, '\0'));
  EXPECT_EQ(raisedCode([&] { KeyStore(kSystem, kAgent, store_.c_str(), s); }), ks::kKsWrongData);
  EXPECT_NE(logText().find("64 hexadecimal digits"), std::string::npos);
}

TEST_F(KeyStoreTest, DigestOfThePlugInFile) {
  unsigned char digest[16];
  writeFile(dir_.file("abc"), "abc");
  ASSERT_EQ(ks::digestPluginFile(dir_.file("abc").c_str(), digest), 0);
  EXPECT_EQ(hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321
  writeFile(dir_.file("empty"), "");
  EXPECT_EQ(ks::digestPluginFile(dir_.file("empty").c_str(), digest), ks::kKsWrongParameter);
  EXPECT_EQ(ks::digestPluginFile(dir_.file("none").c_str(), digest), ks::kKsCannotOpenFile);
  EXPECT_EQ(ks::digestPluginFile(dir_.path().c_str(), digest), ks::kKsWrongData);
}

// Pass phrases of 0, 15 and 16 characters (the system name is the pass phrase).
TEST_F(KeyStoreTest, KeyPackagesImport) {
  for (const std::string phrase : {"", "FIFTEEN_CHARS_X", "SIXTEEN_CHARS_XY"}) {
    SCOPED_TRACE(phrase);
    ks::resetSelection();
    const std::string file = dir_.file("import" + std::to_string(phrase.size()) + ".kstr");
    KeyStore store(phrase.empty() ? kSystem : phrase.c_str(), kAgent, file.c_str(), settings());
    // The name compares without case; the package number is 0.
    const Bytes package =
        unhex(peer_.ask("key_package number=0 flags=2 agent=" + hex(std::string("agent1")) +
                        " company=" + packageCompanyKey_ + " name_key=" + nameKey_ +
                        (phrase.empty() ? "" : " pass=" + hex(phrase)))["package"]);
    if (phrase.empty()) {
      int number = 0;
      std::uint32_t flags = 0;
      ASSERT_EQ(ks::importKeyPackage(kAgent, &number, "", package.data(), package.size(), &flags),
                0);
      EXPECT_EQ(flags, 2u);
    } else {
      store.importPackage(package.data(), package.size());
    }
    auto stored = readStore(file);
    EXPECT_EQ(stored["company"], packageCompanyKey_);
    EXPECT_EQ(stored["name_key"], nameKey_);
    EXPECT_EQ(machineKey(), nameKey_);
  }
  expectNotLogged(nameKey_);
  expectNotLogged(packageCompanyKey_);
}

TEST_F(KeyStoreTest, KeyPackageWithoutAgentKeyStoresTheCompanyKeyOnly) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  const Bytes package =
      unhex(peer_.ask("key_package number=0 flags=6 agent=" + hex(std::string("SOMEONE")) +
                      " company=" + packageCompanyKey_ + " name_key=" + nameKey_ +
                      " pass=" + hex(std::string(kSystem)))["package"]);
  store.importPackage(package.data(), package.size());
  EXPECT_EQ(readFile(store_), "[CompanyKey]\n2.0 = " + upper(packageCompanyKey_) + "\n");
}

TEST_F(KeyStoreTest, KeyPackageRefusalsChangeNothing) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  storeNameKey(defaultCompanyKey(kSystem), nameKey_);
  const std::string before = readFile(store_);
  auto build = [&](const std::string& fields) {
    return unhex(peer_.ask("key_package " + fields + " company=" + packageCompanyKey_ +
                           " name_key=" + nameKey_)["package"]);
  };
  const std::string agent = " agent=" + hex(std::string(kAgent));
  const std::string pass = " pass=" + hex(std::string(kSystem));
  Bytes noTab = build("number=0 flags=2" + agent);
  noTab[0] = 0x0a;
  Bytes cut = build("number=0 flags=2" + agent);
  cut.resize(cut.size() - 40);
  Bytes partial = build("number=0 flags=2" + agent + pass);
  partial.pop_back();
  const Bytes noNul = {0x09, 'C', 'R', 'Y', '1', 0, 0, 0, 0, 0, 0, 0, 2, 'A', 'G', 'E', 'N', 'T'};
  const std::string longPhrase(32, 'P');
  const struct {
    const char* name;
    Bytes package;
    const char* phrase;
    int expected;
  } cases[] = {
      {"no tab", noTab, "", ks::kKsWrongVersion},
      {"flags 1", build("number=0 flags=1" + agent), "", ks::kKsWrongParameter},
      {"another agent", build("number=0 flags=2 agent=" + hex(std::string("AGENT2"))), "",
       ks::kKsWrongData},
      {"another package number", build("number=3 flags=2" + agent), "", ks::kKsWrongData},
      {"another pass phrase", build("number=0 flags=2" + agent + " pass=" + hex(std::string("X"))),
       kSystem, ks::kKsWrongData},
      {"not whole blocks", partial, kSystem, ks::kKsCannotDecrypt},
      {"keys cut off", cut, "", ks::kKsWrongData},
      {"a name without its NUL", noNul, "", ks::kKsWrongData},
      {"a plug-in text", build("number=0 flags=2" + agent + " plugin=" + hex(std::string("x"))), "",
       ks::kKsBufferTooSmall},
      {"a pass phrase of 32 characters", build("number=0 flags=2" + agent + pass),
       longPhrase.c_str(), ks::kKsCannotDecrypt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int number = 0;
    std::uint32_t flags = 0;
    EXPECT_EQ(
        ks::importKeyPackage(kAgent, &number, c.phrase, c.package.data(), c.package.size(), &flags),
        c.expected);
    EXPECT_EQ(readFile(store_), before);
    EXPECT_EQ(machineKey(), nameKey_);
  }
  EXPECT_NE(logText().find("at most 31 give an AES key"), std::string::npos);
}

// The peer plays the server: plain and enciphered start packages, each
// answered with fresh public values; the key the server computes is the one
// the agent stored, enciphered under the company key.
TEST_F(KeyStoreTest, ExchangeInstallsTheKeyTheServerComputes) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  const std::string companyKey = defaultCompanyKey(kSystem);
  std::string lastPublics, lastKey;
  for (const bool encipher : {false, true, false}) {
    SCOPED_TRACE(encipher);
    auto s = start(companyKey, encipher);
    ASSERT_NE(s["g"], s["p"]);
    const Bytes package = unhex(s["package"]);
    int isToken = 0;
    EXPECT_EQ(classifyGssMessage(package.data(), package.size(), &isToken), kGssClassStartPackage);
    const auto answer = store.processCommand(kGssClassStartPackage, package.data(), package.size(),
                                             ks::CommandLink::kServerLink);
    EXPECT_EQ(classifyGssMessage(answer.data(), answer.size(), &isToken), kGssClassAnswerPackage);
    auto checked = checkAnswer(companyKey, encipher, answer.data(), s["secrets"]);
    ASSERT_EQ(checked["name_key"].size(), 64u);
    EXPECT_NE(checked["publics"], lastPublics);
    EXPECT_NE(checked["name_key"], lastKey);
    lastPublics = checked["publics"];
    lastKey = checked["name_key"];
    const auto stored = readStore(store_, companyKey);
    EXPECT_EQ(stored.count("company"), 0u);
    EXPECT_EQ(stored.at("name_key"), lastKey);
    EXPECT_EQ(machineKey(), lastKey);
  }
  expectNotLogged(lastKey);
  expectNotLogged(companyKey);
}

TEST_F(KeyStoreTest, CommandMovesThePlugInAndTheKeyStore) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  const std::string companyKey = defaultCompanyKey(kSystem);
  writeFile(dir_.file("libnewplug.so"), "another plug-in");
  auto s = start(companyKey, true, kAgent, "newplug", "moved.kstr");
  ASSERT_EQ(command(unhex(s["package"])), 0);
  EXPECT_EQ(answerLength_, ks::kAnswerPackageSize);
  EXPECT_STREQ(plugin_, "newplug");
  EXPECT_STREQ(file_, "moved.kstr");
  auto checked = checkAnswer(companyKey, true, answer_, s["secrets"], dir_.file("libnewplug.so"));
  EXPECT_EQ(readStore(dir_.file("moved.kstr"), companyKey)["name_key"], checked["name_key"]);
  EXPECT_EQ(readFile(store_), "");
  EXPECT_EQ(machineKey(), checked["name_key"]);
  unsigned char field[32] = {};
  gssimpl::callbacks().pluginName(kAgent, field, sizeof field, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(field), "newplug");
}

TEST_F(KeyStoreTest, CommandRefusalsChangeNothing) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  const std::string companyKey = defaultCompanyKey(kSystem);
  storeNameKey(companyKey, nameKey_);
  const std::string before = readFile(store_);
  auto package = [&](const std::string& agent, const std::string& plugin = "",
                     const std::string& file = "") {
    return unhex(start(companyKey, false, agent, plugin, file)["package"]);
  };
  const Bytes good = package(kAgent);
  Bytes short179(good.begin(), good.end() - 1);
  Bytes badDigest = good;
  badDigest[170] ^= 1;
  Bytes badHeader = good;
  badHeader[2] = 0xb2;
  const struct {
    const char* name;
    Bytes package;
    int messageClass;
    ks::CommandLink link;
    int expected;
  } cases[] = {
      {"179 bytes", short179, kGssClassStartPackage, ks::CommandLink::kServerLink,
       ks::kKsWrongData},
      {"the agent name in other case", package("agent1"), kGssClassStartPackage,
       ks::CommandLink::kServerLink, ks::kKsWrongData},
      {"another agent", package("AGENT2"), kGssClassStartPackage, ks::CommandLink::kServerLink,
       ks::kKsWrongData},
      {"a wrong digest", badDigest, kGssClassStartPackage, ks::CommandLink::kServerLink,
       ks::kKsWrongHash},
      {"a wrong header", badHeader, kGssClassStartPackage, ks::CommandLink::kServerLink,
       ks::kKsWrongData},
      {"an answer package", good, kGssClassAnswerPackage, ks::CommandLink::kServerLink,
       ks::kKsNotSynchronized},
      {"a token", good, kGssClassInitialToken, ks::CommandLink::kServerLink, ks::kKsWrongData},
      {"a link from another agent", good, kGssClassStartPackage, ks::CommandLink::kOtherLink,
       ks::kKsWrongParameter},
      {"a plug-in up the tree", package(kAgent, "../jxkeystore", "new.kstr"), kGssClassStartPackage,
       ks::CommandLink::kServerLink, ks::kKsWrongData},
      {"an absolute plug-in", package(kAgent, "/tmp/jxkeystore", "new.kstr"), kGssClassStartPackage,
       ks::CommandLink::kServerLink, ks::kKsWrongData},
      {"a key store up the tree", package(kAgent, "jxkeystore", "../new.kstr"),
       kGssClassStartPackage, ks::CommandLink::kServerLink, ks::kKsWrongData},
      {"a key store in a directory", package(kAgent, "jxkeystore", "sub/new.kstr"),
       kGssClassStartPackage, ks::CommandLink::kServerLink, ks::kKsWrongData},
      {"a key store named ..", package(kAgent, "jxkeystore", ".."), kGssClassStartPackage,
       ks::CommandLink::kServerLink, ks::kKsWrongData},
      {"a missing plug-in", package(kAgent, "absent", "new.kstr"), kGssClassStartPackage,
       ks::CommandLink::kServerLink, ks::kKsCannotOpenFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command(c.package, c.messageClass, c.link), c.expected);
    EXPECT_EQ(readFile(store_), before);
    EXPECT_EQ(machineKey(), nameKey_);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("new.kstr")));
  }
  EXPECT_EQ(command(good, kGssClassStartPackage, ks::CommandLink::kServerLink, 114),
            ks::kKsBufferTooSmall);

  // Key 4.0 in the agent's section locks commands.
  const unsigned char lock = 1;
  ASSERT_EQ(ks::setEncKey(kAgent, 0, &lock, 1, 4), 0);
  const std::string locked = readFile(store_);
  EXPECT_EQ(command(good), ks::kKsCommandsLocked);
  EXPECT_EQ(readFile(store_), locked);
  EXPECT_EQ(machineKey(), nameKey_);
  EXPECT_NE(logText().find("must be plain file names"), std::string::npos);
  EXPECT_NE(logText().find("did not come on the server link"), std::string::npos);
}

// The directory as it stands: every entry's name with its kind, mode and
// content (a link's target); the test's own log aside.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() == "log.txt") continue;
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) what += readFile(e.path());
    if (S_ISLNK(st.st_mode)) what += std::filesystem::read_symlink(e.path()).string();
    entries[e.path().filename()] = what;
  }
  return entries;
}

// Key 4.0 of the store in force locks it before the command may select
// another plug-in or store: nothing moves, nothing is created.
TEST_F(KeyStoreTest, CommandNeverLeavesALockedStore) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  const std::string companyKey = defaultCompanyKey(kSystem);
  storeNameKey(companyKey, nameKey_);
  const unsigned char lock = 1;
  ASSERT_EQ(ks::setEncKey(kAgent, 0, &lock, 1, 4), 0);
  writeFile(dir_.file("libnewplug.so"), "another plug-in");
  const auto before = snapshot(dir_.path());
  for (const char* file : {"fresh.kstr", ""}) {
    SCOPED_TRACE(file);
    auto s = start(companyKey, true, kAgent, "newplug", file);
    EXPECT_EQ(command(unhex(s["package"])), ks::kKsCommandsLocked);
    EXPECT_EQ(snapshot(dir_.path()), before);
    EXPECT_EQ(machineKey(), nameKey_);
    unsigned char field[32] = {};
    gssimpl::callbacks().pluginName(kAgent, field, sizeof field, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(field), "jxkeystore");
  }
  // A store that a command names is locked the same way.
  ASSERT_EQ(::unlink(store_.c_str()), 0);
  KeyStore unlocked(kSystem, kAgent, store_.c_str(), settings());
  writeFile(dir_.file("locked.kstr"), "[AGENT1]\n4.0 = 01\n");
  ::chmod(dir_.file("locked.kstr").c_str(), 0600);
  const auto second = snapshot(dir_.path());
  auto s = start(companyKey, true, kAgent, "newplug", "locked.kstr");
  EXPECT_EQ(command(unhex(s["package"])), ks::kKsCommandsLocked);
  EXPECT_EQ(snapshot(dir_.path()), second);
}

// A command names a key store: a plain name ending in ".kstr", of a file
// that is absent or a key store. Anything else is refused and left as it is.
TEST_F(KeyStoreTest, CommandStoresMustBeKeyStores) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  const std::string companyKey = defaultCompanyKey(kSystem);
  storeNameKey(companyKey, nameKey_);
  writeFile(dir_.file("jxagent"), std::string("\x7f"
                                              "ELF\0\0binary",
                                              12));
  writeFile(dir_.file("agent.ini"), "[GLOBAL]\nsystem = S1\n");
  writeFile(dir_.file("notes.kstr"), "free text, no key store\n");
  writeFile(dir_.file("binary.kstr"), std::string("[A]\n\0\n", 6));
  std::filesystem::create_directory(dir_.file("directory.kstr"));
  std::filesystem::create_symlink(store_, dir_.file("link.kstr"));
  ::mkfifo(dir_.file("fifo.kstr").c_str(), 0600);
  const auto before = snapshot(dir_.path());
  for (const char* name : {"jxagent", "agent.ini", "notes.kstr", "binary.kstr", "directory.kstr",
                           "link.kstr", "fifo.kstr", ".kstr", "agent.kstrx"}) {
    SCOPED_TRACE(name);
    auto s = start(companyKey, true, kAgent, "jxkeystore", name);
    EXPECT_EQ(command(unhex(s["package"])), ks::kKsWrongData);
    EXPECT_EQ(snapshot(dir_.path()), before);
    EXPECT_EQ(machineKey(), nameKey_);
  }
  EXPECT_NE(logText().find("must be a name ending in \".kstr\""), std::string::npos);
  EXPECT_NE(logText().find("is not a key store file"), std::string::npos);

  // An existing key store (comments, sections, entries) is taken.
  writeFile(dir_.file("kept.kstr"), "; keys\n[OTHER]\n0.0 = 00\n\n");
  auto s = start(companyKey, true, kAgent, "jxkeystore", "kept.kstr");
  ASSERT_EQ(command(unhex(s["package"])), 0);
  auto checked =
      checkAnswer(companyKey, true, answer_, s["secrets"], dir_.file("libjxkeystore.so"));
  EXPECT_EQ(readStore(dir_.file("kept.kstr"), companyKey)["name_key"], checked["name_key"]);
  EXPECT_EQ(readFile(dir_.file("kept.kstr")).rfind("; keys\n[OTHER]\n0.0 = 00\n", 0), 0u);
}

// Every failing step of a command that names a new store leaves the
// directory as it was: the new file is created only once all checks passed,
// and removed again when writing it fails.
TEST_F(KeyStoreTest, FailedCommandsChangeNoFile) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  const std::string companyKey = defaultCompanyKey(kSystem);
  storeNameKey(companyKey, nameKey_);
  auto package = [&](const std::string& agent, const std::string& plugin,
                     const std::string& file = "new.kstr") {
    return unhex(start(companyKey, true, agent, plugin, file)["package"]);
  };
  Bytes badDigest = package(kAgent, "jxkeystore");
  badDigest[150] ^= 1;  // enciphered: the deciphered bytes no longer match their digest
  Bytes degenerateKey = unhex(packageCompanyKey_);
  degenerateKey[23] = degenerateKey[20];
  const std::string otherStore = dir_.file("degenerate.kstr");
  const struct {
    const char* name;
    std::function<int()> run;
    int expected;
  } steps[] = {
      {"a cut package",
       [&] {
         Bytes p = package(kAgent, "jxkeystore");
         p.pop_back();
         return command(p);
       },
       ks::kKsWrongData},
      {"a wrong digest", [&] { return command(badDigest); }, ks::kKsWrongHash},
      {"another agent", [&] { return command(package("AGENT2", "jxkeystore")); }, ks::kKsWrongData},
      {"a name that is no plain name",
       [&] { return command(package(kAgent, "jxkeystore", "../new.kstr")); }, ks::kKsWrongData},
      {"a missing plug-in", [&] { return command(package(kAgent, "absent")); },
       ks::kKsCannotOpenFile},
      {"a degenerate exchange",
       [&] {
         ks::resetSelection();
         writeFile(otherStore, "[CompanyKey]\n2.0 = " + hex(degenerateKey) + "\n");
         const int selected =
             ks::selectCompanyKey(kSystem, kAgent, nullptr, 0, "jxkeystore", otherStore.c_str());
         const Bytes p =
             unhex(start(hex(degenerateKey), true, kAgent, "jxkeystore", "new.kstr")["package"]);
         const int result = command(p);
         ks::resetSelection();
         std::filesystem::remove(otherStore);
         KeyStore again(kSystem, kAgent, store_.c_str(), settings());
         return selected != 0 ? selected : result;
       },
       ks::kKsExchangeFailed},
      {"the write",
       [&] {
         // Writes beyond one byte fail: the file can be created, not filled.
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit previous;
         ::getrlimit(RLIMIT_FSIZE, &previous);
         rlimit tight = previous;
         tight.rlim_cur = 1;
         ::setrlimit(RLIMIT_FSIZE, &tight);
         const int result = command(package(kAgent, "jxkeystore"));
         ::setrlimit(RLIMIT_FSIZE, &previous);
         return result;
       },
       ks::kKsCannotSetValue},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = snapshot(dir_.path());
    EXPECT_EQ(step.run(), step.expected);
    EXPECT_EQ(snapshot(dir_.path()), before);
    EXPECT_EQ(machineKey(), nameKey_);
  }
}

// A store open to others is narrowed to 0600 when opened, with a log line.
TEST_F(KeyStoreTest, StoreModeIsNarrowed) {
  writeFile(store_, "");
  ::chmod(store_.c_str(), 0644);
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  struct stat st;
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(logText().find("its mode is now 0600"), std::string::npos);

  // And a store a command names.
  const std::string companyKey = defaultCompanyKey(kSystem);
  writeFile(dir_.file("shared.kstr"), "");
  ::chmod(dir_.file("shared.kstr").c_str(), 0664);
  auto s = start(companyKey, true, kAgent, "jxkeystore", "shared.kstr");
  ASSERT_EQ(command(unhex(s["package"])), 0);
  ASSERT_EQ(::stat(dir_.file("shared.kstr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Public values outside [2, p - 2] give shared values of 0 or +-1 whatever
// the agent draws: such a package is refused, enciphered or not, and the
// name key stays.
TEST_F(KeyStoreTest, PublicValuesOutsideTheGroupAreRefused) {
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  const std::string companyKey = defaultCompanyKey(kSystem);
  storeNameKey(companyKey, nameKey_);
  const std::string before = readFile(store_);
  const std::string p = start(companyKey, true)["p"];
  const std::uint64_t modulus = std::stoull(p);
  const std::string pMinus1 = std::to_string(modulus - 1);
  const std::string pMinus2 = std::to_string(modulus - 2);
  for (const bool encipher : {false, true}) {
    const std::vector<std::string> outside = {"1,1,1,1", "0,0,0,0", "2,3," + pMinus1 + ",5",
                                              "7,7,7," + p, "9,18446744073709551615,2,3"};
    for (const std::string& publics : outside) {
      SCOPED_TRACE(publics + (encipher ? " enciphered" : " in clear"));
      const std::string package =
          peer_.ask("start key=" + companyKey + " encipher=" + (encipher ? "1" : "0") +
                    " agent=" + hex(std::string(kAgent)) + " publics=" + publics)["package"];
      EXPECT_EQ(command(unhex(package)), ks::kKsWrongData);
      EXPECT_EQ(readFile(store_), before);
      EXPECT_EQ(machineKey(), nameKey_);
    }
  }
  EXPECT_NE(logText().find("outside [2, p - 2]"), std::string::npos);
  // The bounds themselves pass.
  auto s = peer_.ask("start key=" + companyKey + " encipher=1 agent=" + hex(std::string(kAgent)) +
                     " publics=2," + pMinus2 + ",2," + pMinus2);
  EXPECT_EQ(command(unhex(s["package"])), 0);
}

// Only the built-in default company key takes a start package in clear (the
// first provisioning); a configured key, stored as key 2.0 or made from the
// material of CompanyKeyFile, takes enciphered ones only.
TEST_F(KeyStoreTest, ClearPackagesOnlyUnderTheBuiltInCompanyKey) {
  const Bytes material = unhex(hex(std::string("material of this installation...")));
  const std::string keyFile = dir_.file("company.key");
  writeFile(keyFile, hex(material) + "\n");
  ::chmod(keyFile.c_str(), 0600);
  KeyStoreSettings fromFile = settings();
  fromFile.companyKeyFile = keyFile.c_str();
  const struct {
    const char* name;
    std::string stored;  // the key store file's content before the start
    KeyStoreSettings settings;
    std::string companyKey;
  } cases[] = {
      {"key 2.0", "[CompanyKey]\n2.0=" + packageCompanyKey_ + "\n", settings(), packageCompanyKey_},
      {"CompanyKeyFile", "", fromFile, defaultCompanyKey(kSystem, material.data())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks::resetSelection();
    writeFile(store_, c.stored);
    KeyStore store(kSystem, kAgent, store_.c_str(), c.settings);
    storeNameKey(c.companyKey, nameKey_);
    const std::string before = readFile(store_);
    EXPECT_EQ(command(unhex(start(c.companyKey, false)["package"])), ks::kKsWrongData);
    EXPECT_EQ(readFile(store_), before);
    EXPECT_EQ(machineKey(), nameKey_);
    auto s = start(c.companyKey, true);
    ASSERT_EQ(command(unhex(s["package"])), 0);
    EXPECT_EQ(machineKey(), checkAnswer(c.companyKey, true, answer_, s["secrets"])["name_key"]);
  }
  EXPECT_NE(logText().find("is not enciphered, and the company key is configured"),
            std::string::npos);
  // An imported key package stores key 2.0: from then on clear packages are refused.
  ks::resetSelection();
  writeFile(store_, "");
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  EXPECT_EQ(command(unhex(start(defaultCompanyKey(kSystem), false)["package"])), 0);
  const Bytes package =
      unhex(peer_.ask("key_package number=0 flags=2 agent=" + hex(std::string(kAgent)) +
                      " company=" + packageCompanyKey_ + " name_key=" + nameKey_ +
                      " pass=" + hex(std::string(kSystem)))["package"]);
  store.importPackage(package.data(), package.size());
  EXPECT_EQ(command(unhex(start(packageCompanyKey_, false)["package"])), ks::kKsWrongData);
  EXPECT_EQ(machineKey(), nameKey_);
  EXPECT_EQ(command(unhex(start(packageCompanyKey_, true)["package"])), 0);
}

TEST_F(KeyStoreTest, EncipheredCommandWithoutCompanyKey) {
  const Bytes package = unhex(start(packageCompanyKey_, true)["package"]);
  EXPECT_EQ(command(package), ks::kKsCannotDecrypt);
}

// A company key whose bytes 20 and 23 are equal picks one prime twice: the
// exchange would install an all-zero key, so it is refused.
TEST_F(KeyStoreTest, DegenerateExchangeIsRefused) {
  Bytes key = unhex(packageCompanyKey_);
  key[23] = key[20];
  writeFile(store_, "[CompanyKey]\n2.0 = " + hex(key) + "\n");
  KeyStore store(kSystem, kAgent, store_.c_str(), settings());
  auto s = start(hex(key), true);
  ASSERT_EQ(s["g"], s["p"]);
  EXPECT_EQ(command(unhex(s["package"])), ks::kKsExchangeFailed);
  EXPECT_EQ(readFile(store_), "[CompanyKey]\n2.0 = " + hex(key) + "\n");
  EXPECT_NE(logText().find("Install the name key with a key package"), std::string::npos);
}

}  // namespace
