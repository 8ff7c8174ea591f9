// jxagent: the agent's program. The loop signals are blocked before any
// thread exists; the application does the rest.
#include <string>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/core/jxex_app.h"
#include "platform/event_loop.h"

int main(int argc, char** argv) {
  platform::blockLoopSignals();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  int code;
  {
    jx7::CJXEXApp app;
    app.enableSignals();
    if (app.InitInstance(arguments)) app.Run();
    code = app.ExitInstance();
  }
  shutdownCrashHandler();
  return code;
}
