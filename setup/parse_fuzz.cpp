// The parsers of files setup reads: the payload table, the pending
// operations and the installed-files log. The first byte chooses the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "setup/files_log.h"
#include "setup/payload.h"
#include "setup/reboot_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // No log file and no console: only the parsers run.
  static setup::Installer run = [] {
    setup::Installer made{setup::Settings{}};
    made.out = made.err = nullptr;
    return made;
  }();
  switch (data[0] % 3) {
    case 0: {
      setup::EmbeddedFileTable table;
      setup::ParseEmbeddedFileTable(run, text, table);
      for (const setup::EmbeddedFile& file : table.files) {
        if (!setup::IsSafeRelativePath(file.name) || file.offset < 1) __builtin_trap();
      }
      break;
    }
    case 2: {
      std::vector<std::string> files;
      if (setup::ParseInstalledFilesLog(run, text, files)) {
        for (const std::string& file : files) {
          if (!setup::IsSafeRelativePath(file)) __builtin_trap();
        }
      }
      break;
    }
    default: {
      std::vector<setup::PendingOperation> operations;
      if (setup::ParsePendingOperations(text, operations)) {
        std::vector<setup::PendingOperation> again;
        if (!setup::ParsePendingOperations(setup::FormatPendingOperations(operations), again) ||
            again != operations) {
          __builtin_trap();
        }
      }
      break;
    }
  }
  return 0;
}
