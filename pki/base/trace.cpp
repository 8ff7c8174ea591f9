#include "pki/base/trace.h"

#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mvpki_layout.h"
#include "pki/base/base_module.h"
#include "pki/loader_support.h"
#include "platform/registry.h"

void* zrpki_logger_lock = reinterpret_cast<void*>(-1);

namespace {

// Read without a lock once settled; written under the logger lock.
std::atomic<Zrpki_Logger*> g_logger{nullptr};
std::atomic<bool> g_settled{false};
bool g_attempted = false;  // guarded by the logger lock

// Set while this thread binds the logger: an allocation failure during the
// binding pushes an entry, whose trace must not wait for the lock this
// thread holds.
thread_local bool t_binding = false;

// The directory of the logger's files, with its separator; empty when none
// is known.
std::string logDirectory() {
  std::string directory = zrpki::homeDirectory();
  if (!directory.empty()) {
    if (directory.back() != '/') directory += '/';
    return directory;
  }
  if (const char* home = std::getenv(MVPKI_HOME_ENV)) {
    directory = home;
  } else {
    platform::registry::readString(platform::registry::Hive::kLocalMachine, MVPKI_REGISTRY_KEY,
                                   MVPKI_REGISTRY_INSTALL_DIR, directory);
  }
  if (directory.empty()) return directory;
  return directory + "/" MVPKI_PLATFORM_DIR "/" MVPKI_LOG_SUBDIR;
}

// Loads liblog_api.so beside the configuration and configures it; null
// when any step fails (tracing stays off, nothing is reported).
Zrpki_Logger* bind(int version, const char* configPath) {
  auto* logger = static_cast<Zrpki_Logger*>(zrpki_mem_alloc(version, sizeof(Zrpki_Logger)));
  if (logger == nullptr) return nullptr;
  *logger = {};
  char* libraryPath = zrpki_log_file_path(version, MVPKI_LOG_LIB_FILE);
  const zrpki::LoaderSystem& system = zrpki::loaderSystem();
  if (libraryPath != nullptr) logger->module = system.open(libraryPath);
  zrpki_mem_free(version, libraryPath);
  if (logger->module != nullptr) {
    logger->log_configure = reinterpret_cast<decltype(logger->log_configure)>(
        system.symbol(logger->module, "log_configure"));
    logger->log_cleanup = reinterpret_cast<decltype(logger->log_cleanup)>(
        system.symbol(logger->module, "log_cleanup"));
    logger->log_trace =
        reinterpret_cast<decltype(logger->log_trace)>(system.symbol(logger->module, "log_trace"));
    if (logger->log_configure != nullptr && logger->log_configure(configPath, 1) == 0) {
      return logger;
    }
    system.close(logger->module);
  }
  zrpki_mem_free(version, logger);
  return nullptr;
}

}  // namespace

