#include "setup/run.h"

#include "setup/install_dir.h"
#include "setup/payload.h"
#include "setup/reboot_ops.h"
#include "setup/registry_keys.h"

namespace setup {

namespace {

const char* ModeWord(int mode) {
  switch (mode) {
    case kInstallMode:
      return "install";
    case kRemoveMode:
      return "remove";
    default:
      return "forceremove";
  }
}

}  // namespace

int RunInstaller(Installer& run, const std::vector<std::string>& args) {
  DeleteLogFile(run);
  PrintMessage(run, kInfo, "-------Starting MVPKI Install/Remove------\n");
  const ParseResult parsed = ParseCommandLine(run, args);
  if (parsed == ParseResult::kDiscoverOnly) return 0;
  if (parsed == ParseResult::kFailed) {
    PrintUsage(run, args.empty() ? std::string("setup") : args[0]);
    return 3;
  }
  InstallerOptions& options = run.options;
  if (options.verbose) {
    PrintMessage(run, kInfo, "Parameters: mode=%s, caller=%s, instdir=%s, verbose=%s\n",
                 ModeWord(options.mode), options.callerId.c_str(), options.instDir.c_str(), "true");
  }
  const std::string version = InstallerVersionText();
  run.installerVersion = VersionFromText(version);
  PrintMessage(run, kInfo, "This installer contains MVPKI Version %s\n", version.c_str());
  std::string directory;
  if (!ChooseInstallDir(run, directory)) {
    PrintMessage(run, kError, "Failed to determine installation directory\n");
    return 3;
  }
  PrintMessage(run, kInfo, "Installation directory: %s\n", directory.c_str());
  if (!CheckDiskSpace(run, directory)) return 3;
  std::string existing;
  const int found = ReadExistingVersion(run, existing);
  if (found == 0) {
    PrintMessage(run, kError, "Existing installation of MVPKI found: Invalid version\n");
    if (options.mode != kInstallMode) return 3;
  } else if (found == 2) {
    PrintMessage(run, kInfo, "Existing installation of MVPKI found: Version %s\n",
                 existing.c_str());
  }
  EmbeddedFileTable table;
  if (ReadEmbeddedFileTable(run, args[0], table) != 0) return 3;
  // Placing and removing files come with the installer's second part.
  return 3;
}

int SetupMain(Installer& run, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == kApplyPendingWord) {
    // At boot nobody reads the console: errors go to the journal.
    run.options.verbose = true;
    return ApplyPendingOperations(run);
  }
  return RunInstaller(run, args);
}

}  // namespace setup
