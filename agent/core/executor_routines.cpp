#include "agent/core/executor_routines.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/base/agent_settings.h"
#include "agent/base/logger.h"
#include "agent/base/quitt.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "platform/errors.h"

namespace jx7 {
namespace {

std::atomic<long> g_homeDirCacheMinutes{10};
std::atomic<long> g_netErrorSeconds{200};

// Appends to a text of at most `room` characters; what does not fit is cut.
class BoundedText {
 public:
  BoundedText(char* out, std::size_t room) : out_(out), room_(room) {}
  void append(const char* text, std::size_t length) {
    const std::size_t n = length < room_ - used_ ? length : room_ - used_;
    std::memcpy(out_ + used_, text, n);
    used_ += n;
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  // A NUL behind the text when there is room for it.
  std::size_t finish() {
    if (used_ < room_) out_[used_] = '\0';
    return used_;
  }
  std::size_t used() const { return used_; }

 private:
  char* out_;
  std::size_t room_;
  std::size_t used_ = 0;
};

// The system's text for a code; empty when it has none. These texts name
// failures: code 0 (no error) gets no success text in one.
std::string systemText(std::uint32_t code) {
  if (code == 0) return "no system error was reported";
  const char* text = platform::errorText(static_cast<int>(code));
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

std::size_t clampWidth(long long width) { return width > 0 ? static_cast<std::size_t>(width) : 0; }

}  // namespace

std::size_t exFillQuitt(void* output, std::size_t capacity, const void* request, bool ok,
                        std::int32_t number, const char* text) {
  return fillQuittReply(output, capacity, ok, number, text, QuittData{}, request, ' ');
}

char* exAppendPathInsert(char* output, int width, const char* path) {
  if (width < 1) return output;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t length = std::strlen(path);
  if (length < w) {
    std::memcpy(output, path, length);
    output[length] = '|';
    if (length + 1 < w) output[length + 1] = '\0';
    return output + length + 1;
  }
  const char* name = exGetFileName(path);
  const std::size_t nameLength = std::strlen(name);
  if (nameLength >= w) {
    std::memcpy(output, name + nameLength - (w - 1), w - 1);
    output[w - 1] = '|';
    return output + w;
  }
  if (nameLength + 4 >= w) {
    std::memcpy(output, name, nameLength);
    output[nameLength] = '|';
    if (nameLength + 1 < w) output[nameLength + 1] = '\0';
    return output + nameLength + 1;
  }
  // The longest prefix up to a '/' (not the path's first character) that
  // leaves room for ".../", the file name and "|".
  std::size_t prefix = 0;
  const std::size_t separator = static_cast<std::size_t>(name - path) - 1;
  for (std::size_t q = separator; q-- > 1;) {
    if (path[q] == '/' && q + 1 + nameLength + 5 <= w) {
      prefix = q + 1;
      break;
    }
  }
  char* p = output;
  std::memcpy(p, path, prefix);
  p += prefix;
  std::memcpy(p, ".../", 4);
  p += 4;
  std::memcpy(p, name, nameLength);
  p += nameLength;
  *p++ = '|';
  if (static_cast<std::size_t>(p - output) < w) *p = '\0';
  return p;
}

int exFormatFileError(const char* path, char* output, int width, std::uint32_t code) {
  char codeText[16];
  const std::size_t codeLength =
      static_cast<std::size_t>(std::snprintf(codeText, sizeof codeText, "%u|", code));
  const std::size_t nameLength = std::strlen(exGetFileName(path));
  std::string text = systemText(code);
  std::size_t room = clampWidth(static_cast<long long>(width) - static_cast<long long>(codeLength) -
                                static_cast<long long>(nameLength));
  if (room > 1024) room = 1024;
  if (text.size() > room) text.resize(room);
  const long long pathWidth = static_cast<long long>(width) - static_cast<long long>(codeLength) -
                              static_cast<long long>(text.size()) - 1;
  char* end = exAppendPathInsert(output, pathWidth > 0 ? static_cast<int>(pathWidth) : 0, path);
  const std::size_t pathPart = static_cast<std::size_t>(end - output);
  BoundedText out(end, clampWidth(width) - pathPart);
  out.append(codeText, codeLength);
  out.append(text.c_str(), text.size());
  out.append("|");
  return static_cast<int>(pathPart + out.finish());
}

int exFormatErrorInsert(char* output, std::size_t size, std::uint32_t code) {
  char codeText[16];
  const int n = std::snprintf(codeText, sizeof codeText, "%u|", code);
  BoundedText out(output, size);
  out.append(codeText, static_cast<std::size_t>(n));
  out.append(systemText(code).c_str());
  out.append("|");
  return static_cast<int>(out.finish());
}

int formatSystemErrorText(char* output, std::size_t size, int code) {
  if (size == 0) return 0;
  const std::size_t room = (size < 220 ? size : 220) - 1;  // the NUL stays inside
  char codeText[16];
  const int n = std::snprintf(codeText, sizeof codeText, "%d (", code);
  std::string text = systemText(static_cast<std::uint32_t>(code));
  const std::size_t fixed = static_cast<std::size_t>(n) + 2;
  if (fixed > room) {
    output[0] = '\0';
    return 0;
  }
  if (text.size() > room - fixed) text.resize(room - fixed);
  BoundedText out(output, room);
  out.append(codeText, static_cast<std::size_t>(n));
  out.append(text.c_str(), text.size());
  out.append(")|");
  output[out.used()] = '\0';
  return static_cast<int>(out.used());
}

const char* exGetFileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void exFormatNumberField(char* output, std::uint32_t value) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%u", value);
  std::memset(output, ' ', 10);
  std::memcpy(output, text, static_cast<std::size_t>(n));
}

void exLogNumber(std::int32_t number, std::int32_t value) {
  char inserts[16];
  std::snprintf(inserts, sizeof inserts, "%d|", value);
  agentLog().log(static_cast<std::uint32_t>(number), inserts);
}

void exLogErrorText(std::int32_t code, const char* text) {
  char inserts[260];
  const int n = std::snprintf(inserts, sizeof inserts, "%d|", code);
  const std::size_t room = 255 - static_cast<std::size_t>(n);
  const std::size_t length = ::strnlen(text != nullptr ? text : "", room);
  std::memcpy(inserts + n, text, length);
  std::memcpy(inserts + n + length, "|", 2);
  agentLog().log(11407, inserts);
}

void exTraceCurrentDirectory(const char* text) {
  if (!traceAt(kTraceFileTransfer, '4')) return;
  char directory[4096];
  if (::getcwd(directory, sizeof directory) == nullptr) directory[0] = '\0';
  // At most 512 characters in all.
  agentTrace().trace(
      "%.512s",
      (std::string(text != nullptr ? text : "") + " : current directory : " + directory).c_str());
}

void tracePrintf(const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  agentTrace().trace("%s", line);
}

void exSplitLoginInfo(tstring& domain, tstring& user, const char* login) {
  std::string text(login != nullptr ? login : "", ::strnlen(login != nullptr ? login : "", 200));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  const std::size_t backslash = text.find('\\');
  if (backslash == std::string::npos) {
    domain = "*OWN";
    user = tstring(text.c_str(), text.size());
  } else {
    domain = tstring(text.c_str(), backslash);
    user = tstring(text.c_str() + backslash + 1, text.size() - backslash - 1);
  }
}

char* exDuplicateString(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

bool exIsAbsolutePath(const char* path) { return path != nullptr && path[0] == '/'; }

void exReadHomeDirSettings() {
  const AgentContext* agent = AgentContext::instance();
  const std::string file = agent != nullptr ? agent->iniPath.c_str() : "";
  // Read anew at every call.
  const auto number = [&file](Setting id) {
    return static_cast<long>(readSetting(file, id).value);
  };
  g_homeDirCacheMinutes = number(Setting::kHomeDirCache);
  g_netErrorSeconds = number(Setting::kNetErrTime);
}

long homeDirCacheMinutes() noexcept { return g_homeDirCacheMinutes.load(); }
long netErrorSeconds() noexcept { return g_netErrorSeconds.load(); }

}  // namespace jx7
