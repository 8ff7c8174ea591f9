// jxagent with a stand-in job module for the self-update's end-to-end test:
// "JPAKTJ_R" lists EXAKTJ (refused while an update waits) and reports one
// running task, 4711, until any message it does handle reaches it.
#include <string>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/core/jxex_app.h"
#include "agent/core/module.h"
#include "platform/event_loop.h"

namespace {

class BusyJobModule : public jx7::Module {
 public:
  BusyJobModule() : Module("JPAKTJ_R", "Job") { addMessageName("EXAKTJ"); }
  bool open() override { return true; }
  int process(jx7::MessageContext&, jx7::MessageBuffer, jx7::MessageBuffer) override {
    busy_ = false;
    return 0;
  }
  bool isBusy() override { return busy_; }
  TaskIterator* newTaskIterator() override {
    struct One : TaskIterator {
      bool left = true;
      bool hasNext() override { return left; }
      std::int64_t next() override {
        left = false;
        return 4711;
      }
    };
    return new One;
  }

 private:
  bool busy_ = true;
};

jx7::Module* makeBusyJobModule() { return new BusyJobModule(); }

}  // namespace

int main(int argc, char** argv) {
  platform::blockLoopSignals();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  jx7::StartupSeams seams = jx7::StartupSeams::defaults();
  for (jx7::ModuleEntry& entry : seams.modules) {
    if (std::string(entry.name) == "JPAKTJ_R") entry.make = makeBusyJobModule;
  }
  int code;
  {
    jx7::CJXEXApp app(seams);
    app.enableSignals();
    if (app.InitInstance(arguments)) app.Run();
    code = app.ExitInstance();
  }
  shutdownCrashHandler();
  return code;
}
