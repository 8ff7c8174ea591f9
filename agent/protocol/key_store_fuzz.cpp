// Fuzz target of the key store's parsers of outside bytes. The first byte
// picks what the rest is:
//   0: a start package from a link, split and handed to the key store
//      command (no company key is selected, so nothing is written);
//   1: the bytes of a key package after its tab: every key found lies
//      within them;
//   2: a key store file's text: setting an entry makes it readable with the
//      new value, and setting it again changes nothing;
//   3: the plaintext of a start package (from byte 20 on; byte 0 of the
//      input: bit 0 enciphered, bit 1 the agent's name written in): the
//      harness digests it and enciphers it under the selected company key,
//      as the server would, and the command runs in a directory of its own.
//      A refused command leaves the directory as it was;
//   4: the plaintext of a key package after "CRY1", enciphered under the
//      pass phrase, imported into that directory.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/md5.h"
#include "agent/protocol/aes_cipher.h"
#include "agent/protocol/key_store.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

namespace ks = keystore;

const unsigned char kCompanyKey[ks::kKeySize] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                 0x55, 0xaa, 0x5a, 0xa5, 0x0f, 0xf0, 0x3c, 0xc3};
constexpr char kAgent[] = "AGENT";
constexpr char kSystem[] = "SYSTEM";

// The agent's directory: the plug-in file and the key store in force. It
// goes when the process ends.
struct Directory {
  std::string path;
  std::string store;
  Directory() {
    path = jxtest::fuzzDirectory("key_store_fuzz");
    store = path + "/agent.kstr";
    FILE* plugin = std::fopen((path + "/libjxkeystore.so").c_str(), "w");
    if (plugin != nullptr) {
      std::fputs("the plug-in", plugin);
      std::fclose(plugin);
    }
  }
  ~Directory() { std::filesystem::remove_all(path); }
  // The files other than the plug-in, with their contents.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      FILE* f = std::fopen(e.path().c_str(), "rb");
      std::string text;
      if (f != nullptr) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
        std::fclose(f);
      }
      out[e.path().filename()] = text;
    }
    return out;
  }
  // Back to one empty key store in force under the harness's company key.
  void reset() {
    for (const auto& [name, text] : files()) {
      if (name != "libjxkeystore.so") std::filesystem::remove(path + "/" + name);
    }
    ks::resetSelection();
    ks::setKeyStoreEnvironment(path.c_str(), nullptr);
    ks::selectCompanyKey(kSystem, kAgent, kCompanyKey, sizeof kCompanyKey, "jxkeystore",
                         store.c_str());
  }
};

Directory& directory() {
  static Directory d;
  return d;
}

void startFromPlaintext(const unsigned char* body, std::size_t length) {
  Directory& d = directory();
  d.reset();
  const unsigned char how = length > 0 ? body[0] : 0;
  unsigned char package[ks::kStartPackageSize] = {0x03, 0x81, 0xb1};
  const std::size_t n = length > 1 ? std::min(length - 1, sizeof package - 20) : 0;
  if (n != 0) std::memcpy(package + 20, body + 1, n);
  if (how & 2) std::memcpy(package + 85, kAgent, sizeof kAgent);
  MD5Buffer(package + 20, sizeof package - 20, package + 4);
  if (how & 1) {
    package[3] = ks::kStartEnciphered;
    EncryptBuffer(kCompanyKey, sizeof kCompanyKey, package + 4, sizeof package - 4);
  }
  const auto before = d.files();
  unsigned char answer[ks::kAnswerPackageSize];
  std::size_t answerLength = sizeof answer;
  char plugin[64];
  char file[ks::kCommandFileRoom];
  const int result =
      ks::processKeystoreCommand(kAgent, 16, package, sizeof package, answer, &answerLength, plugin,
                                 sizeof plugin, file, ks::CommandLink::kServerLink);
  if (result == 0 ? answerLength != ks::kAnswerPackageSize : d.files() != before) std::abort();
}

void importFromPlaintext(const unsigned char* body, std::size_t length) {
  Directory& d = directory();
  d.reset();
  std::vector<unsigned char> package(1 + (4 + length + 15) / 16 * 16, 0);
  package[0] = 0x09;
  std::memcpy(package.data() + 1, "CRY1", 4);
  if (length != 0) std::memcpy(package.data() + 5, body, length);
  unsigned char key[16] = {};
  std::memcpy(key, kSystem, sizeof kSystem - 1);
  EncryptBuffer(key, sizeof key, package.data() + 1, package.size() - 1);
  int number = -1;
  std::uint32_t flags = 0;
  ks::importKeyPackage(kAgent, &number, kSystem, package.data(), package.size(), &flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned char* body = data + 1;
  const std::size_t length = size - 1;
  switch (data[0] % 5) {
    case 0: {
      keystore::resetSelection();
      keystore::StartPackage parts;
      keystore::splitStartPackage(body, length, &parts);
      unsigned char answer[keystore::kAnswerPackageSize];
      std::size_t answerLength = sizeof answer;
      char plugin[64];
      char file[keystore::kCommandFileRoom];
      if (length != 0) {
        keystore::processKeystoreCommand("AGENT", 16, body, length, answer, &answerLength, plugin,
                                         sizeof plugin, file, keystore::CommandLink::kServerLink);
      }
      break;
    }
    case 1: {
      keystore::KeyPackage parts;
      if (keystore::parseKeyPackage(body, length, &parts) == 0 &&
          parts.nameKey + 32 > body + length) {
        std::abort();
      }
      break;
    }
    case 3:
      startFromPlaintext(body, length);
      break;
    case 4:
      importFromPlaintext(body, length);
      break;
    default: {
      const std::string_view text(reinterpret_cast<const char*>(body), length);
      const keystore::Entry entry{"CompanyKey", "2.0", "NEW"};
      const std::string once = keystore::setEntry(text, entry);
      std::string value;
      if (keystore::findValue(once, entry.section, entry.key, &value) < 1 || value != "NEW") {
        std::abort();
      }
      if (keystore::setEntry(once, entry) != once) std::abort();
      break;
    }
  }
  return 0;
}
