#include "agent/base/exceptions.h"

#include <cstdio>
#include <cstring>

#include "agent/base/crash_hook.h"
#include "platform/errors.h"

namespace {

// Appends `text` at `pos` of a 256-byte field, keeping the NUL; returns the new end.
std::size_t appendText(char* field, std::size_t pos, const char* text, std::size_t len) {
  std::size_t room = RuntimeException::kTextSize - 1 - pos;
  if (len > room) len = room;
  std::memcpy(field + pos, text, len);
  field[pos + len] = '\0';
  return pos + len;
}

}  // namespace

RuntimeException::RuntimeException() noexcept { std::memset(text_, 0, sizeof text_); }

RuntimeException::RuntimeException(const char* text) noexcept : RuntimeException() {
  setText(text);
}

void RuntimeException::setText(const char* text) noexcept {
  std::memset(text_, 0, sizeof text_);
  if (text == nullptr) return;
  std::size_t len = std::strlen(text);
  if (len <= kMaxWholeText) {
    std::memcpy(text_, text, len);
  } else {
    std::memcpy(text_, text, kMaxWholeText);
    std::memcpy(text_ + kMaxWholeText, "...", 3);
  }
}

const char* RuntimeException::what() const noexcept { return text_; }

const char* OutOfBoundsException::what() const noexcept {
  if (textEmpty()) {
    std::snprintf(text_, sizeof text_, "Out of bound detected for [%d] > %d.",
                  static_cast<int>(index_), static_cast<int>(limit_));
  }
  return text_;
}

const char* BufferOverflowException::what() const noexcept {
  if (textEmpty() && buffer_ != nullptr) {
    // Addresses read as 16 upper-case hex digits, the same on every platform.
    std::snprintf(text_, sizeof text_, "Buffer overflow detected for %016llX[%d] > %d.",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(buffer_)),
                  static_cast<int>(capacity_), static_cast<int>(requested_));
  }
  return text_;
}

void throwOutOfMemory(std::size_t bytes) {
  char text[RuntimeException::kTextSize];
  std::snprintf(text, sizeof text, "Unable to allocate memory %zubbytes.", bytes);
  sys::crash(sys::kStatusNoMemory, text);
}

namespace sys {

IOException::IOException() noexcept { std::memset(source_, 0, sizeof source_); }

IOException::IOException(int code, const char* source) noexcept : IOException() {
  code_ = code;
  if (source != nullptr) std::strncpy(source_, source, kSourceSize - 1);
}

IOException::IOException(int code, int sysErrno, const char* source) noexcept
    : IOException(code, source) {
  sysErrno_ = sysErrno;
}

IOException IOException::withText(const char* text, const char* source) noexcept {
  IOException e(kNoCode, source);
  e.setText(text);
  return e;
}

const char* IOException::what() const noexcept {
  if (!textEmpty()) return text_;
  std::size_t pos = 0;
  if (code_ != kNoCode) {
    int d = std::snprintf(text_, sizeof text_, "%d", code_);
    pos = appendText(text_, static_cast<std::size_t>(d), " - ", 3);
    // The errno's own words when it is known (a code stands for several).
    const char* system = platform::errorText(code_);
    const char* name = nullptr;
    const char* words = nullptr;
    char errnoText[128];
    if (platform::errnoWords(sysErrno_, &name, &words)) {
      std::snprintf(errnoText, sizeof errnoText, "%s: %s", name, words);
      system = errnoText;
    }
    if (system != nullptr) {
      std::size_t len = std::strlen(system);
      while (len > 0 && (system[len - 1] == '\n' || system[len - 1] == '\r')) --len;
      // Cut like the system's own texts, which end in CR LF: the whole text
      // stays within 255 characters, a cut one ends in "...".
      if (len + 2 > static_cast<std::size_t>(253 - d)) {
        pos = appendText(text_, pos, system, static_cast<std::size_t>(249 - d));
        pos = appendText(text_, pos, "...", 3);
      } else {
        pos = appendText(text_, pos, system, len);
      }
    } else {
      char failed[64];
      int n = std::snprintf(failed, sizeof failed, "sys::IOException::what() failed with %d",
                            platform::ERROR_MR_MID_NOT_FOUND);
      pos = appendText(text_, pos, failed, static_cast<std::size_t>(n));
    }
  }
  std::size_t sourceLen = std::strlen(source_);
  if (sourceLen != 0 && pos + 9 + sourceLen <= kTextSize - 1) {
    pos = appendText(text_, pos, " Source: ", 9);
    appendText(text_, pos, source_, sourceLen);
  }
  return text_;
}

TimeoutException::TimeoutException() noexcept : IOException(platform::WAIT_TIMEOUT) {}

IOPendingException::IOPendingException() noexcept : IOException(platform::ERROR_IO_PENDING) {}

}  // namespace sys
