// setup: installs and removes the PKI library set it carries.
#include <unistd.h>

#include <string>
#include <vector>

#include "setup/run.h"

int main(int argc, char** argv) {
  setup::Installer run;
  run.errorsToTerminal = ::isatty(STDERR_FILENO) == 1;
  std::vector<std::string> args;
  // The program's own file holds the payload, whatever name started it.
  args.push_back(run.settings.programPath);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return setup::SetupMain(run, args);
}
