#include "smtp/smtp_output.h"

#include <cstdint>

#include "jxcore.h"

namespace smtp {

Inserts& Inserts::add(std::string_view text) {
  if (full_) return *this;
  text = text.substr(0, text.find_first_of("\r\n"));
  const std::size_t room = kMax - text_.size();  // at least 1 while not full
  text_.append(text.substr(0, room - 1)).push_back('|');
  full_ = text.size() + 1 >= room;
  return *this;
}

Inserts& Inserts::add(long long number) { return add(std::to_string(number)); }

const char* socketErrorText(int code) {
  switch (code) {
#define JX_SMTP_SOCKET_TEXT(value, text) \
  case value:                            \
    return text;
#include "smtp/socket_error_texts.def"
#undef JX_SMTP_SOCKET_TEXT
    default:
      return "unknown error code";
  }
}

Inserts socketErrorInserts(int code) {
  Inserts inserts;
  inserts.add(code).add(socketErrorText(code));
  return inserts;
}

Inserts socketErrorInserts(std::string_view text, int code) {
  Inserts inserts;
  inserts.add(text.substr(0, 200)).add(code).add(socketErrorText(code));
  return inserts;
}

void Output::log(std::uint32_t number, const Inserts& inserts) const {
  if (config_ == nullptr) return;
  const char* text = inserts.text().c_str();
  if (route_ == Route::kCallbacks) {
    if (config_->log_callback != nullptr) {
      const std::int32_t handle = config_->log_handle != nullptr ? *config_->log_handle : 0;
      config_->log_callback(handle, static_cast<std::int32_t>(number), -1, text);
    }
  } else if (route_ == Route::kJxcore && config_->log_handle != nullptr) {
    ZULOGG_Msg(*config_->log_handle, number, -1, text);
  }
}

Outcome Output::fail(std::uint32_t number, const Inserts& inserts) const {
  log(number, inserts);
  return Outcome{number, inserts.text()};
}

bool Output::tracing() const {
  if (config_ == nullptr || config_->trace_level == nullptr || *config_->trace_level < '7') {
    return false;
  }
  return route_ == Route::kCallbacks ? config_->trace_callback != nullptr
                                     : route_ == Route::kJxcore && config_->trace_handle != nullptr;
}

void Output::trace(std::string_view prefix, std::string_view lines) const {
  if (!tracing()) return;
  std::string line;
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');
    std::string_view text = lines.substr(0, lf);
    lines.remove_prefix(lf == std::string_view::npos ? lines.size() : lf + 1);
    if (lf != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    line.assign(prefix).append(text);
    traceLine(line);
  }
}

void Output::traceLine(const std::string& line) const {
  const std::int32_t handle = config_->trace_handle != nullptr ? *config_->trace_handle : 0;
  if (route_ == Route::kCallbacks) {
    config_->trace_callback(handle, line.c_str(), static_cast<std::int32_t>(line.size()));
  } else {
    // jxcore takes a 16-bit length; a negative one means "up to the NUL".
    const std::int16_t length = line.size() <= 0x7FFF ? static_cast<std::int16_t>(line.size()) : -1;
    ZUTRACE_Text(handle, line.c_str(), length);
  }
}

}  // namespace smtp
