// Element checks: the compiler of the check language ("range(0,59)",
// "enum('Y','N')", ...) and the runner that tests a value against the
// compiled functions; also the reporting helpers the converter shares.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "shared-c/msgconv_internal.h"

namespace msgconv {

// ---------------------------------------------------------------- reporting

Reporter::Reporter(const MsgConvContext* ctx)
    : ctx_(ctx),
      level_(ctx && ctx->traceLevel && ctx->traceLevel[0] ? ctx->traceLevel[0] : '0'),
      tracing_(ctx && ctx->trace) {}

void Reporter::trace(const char* fmt, ...) const {
  if (!tracing_) return;
  va_list args;
  va_start(args, fmt);
  std::string line = vformat(2047, fmt, args);
  va_end(args);
  ctx_->trace(ctx_->user, line.c_str());
}

void Reporter::dump(const char* title, const void* bytes, std::size_t length) const {
  if (ctx_ && ctx_->dump) ctx_->dump(ctx_->user, title, bytes, length);
}

void Reporter::error(int32_t number, const char* fmt, ...) const {
  if (!ctx_ || !ctx_->error) return;
  va_list args;
  va_start(args, fmt);
  std::string insert = vformat(1023, fmt, args);
  va_end(args);
  ctx_->error(ctx_->user, number, insert.c_str());
}

std::string vformat(std::size_t limit, const char* fmt, va_list args) {
  char buffer[2048];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buffer, sizeof buffer, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  std::size_t len = std::min({static_cast<std::size_t>(n), sizeof buffer - 1, limit});
  return std::string(buffer, len);
}

std::string format(std::size_t limit, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(limit, fmt, args);
  va_end(args);
  return s;
}

static bool isPrintable(uint8_t c) { return c > 0x20 && c < 0x7F; }

std::string printable(const uint8_t* bytes, std::size_t length) {
  std::size_t end = length;
  while (end > 0 && !isPrintable(bytes[end - 1])) --end;
  std::string out(reinterpret_cast<const char*>(bytes), end);
  for (char& c : out) {
    if (c != ' ' && !isPrintable(static_cast<uint8_t>(c))) c = '.';
  }
  return out;
}

bool isSecretField(std::string_view name) {
  static constexpr std::string_view kSecrets[] = {
      "passw",        "pass",  "password",   "src_passw",  "dst_passw", "src_password",
      "dst_password", "token", "exit_token", "kerb_token", "gss_token"};
  return std::find(std::begin(kSecrets), std::end(kSecrets), name) != std::end(kSecrets);
}

bool isSecretField(const MsgElement& e) {
  if (isSecretField(e.name)) return true;
  // The file transfer's restart records carry a user's enciphered password.
  const std::string_view name = e.name;
  return e.type == kMsgBinarySized && (name == "stp" || name == "cont");
}

// ------------------------------------------------------------------ compiler

namespace {

struct FunctionInfo {
  const char* name;
  int args;       // fixed argument count, -1 for any
  bool forTexts;  // allowed on text elements
};

// In the order the compiler tries them at each position.
constexpr FunctionInfo kFunctions[] = {
    {"ENUM", -1, true}, {"NOTEMPTY", 0, true}, {"RANGE", -1, true}, {"GT", 1, false},
    {"NE", 1, true},    {"EQ", 1, false},      {"LT", 1, true},     {"NOTBLANK", 0, false},
};

bool isIntegerType(int type) { return type == kMsgSignedInteger || type == kMsgUnsignedInteger; }
bool isTextType(int type) {
  return type == kMsgStringPadded || type == kMsgStringSized || type == kMsgAsciiString;
}

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

void skipBlanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Parses the argument list; on a syntax error returns its text.
bool parseArguments(std::string_view args, int type, int size, CheckFunction& fn,
                    std::string& failure) {
  std::size_t i = 0;
  skipBlanks(args, i);
  if (i == args.size()) return true;  // no arguments
  for (;;) {
    skipBlanks(args, i);
    if (isIntegerType(type)) {
      std::size_t start = i;
      if (i < args.size() && (args[i] == '-' || args[i] == '+')) ++i;
      std::size_t digits = i;
      int64_t value = 0;
      bool overflow = false;
      while (i < args.size() && args[i] >= '0' && args[i] <= '9') {
        if (value > (INT64_MAX - 9) / 10) overflow = true;
        value = value * 10 + (args[i] - '0');
        ++i;
      }
      if (i == digits || overflow) {
        failure = format(1023, "Invalid argument syntax '%.*s'.", static_cast<int>(args.size()),
                         args.data());
        return false;
      }
      fn.numbers.push_back(args[start] == '-' ? -value : value);
    } else {
      const char quote = size == 1 ? '\'' : '"';
      if (i >= args.size() || args[i] != quote) {
        failure = format(1023, "Missing '%c' character.", quote);
        return false;
      }
      std::size_t end = args.find(quote, i + 1);
      if (end == std::string_view::npos) {
        failure = format(1023, "Missing '%c' character.", quote);
        return false;
      }
      std::string_view value = args.substr(i + 1, end - i - 1);
      if (size == 1 && value.size() != 1) {
        failure = format(1023, "Invalid char '%.*s' argument.", static_cast<int>(value.size()),
                         value.data());
        return false;
      }
      fn.texts.emplace_back(value);
      i = end + 1;
    }
    skipBlanks(args, i);
    if (i == args.size()) return true;
    if (args[i] != ',') {
      failure = format(1023, "Invalid argument syntax '%.*s'.", static_cast<int>(args.size()),
                       args.data());
      return false;
    }
    ++i;
  }
}

// The size of a compiled function entry in the check stream: 16 bytes and
// its arguments, rounded up to 8.
int32_t entrySize(const CheckFunction& fn) {
  std::size_t args = fn.numbers.size() * 4;
  for (const auto& t : fn.texts) args += t.size() == 1 ? 1 : t.size() + 1;
  return static_cast<int32_t>((16 + args + 7) / 8 * 8);
}

}  // namespace

const CompiledCheck* CheckSet::find(const MsgElement* element) const {
  auto it = checks_.find(element);
  return it != checks_.end() && it->second.ok ? &it->second : nullptr;
}

const CompiledCheck& CheckSet::compile(const MsgElement& element, const Reporter& r) {
  // find() first: a published set is read by other threads, and find() is
  // safe beside readers where inserting is not.
  if (auto it = checks_.find(&element); it != checks_.end()) {
    if (r.at('4')) {
      r.trace("<-- %s, element already compiled, stream offset %d", element.name,
              it->second.offset);
    }
    return it->second;
  }
  CompiledCheck& out = checks_[&element];
  std::string_view text = element.check ? element.check : "";
  const char* typeName = msgTypeName(element.type);
  std::size_t i = 0;
  while (i < text.size()) {
    const FunctionInfo* info = nullptr;
    for (const auto& f : kFunctions) {
      if (startsWithNoCase(text, i, f.name)) {
        info = &f;
        break;
      }
    }
    if (!info) {
      ++i;
      continue;
    }
    const std::size_t nameAt = i;
    std::size_t open = nameAt + std::strlen(info->name);
    skipBlanks(text, open);
    if (open >= text.size() || text[open] != '(') {
      r.error(2000209, "Unable to find '(' character.");
      i = nameAt + std::strlen(info->name);
      continue;
    }
    std::size_t close = text.find(')', open);
    if (close == std::string_view::npos) {
      r.error(2000209, "Unable to find ')' character.");
      break;
    }
    i = close + 1;
    std::string_view args = text.substr(open + 1, close - open - 1);
    if (args.find(';') != std::string_view::npos) {
      r.error(2000209, "Invalid argument syntax '%.*s'.", static_cast<int>(args.size()),
              args.data());
      continue;
    }
    if (!isIntegerType(element.type) && !(isTextType(element.type) && info->forTexts)) {
      r.error(2000211, "%s|%s|", info->name, typeName);
      continue;
    }
    CheckFunction fn{static_cast<CheckFunctionId>(info - kFunctions), {}, {}};
    std::string failure;
    if (!parseArguments(args, element.type, element.size, fn, failure)) {
      r.error(2000209, "%s", failure.c_str());
      continue;
    }
    int found = static_cast<int>(fn.numbers.size() + fn.texts.size());
    if (info->args >= 0 && found != info->args) {
      r.error(2000210, "%.*s|%d|%d|", static_cast<int>(text.size() - nameAt), text.data() + nameAt,
              info->args, found);
      continue;
    }
    if (r.at('3')) {
      r.trace("Function '%s' compiled for '%s', argumens '%d' found.", info->name, element.name,
              found);
    }
    out.functions.push_back(std::move(fn));
  }
  if (out.functions.empty()) {
    out.errorNumber = 2000209;
    out.errorInsert = format(1023, "%.*s|", static_cast<int>(text.size()), text.data());
    return out;
  }
  out.ok = true;
  out.offset = streamSize_;
  int32_t length = 12;  // "%FCK", function count, record length
  for (const auto& fn : out.functions) length += entrySize(fn);
  streamSize_ += length;
  if (r.at('3')) r.trace("String compiled and stored on offset: %d", out.offset);
  return out;
}

int compileCheckStream(const MsgConvContext* ctx, CheckSet& set, const MsgElement& element,
                       MsgConvError* out) {
  if (!element.check) return kMsgConvDone;
  const CompiledCheck& c = set.compile(element, Reporter(ctx));
  if (c.ok) return kMsgConvDone;
  if (out) {
    out->number = c.errorNumber;
    out->insert = c.errorInsert;
  }
  return kMsgConvFailed;
}

int compileTable(const MsgTable& table, const MsgConvContext* ctx, CheckSet& set) {
  Reporter r(ctx);
  int compiled = 0, withCheck = 0;
  for (std::size_t row = 0; row < table.count; ++row) {
    const MsgTabEntry& entry = table.rows[row];
    for (int i = 0; i < entry.definition.count; ++i) {
      const MsgElement& e = entry.definition.elements[i];
      if (!e.check) continue;
      ++withCheck;
      if (r.at('1')) r.trace("Compiling '%s' for '%s.%s'", e.check, entry.name, e.name);
      MsgConvError err;
      if (compileCheckStream(ctx, set, e, &err) == kMsgConvDone) {
        ++compiled;
        r.error(2000214, "%s|%s.%s|", e.check, entry.name, e.name);
      } else {
        r.error(err.number, "%s", err.insert.c_str());
        r.error(2000213, "%s.%s|", entry.name, e.name);
      }
    }
  }
  r.error(2000215, "%d|%d|", compiled, withCheck);
  return compiled;
}

// -------------------------------------------------------------------- runner

namespace {

// An 8-byte value in check texts: "%lX" when the high half is positive,
// else "%ld", and "0" for zero.
std::string text8(int64_t v) {
  if (v == 0) return "0";
  if ((v >> 32) > 0) return format(64, "%" PRIX64, static_cast<uint64_t>(v));
  return format(64, "%" PRId64, v);
}

bool allBlank(const uint8_t* p, std::size_t len) {
  return std::all_of(p, p + len, [](uint8_t c) { return c == ' '; });
}

// The text without trailing blanks and NULs, for comparisons with arguments.
std::string_view trimmedText(const uint8_t* p, std::size_t len) {
  while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == 0)) --len;
  return {reinterpret_cast<const char*>(p), len};
}

