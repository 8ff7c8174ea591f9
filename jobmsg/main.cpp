// jxjobmsg: the job messenger program.
#include <csignal>
#include <cstdio>

#include "agent/base/crash_log.h"
#include "jobmsg/messenger.h"

int main(int argc, char** argv) {
  // A closed agent link must end in an error line, not in SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  initCrashHandler(".", false);
  traceFunctionEntry("job::startMessenger");
  return job::startMessenger(argc, argv, stdout, stderr);
}
