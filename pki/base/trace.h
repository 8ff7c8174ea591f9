// libmvpki's trace: the optional logger (liblog_api.so, bound on first use
// and only when its configuration file mvpki_log.cfg is present), the entry
// and exit lines every API function writes through it, and the library's
// text formatting (zrpki_vsnprintf, zrpki_asprintf).
//
// Every API function traces with one zrpki::Trace:
//
//   int zrpkiex_thing(int version, Zrpki_Key* key, const char* pin) {
//     zrpki::Trace trace("zrpkiex_thing", zrpki::kModCrypto, version, key,
//                        zrpki::Secret{pin});
//     ...
//     return trace.ret(result);
//   }
//
// Arguments are formatted by their type: integers "%d"/"%u"/"%ld"/"%lu",
// doubles "%g", pointers "%p", zrpki::Text "%s" ("(NULL)", "(None)"),
// zrpki::Path "%s" ("NULL"), zrpki::IntOut "%p (%d)", a Zrpki_Time pointer
// "%p{%ld, %ld}", and zrpki::Secret always "<hidden>". A plain char pointer
// does not compile: a text argument says which kind it is, so that a
// password, passphrase or PIN cannot reach a trace by mistake.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <type_traits>

#include "mvpki_interface.h"

extern "C" {

// The bound logging component, one per process.
struct Zrpki_Logger {
  void* module;
  int (*log_configure)(const char* config_path, int flag);  // 0 on success
  void (*log_cleanup)(void);
  void (*log_trace)(const char* module, const char* format, ...);
};

// The logger, bound on the first call of a life of the base module; null
// while tracing is off.
Zrpki_Logger* zrpki_logger_get(int version);
// Home (or the installation's log directory) + `name`, from zrpki_mem_alloc;
// null when no directory is known.
char* zrpki_log_file_path(int version, const char* name);
// "--> <function> with args: <args>" through log_trace; nothing without a
// logger or a text.
void zrpki_trace_enter(const char* function, const char* module, const char* args);

// The base module's last cleanup: log_cleanup, then the library and the
// record go and the binding may be tried again in the next life.
void zrpki_logger_release(int version);
// The logger lock, created by the base module's first initialisation.
extern void* zrpki_logger_lock;

// C99 vsnprintf: each argument is read with the type its length letters
// give and formatted as the C library formats it, except that a null "%s"
// prints "(NULL)" and "%F", "%a", "%A" are copied as written, taking no
// argument. The length of the whole text; -1 for a null format or lack of
// memory. Exported under this name, never the C library's.
__attribute__((visibility("default"))) int zrpki_vsnprintf(char* buffer, size_t size,
                                                           const char* format, va_list args);
// The formatted text in a new buffer from the C library's malloc (freed with
// free); null for a null format, an empty text or lack of memory.
char* zrpki_asprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* zrpki_vasprintf(const char* format, va_list args);

}  // extern "C"

namespace zrpki {

// Trace argument kinds for texts.
struct Text {
  const char* text;  // "(NULL)" for null, "(None)" for ""
};
struct Path {
  const char* path;  // "NULL" for null
};
struct Secret {
  const void* secret;  // always "<hidden>"
};
struct IntOut {
  const int* value;  // "%p (%d)", -1 when null
};

// Separates arguments with " " instead of ", " (a few functions' formats).
struct Spaced {};
inline constexpr Spaced kSpaced{};

namespace trace_detail {
void append(std::string& out, int64_t value);
void append(std::string& out, uint64_t value);
void append(std::string& out, int32_t value);
void append(std::string& out, uint32_t value);
void append(std::string& out, double value);
void append(std::string& out, const void* value);
void append(std::string& out, Text value);
void append(std::string& out, Path value);
void append(std::string& out, Secret value);
void append(std::string& out, IntOut value);
void append(std::string& out, const Zrpki_Time* value);
void append(std::string& out, Zrpki_Time* value);

template <typename T>
void appendOne(std::string& out, const T& value) {
  static_assert(!std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>, char>,
                "trace a text as zrpki::Text, zrpki::Path or zrpki::Secret");
  if constexpr (std::is_pointer_v<T> &&
                !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, Zrpki_Time>) {
    append(out, static_cast<const void*>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) <= 4) {
    append(out, static_cast<int32_t>(value));
  } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
    append(out, static_cast<uint32_t>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    append(out, static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    append(out, static_cast<uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    append(out, static_cast<double>(value));
  } else {
    append(out, value);
  }
}

using LogTrace = void (*)(const char* module, const char* format, ...);
// The logger's log_trace when tracing is on, else null.
LogTrace activeLogTrace();
void enter(const char* function, const char* module, const std::string& args);
}  // namespace trace_detail

// The entry line at construction, the exit line through ret/retText/retVoid.
class Trace {
 public:
  template <typename... Args>
  Trace(const char* function, const char* module, const Args&... args)
      : Trace(", ", function, module, args...) {}
  template <typename... Args>
  Trace(Spaced, const char* function, const char* module, const Args&... args)
      : Trace(" ", function, module, args...) {}

  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // "<-- name: 0x%lX" with the low 32 bits of an integer or pointer result.
  template <typename T>
  T ret(T result) {
    if (logTrace_ != nullptr) {
      uint32_t low;
      if constexpr (std::is_pointer_v<T>) {
        low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
      } else {
        low = static_cast<uint32_t>(result);
      }
      exitNumber(low);
    }
    return result;
  }
  // "<-- name: text".
  const char* retText(const char* text) {
    if (logTrace_ != nullptr) exitText(text);
    return text;
  }
  // "<-- name: (void)".
  void retVoid() {
    if (logTrace_ != nullptr) exitText("(void)");
  }

 private:
  template <typename... Args>
  Trace(const char* separator, const char* function, const char* module, const Args&... args)
      : function_(function), module_(module), logTrace_(trace_detail::activeLogTrace()) {
    if (logTrace_ == nullptr) return;
    std::string text;
    [[maybe_unused]] bool first = true;
    ((text += first ? "" : separator, first = false, trace_detail::appendOne(text, args)), ...);
    trace_detail::enter(function, module, text);
  }
  void exitNumber(uint32_t value) const;
  void exitText(const char* text) const;

  const char* function_;
  const char* module_;
  trace_detail::LogTrace logTrace_;
};

}  // namespace zrpki