struct Failure {
  int32_t number = 0;
  std::string text;
};

// Returns true when `fn` passes; otherwise fills `f`.
bool evalInteger(const CheckFunction& fn, int64_t v, std::size_t len, const uint8_t* bytes,
                 Failure& f) {
  const bool wide = len >= 8;
  auto show = [&](int64_t x) { return wide ? text8(x) : format(64, "%" PRId64, x); };
  switch (fn.id) {
    case kEnum:
      if (std::find(fn.numbers.begin(), fn.numbers.end(), v) != fn.numbers.end()) return true;
      f = {2000207, format(1023, "Invalid value '%s'.|", show(v).c_str())};
      return false;
    case kNotEmpty:
      if (!allBlank(bytes, len)) return true;
      f = {2000207, "String must not be empty.|"};
      return false;
    case kRange:
      if (len > 8) {
        f = {2000208, format(64, "%zu|", len)};
        return false;
      }
      if (fn.numbers.size() < 2 || (fn.numbers[0] <= v && v <= fn.numbers[1])) return true;
      f = {2000207, format(1023, "Value '%s' not in range.|", show(v).c_str())};
      return false;
    case kGt:
      if (wide) {
        f = {2000208, format(64, "%zu|", len)};
        return false;
      }
      if (v > fn.numbers[0]) return true;
      f = {2000207, format(1023, "%" PRId64 " > %" PRId64 "|", v, fn.numbers[0])};
      return false;
    case kNe:
      if (v != fn.numbers[0]) return true;
      f = {2000207, format(1023, "%s != %s|", show(v).c_str(), show(fn.numbers[0]).c_str())};
      return false;
    case kEq:
      if (v == fn.numbers[0]) return true;
      f = {2000207, format(1023, "%s == %s|", show(v).c_str(), show(fn.numbers[0]).c_str())};
      return false;
    case kLt:
      if (v <= fn.numbers[0]) return true;
      f = {1, format(1023, "%s < %s|", show(v).c_str(), show(fn.numbers[0]).c_str())};
      return false;
    case kNotBlank:
      if (!allBlank(bytes, len)) return true;
      f = {1, "Numeric cannot contain blanks.|"};
      return false;
  }
  return true;
}

