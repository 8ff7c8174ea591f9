// liblog_api.so: the logging component behind libmvpki's trace. Its
// configuration file holds key=value lines ('#' starts a comment);
// "file=<path>" names the trace file (relative to the configuration's
// directory), created mode 0600 and appended to. Every log_trace call writes
// one line, stamped with the local time and the thread, with one write; any
// thread may call it.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
int g_fd = -1;  // guarded by g_lock

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The trace file the configuration names; empty when it names none.
std::string traceFile(const char* configPath) {
  std::ifstream config(configPath);
  std::string line, file;
  while (std::getline(config, line)) {
    line = trim(line.substr(0, line.find('#')));
    const size_t equals = line.find('=');
    if (equals != std::string::npos && trim(line.substr(0, equals)) == "file") {
      file = trim(line.substr(equals + 1));
    }
  }
  if (!file.empty() && file[0] != '/') {
    const std::string config(configPath);
    const size_t slash = config.rfind('/');
    if (slash != std::string::npos) file = config.substr(0, slash + 1) + file;
  }
  return file;
}

void closeFile() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

// "YYYY-MM-DD HH:MM:SS.uuuuuu [tid] module: " in local time.
std::string stamp(const char* module) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06ld [%ld] ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long>(now.tv_usec),
                static_cast<long>(::syscall(SYS_gettid)));
  return std::string(text) + (module != nullptr ? module : "-") + ": ";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int log_configure(const char* config_path, int /*flag*/) {
  if (config_path == nullptr) return -1;
  const std::string file = traceFile(config_path);
  if (file.empty()) return -1;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> guard(g_lock);
  closeFile();
  g_fd = fd;
  return 0;
}

__attribute__((visibility("default"))) void log_cleanup(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  closeFile();
}

__attribute__((visibility("default"))) void log_trace(const char* module, const char* format, ...) {
  if (format == nullptr) return;
  std::string line = stamp(module);
  va_list args, copy;
  va_start(args, format);
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length > 0) {
    const size_t start = line.size();
    line.resize(start + length + 1);
    std::vsnprintf(line.data() + start, length + 1, format, args);
    line.resize(start + length);
    // One call, one line.
    for (size_t i = start; i < line.size(); ++i) {
      if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    }
  }
  va_end(args);
  line += '\n';
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_fd < 0) return;
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(g_fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // extern "C"
