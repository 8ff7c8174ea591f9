#include "agent/core/agent_modules.h"

#include "agent/commands/command_module.h"
#include "agent/commands/mail_binding.h"
#include "agent/core/kernel_module.h"
#include "agent/core/storages.h"
#include "agent/core/updater.h"
#include "agent/files/get_file_module.h"
#include "agent/filetransfer/ft_module.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/jobs/job_module.h"
#include "agent/monitor/console_event_module.h"
#include "agent/monitor/file_event_module.h"
#include "agent/reports/report_module.h"

namespace jx7 {
namespace {

// The kernel, with the mail hooks filled before it opens.
Module* makeKernelModule() {
  cmd::installMailHooks(kernelHooks());
  kernelHooks().binData = storagesBinData;
  return new KernelModule();
}

constexpr ModuleEntry kAgentModules[] = {
    {"JXEXVAR", "", makeKernelModule},
    {"JXFHEX", "File Event", &fe::newFileEventModule},    // fe::FileEventModule
    {"UPGRD", "Update", &upd::newUpdater},                // upd::Updater
    {"JXREPEX", "Report", &rep::newReportModule},         // rep::ReportModule
    {"JXFTXEX", "File Transfer", ft::newTransferModule},  // ft::TransferContext
    {"JXFTEX", "File Transfer", &newFTModule},            // FTModule
    {"JPAKTJ_R", "Job", &jp::newJobModule},               // jp::JobModule
    {"GETFILE", "GetFile Service", &newGetFileModule},    // GetFileModule
    {"EVJXON", "Console Event", &newConsoleEventModule},  // ConsoleEventModule
    {"EXECCMD", "", &cmd::newCommandModule},              // cmd::CommandModule
};

}  // namespace

std::span<const ModuleEntry> agentModules() { return kAgentModules; }

Module* makeModule(const ModuleEntry& entry) {
  if (entry.make != nullptr) return entry.make();
  return new StubModule(entry.name, entry.description);
}

}  // namespace jx7