bool evalText(const CheckFunction& fn, const uint8_t* p, std::size_t len, bool secret, Failure& f) {
  std::string shown = secret ? std::string("***") : printable(p, len);
  std::string_view value = trimmedText(p, len);
  switch (fn.id) {
    case kEnum:
      if (len == 1) {
        for (const auto& t : fn.texts) {
          if (static_cast<uint8_t>(t[0]) == p[0]) return true;
        }
        f = {2000207,
             format(1023, "Invalid value '%c'.|", secret || !isPrintable(p[0]) ? '?' : p[0])};
        return false;
      }
      if (std::find(fn.texts.begin(), fn.texts.end(), value) != fn.texts.end()) return true;
      f = {2000207, format(1023, "Invalid value '%s'.|", shown.c_str())};
      return false;
    case kNotEmpty:
      if (!allBlank(p, len)) return true;
      f = {2000207, "String must not be empty.|"};
      return false;
    case kRange:
      return true;  // no effect on texts
    case kNe:
      if (value != fn.texts[0]) return true;
      f = {2000207, format(1023, "'%s' != '%s'|", shown.c_str(), fn.texts[0].c_str())};
      return false;
    case kLt:
      if (value <= std::string_view(fn.texts[0])) return true;
      f = {1, format(1023, "'%s' < '%s'|", shown.c_str(), fn.texts[0].c_str())};
      return false;
    default:
      return true;  // not compiled for texts
  }
}

const char* functionName(CheckFunctionId id) { return kFunctions[id].name; }

}  // namespace

bool runChecks(const CompiledCheck& check, const MsgElement& element, const uint8_t* value,
               std::size_t length, const std::string& path, const Reporter& r) {
  const bool integer = isIntegerType(element.type);
  const bool secret = isSecretField(element.name);
  const int64_t v = integer ? readInteger(value, length) : 0;
  bool allPassed = true, lastPassed = false;
  for (const auto& fn : check.functions) {
    Failure f;
    lastPassed =
        integer ? evalInteger(fn, v, length, value, f) : evalText(fn, value, length, secret, f);
    if (!lastPassed) {
      allPassed = false;
      if (f.number != 0) r.error(f.number, "%s", f.text.c_str());
      r.error(2000212, "%s|%s|", functionName(fn.id), path.c_str());
    }
  }
  if (integer && lastPassed && allBlank(value, length)) {
    r.error(1, "Numeric cannot contain blanks.|");
    r.error(2000212, "%s|%s|", functionName(check.functions.back().id), path.c_str());
    allPassed = false;
  }
  return allPassed;
}

}  // namespace msgconv
