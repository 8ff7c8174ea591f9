// Fuzzes what jxjobmsg makes of its command line: the words (the input's
// lines) through MessengerContext::open, then the protected parts of CMD=
// through decodeCommand (with its verbose lines) and the EXMLDJ2 frame of
// the fields. IPA= values become a literal address, so no name is looked
// up; WAIT does not sleep; no command runs and nothing is sent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobmsg/messenger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  static bool once = [] {
    ::unsetenv(job::kKeyFileVariable);  // the built-in key
    return true;
  }();
  (void)once;
  std::vector<std::string> words = {"jxjobmsg"};
  std::string word;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == '\n') {
      if (word.rfind("IPA=", 0) == 0) word = "IPA=127.0.0.1";
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  job::MessengerHooks hooks;
  hooks.sleep = [](int) {};
  job::MessengerContext context(sink, hooks, sink);
  if (!context.open(static_cast<int>(words.size()), argv.data())) return 0;
  if (context.command != nullptr) {
    std::string plain, shown;
    // Without a decoded part the command runs as it was given.
    if (job::decodeCommand(context.command, plain, shown, sink) &&
        shown.find("***") == std::string::npos && plain != shown) {
      __builtin_trap();
    }
    return 0;
  }
  context.createMessage(1, 0, 0);
  return 0;
}
