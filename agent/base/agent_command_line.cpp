#include "agent/base/agent_command_line.h"

#include <cstdlib>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"

namespace jx7 {
namespace {

constexpr char kCaptureOption[] = "-$$l";

bool startsWithOption(const std::string& text, char letter) {
  return text.size() >= 2 && text[0] == '-' &&
         (text[1] == letter || text[1] == static_cast<char>(letter + ('a' - 'A')));
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  std::string text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) text += ' ';
    text += arguments[i];
  }
  const std::size_t at = text.find(kCaptureOption);
  if (at != std::string::npos) {
    line.capture = true;
    const std::string rest = text.substr(at + sizeof kCaptureOption - 1);
    // The character before the option ends the text.
    text.resize(at == 0 ? 0 : at - 1);
    const std::size_t slash = rest.find('\\');
    if (slash != std::string::npos) {
      line.capturePid =
          static_cast<unsigned>(std::strtoul(rest.substr(0, slash).c_str(), nullptr, 16));
      char* end = nullptr;
      const std::string handle = rest.substr(slash + 1);
      const long value = std::strtol(handle.c_str(), &end, 16);
      if (end != handle.c_str()) line.captureHandle = value;
    }
  }
  if (text.empty()) return line;
  if (text == "-h" || text == "--help") {
    line.action = CommandLine::Action::kHelp;
    return line;
  }
  if (text == "--version") {
    line.action = CommandLine::Action::kVersion;
    return line;
  }
  if (startsWithOption(text, 'I')) {
    std::size_t start = 2;
    while (start < text.size() && text[start] == ' ') ++start;
    line.iniPath = text.substr(start);
    if (line.iniPath.empty()) line.action = CommandLine::Action::kNoFile;
  } else if (startsWithOption(text, 'V')) {
    line.action = CommandLine::Action::kVersion;
    line.versionFile = text.substr(2);
    // "-V" as an argument of its own: the next argument is the file (the
    // blank between them only joined them).
    if (!arguments.empty() && arguments.front().size() == 2 && !line.versionFile.empty()) {
      line.versionFile.erase(0, 1);
    }
  } else {
    line.iniPath = text;
    line.unknownOption = text.size() > 1 && text[0] == '-';
  }
  if (line.iniPath == "?") line.action = CommandLine::Action::kNoFile;
  return line;
}

std::string defaultIniPath(const std::string& program) {
  const std::size_t slash = program.rfind('/');
  const std::size_t dot = program.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return program.substr(0, dot + 1) + "ini";
  }
  return program + ".ini";
}

std::string agentIniPath(const std::vector<std::string>& arguments, const std::string& program,
                         const std::string& directory) {
  const CommandLine line = parseCommandLine(arguments);
  if (line.action != CommandLine::Action::kRun) return std::string();
  if (line.iniPath.empty()) return defaultIniPath(program);
  try {
    return sys::fullPathName(tstring(line.iniPath.c_str()), tstring(directory.c_str())).c_str();
  } catch (sys::IOException&) {
    return line.iniPath;
  }
}

}  // namespace jx7
