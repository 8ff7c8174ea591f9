// Fuzz target of the key store's parsers of outside bytes. The first byte
// picks what the rest is:
//   0: a start package from a link, split and handed to the key store
//      command (no company key is selected, so nothing is written);
//   1: the bytes of a key package after its tab: every key found lies
//      within them;
//   2: a key store file's text: setting an entry makes it readable with the
//      new value, and setting it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/protocol/key_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned char* body = data + 1;
  const std::size_t length = size - 1;
  switch (data[0] % 3) {
    case 0: {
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
