// Runs the messenger in the test process: its command line, its output and
// exit code, with the sleeps recorded instead of slept.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobmsg/messenger.h"

namespace jobmsgtest {

struct Run {
  int rc = -1;
  std::string output;  // standard output: the job's report
  std::string errors;  // standard error
  std::vector<int> sleeps;
};

// `words` without the program name.
inline Run runMessenger(const std::vector<std::string>& words, job::MessengerHooks hooks = {}) {
  Run run;
  std::vector<std::string> args{"jxjobmsg"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!hooks.sleep) hooks.sleep = [&run](int ms) { run.sleeps.push_back(ms); };
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  char* errorText = nullptr;
  std::size_t errorSize = 0;
  std::FILE* err = open_memstream(&errorText, &errorSize);
  run.rc = job::startMessenger(static_cast<int>(args.size()), argv.data(), out, err, hooks);
  std::fclose(out);
  std::fclose(err);
  run.output.assign(text, size);
  run.errors.assign(errorText, errorSize);
  std::free(text);
  std::free(errorText);
  return run;
}

}  // namespace jobmsgtest
