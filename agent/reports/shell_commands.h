// The commands of the diagnostic shell (rep::AgentShell) and what they share:
// ShellOutput writes a command's text into the output file (a failed write
// throws sys::IOException, which the shell turns into 63071), and the
// command table names each command with its help text and handler.
//
// Handlers get the arguments as given (null when the command has none) and
// run on the loop thread; they read the agent context when there is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/base/descriptor.h"
#include "agent/base/tstring.h"

namespace rep::shell {

class ShellOutput {
 public:
  explicit ShellOutput(sys::descriptor& file) : file_(file) {}
  void write(std::string_view text);
  __attribute__((format(printf, 2, 3))) void print(const char* format, ...);

 private:
  sys::descriptor& file_;
};

using Handler = void (*)(ShellOutput& out, const tstring* arguments);

struct Command {
  const char* name;
  const char* help;
  Handler handler;
};

// The 23 commands in their order.
const Command* commandTable(std::size_t& count) noexcept;

// Text helpers shared by the commands.
std::string trimBlanks(std::string_view text);
std::string upper(std::string_view text);
// "NAME=value" with a secret's value masked (the agent's one masking).
std::string maskedEntry(const std::string& entry);
// The leading decimal digits as a number (0 when none); saturates at the cap.
std::int64_t leadingNumber(std::string_view text, std::int64_t cap);

// Simple commands (agent_shell.cpp).
void getCommands(ShellOutput& out, const tstring* arguments);
void getVersion(ShellOutput& out, const tstring* arguments);
void getBuildInfo(ShellOutput& out, const tstring* arguments);
void getIni(ShellOutput& out, const tstring* arguments);
void getEnv(ShellOutput& out, const tstring* arguments);
void getPid(ShellOutput& out, const tstring* arguments);
void goCrashDump(ShellOutput& out, const tstring* arguments);
void traceFlush(ShellOutput& out, const tstring* arguments);
void getTraceOptions(ShellOutput& out, const tstring* arguments);
void setTcpBlock(ShellOutput& out, const tstring* arguments);
void simulate(ShellOutput& out, const tstring* arguments);

// Handles, memory and TCP (shell_process_commands.cpp).
void getHandles(ShellOutput& out, const tstring* arguments);
void getTcpHandles(ShellOutput& out, const tstring* arguments);
void getHandleCount(ShellOutput& out, const tstring* arguments);
void getMemory(ShellOutput& out, const tstring* arguments);
void getPerfInfo(ShellOutput& out, const tstring* arguments);

// Settings and transfers (shell_settings_commands.cpp).
void getProperty(ShellOutput& out, const tstring* arguments);
void setProperty(ShellOutput& out, const tstring* arguments);
void getFts(ShellOutput& out, const tstring* arguments);
void setFtxParam(ShellOutput& out, const tstring* arguments);
void getSstore(ShellOutput& out, const tstring* arguments);

// Message dumps and binaries (shell_message_commands.cpp).
void chkMsg(ShellOutput& out, const tstring* arguments);
void putBin(ShellOutput& out, const tstring* arguments);

// The longest SET_TCP_BLOCK (milliseconds) and SIMULATE LOGFILESIZE (KB).
inline constexpr std::int64_t kMaxTcpBlockMillis = 600000;
inline constexpr std::int64_t kMaxLogSizeKb = 4LL * 1024 * 1024;

}  // namespace rep::shell