extern "C" {

char* zrpki_log_file_path(int version, const char* name) {
  const std::string directory = logDirectory();
  if (directory.empty() || name == nullptr) return nullptr;
  const std::string path = directory + name;
  auto* text = static_cast<char*>(zrpki_mem_alloc(version, path.size() + 1));
  if (text != nullptr) std::memcpy(text, path.c_str(), path.size() + 1);
  return text;
}

Zrpki_Logger* zrpki_logger_get(int version) {
  if (g_settled.load(std::memory_order_acquire)) return g_logger.load(std::memory_order_acquire);
  // The binding is decided once per life of the base module, whose start
  // makes the logger lock: before it, and while this thread binds, tracing
  // is off without deciding anything.
  if (t_binding || !zrpki::baseRunning()) return nullptr;
  if (zrpkiex_mutex_lock(version, &zrpki_logger_lock) != 0) return nullptr;
  if (!g_attempted) {
    g_attempted = true;
    t_binding = true;
    if (char* configPath = zrpki_log_file_path(version, MVPKI_LOG_CONFIG_FILE)) {
      struct stat status;
      if (::stat(configPath, &status) == 0) {
        g_logger.store(bind(version, configPath), std::memory_order_release);
      }
      zrpki_mem_free(version, configPath);
    }
    t_binding = false;
  }
  g_settled.store(true, std::memory_order_release);
  zrpkiex_mutex_unlock(version, &zrpki_logger_lock);
  return g_logger.load(std::memory_order_acquire);
}

void zrpki_logger_release(int version) {
  Zrpki_Logger* logger = zrpki_logger_get(version);
  if (logger != nullptr && logger->log_cleanup != nullptr) logger->log_cleanup();
  if (zrpkiex_mutex_lock(version, &zrpki_logger_lock) != 0) return;
  logger = g_logger.exchange(nullptr, std::memory_order_acq_rel);
  if (logger != nullptr) {
    zrpki::loaderSystem().close(logger->module);
    zrpki_mem_free(version, logger);
  }
  g_attempted = false;
  g_settled.store(false, std::memory_order_release);
  zrpkiex_mutex_unlock(version, &zrpki_logger_lock);
}

void zrpki_trace_enter(const char* function, const char* module, const char* args) {
  if (function == nullptr || args == nullptr) return;
  Zrpki_Logger* logger = zrpki_logger_get(MVPKI_API_VERSION);
  if (logger == nullptr || logger->log_trace == nullptr) return;
  const std::string line = std::string("--> ") + function + " with args: " + args;
  logger->log_trace(module, "%s", line.c_str());
}

}  // extern "C"

namespace zrpki {
namespace trace_detail {

namespace {
template <typename... T>
void appendFormat(std::string& out, const char* format, T... values) {
  char text[128];
  const int length = std::snprintf(text, sizeof text, format, values...);
  if (length > 0) out.append(text, std::min<size_t>(length, sizeof text - 1));
}
}  // namespace

void append(std::string& out, int64_t value) { appendFormat(out, "%" PRId64, value); }
void append(std::string& out, uint64_t value) { appendFormat(out, "%" PRIu64, value); }
void append(std::string& out, int32_t value) { appendFormat(out, "%d", value); }
void append(std::string& out, uint32_t value) { appendFormat(out, "%u", value); }
void append(std::string& out, double value) { appendFormat(out, "%g", value); }
void append(std::string& out, const void* value) { appendFormat(out, "%p", value); }
void append(std::string& out, Text value) {
  if (value.text == nullptr) {
    out += "(NULL)";
  } else {
    out += value.text[0] == '\0' ? "(None)" : value.text;
  }
}
void append(std::string& out, Path value) { out += value.path != nullptr ? value.path : "NULL"; }
void append(std::string& out, Secret) { out += "<hidden>"; }
void append(std::string& out, IntOut value) {
  appendFormat(out, "%p (%d)", static_cast<const void*>(value.value),
               value.value != nullptr ? *value.value : -1);
}
void append(std::string& out, const Zrpki_Time* value) {
  appendFormat(out, "%p", static_cast<const void*>(value));
  if (value != nullptr) {
    appendFormat(out, "{%ld, %ld}", static_cast<long>(value->sec), static_cast<long>(value->usec));
  }
}
void append(std::string& out, Zrpki_Time* value) {
  append(out, static_cast<const Zrpki_Time*>(value));
}

LogTrace activeLogTrace() {
  Zrpki_Logger* logger = zrpki_logger_get(MVPKI_API_VERSION);
  return logger != nullptr ? logger->log_trace : nullptr;
}

void enter(const char* function, const char* module, const std::string& args) {
  zrpki_trace_enter((std::string(function) + "()").c_str(), module, args.c_str());
}

}  // namespace trace_detail

void Trace::exitNumber(uint32_t value) const {
  logTrace_(module_, "<-- %s: 0x%lX", function_, static_cast<unsigned long>(value));
}

void Trace::exitText(const char* text) const { logTrace_(module_, "<-- %s: %s", function_, text); }

}  // namespace zrpki
