// Fuzz target for the shell's CHK_MSG: the input is the dump file. Whatever
// it holds, the rebuild stays inside its 32768 bytes and the command ends
// with the consistency check's line.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/base/file.h"
#include "agent/reports/fuzz_work_file.h"
#include "agent/reports/shell_commands.h"

namespace {

using repfuzz::check;

void writeAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(size == 0 || std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
}

std::string readAll(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = repfuzz::fuzzWorkFile();
  writeAll(path, data, size);
  const std::string outputPath = path + ".out";
  sys::descriptor output =
      sys::openFile(outputPath.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE_ALWAYS);
  rep::shell::ShellOutput out(output);
  const tstring argument(path.c_str());
  rep::shell::chkMsg(out, &argument);
  output.close();
  const std::string text = readAll(outputPath);
  ::unlink(outputPath.c_str());
  check(text.rfind("Parsing new message.\n", 0) == 0);
  check(text.find("Message check completed") != std::string::npos);
  return 0;
}
