#include "agent/filetransfer/session_context.h"

#include <memory>
#include <string>

#include "agent/base/crash_log.h"
#include "agent/base/file.h"
#include "agent/base/line_reader.h"
#include "agent/base/trace.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"

namespace ft {
namespace {

bool sessionContextTracing(char level) { return jx7::traceAt(jx7::kTraceFileTransfer, level); }

std::string hexOf(const std::uint8_t* digest) {
  const tstring text = sys::MD5Digest::toHexString(digest);
  return std::string(text.c_str(), text.length());
}

// Entry and exit lines at a trace level of the operation's own choosing.
class Traced {
 public:
  Traced(const char* name, char level) : name_(name), on_(sessionContextTracing(level)) {
    traceFunctionEntry(name);
  }
  bool on() const { return on_; }
  const char* name() const { return name_; }

 private:
  const char* name_;
  bool on_;
};

}  // namespace

DigestSettings DigestSettings::fromAgent() {
  DigestSettings settings;
  if (const jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    settings.useMd5 = agent->environmentText("ft_use_md5") == "Y";
    settings.restartTimerSeconds = agent->environmentInt("ft_rst_timer");
  }
  return settings;
}

std::string restartPointText(const RestartPoint& point) {
  return "Restart point [" + std::to_string(point.position) + ", " + hexOf(point.digest.data()) +
         "]";
}

SessionContext::SessionContext(TransferSession* owner, bool continues, const DigestSettings& given)
    : canContinue(continues), session(owner), settings(given), file(sys::fileDescriptor(-1)) {}

void SessionContext::updateDigest(const void* data, std::size_t length) {
  traceFunctionEntry("ft::SessionContext::updateDigest");
  const bool on = sessionContextTracing('4');
  if (on) {
    jx7::agentTrace().trace(" --> %s( %p, %d )", "ft::SessionContext::updateDigest", data,
                            static_cast<int>(length));
  }
  if (settings.useMd5 && fileSize > kDigestThreshold) digest.update(data, length);
  position += static_cast<std::int64_t>(length);
  if (on) jx7::agentTrace().trace(" <-- %s", "ft::SessionContext::updateDigest");
}

void SessionContext::resetDigest() {
  const Traced t("ft::SessionContext::resetDigest", '1');
  if (t.on()) jx7::agentTrace().trace(" --> %s()", t.name());
  digest.reset();
  position = 0;
  if (t.on()) jx7::agentTrace().trace(" <-- %s", t.name());
}

RestartPoint SessionContext::getRestartPoint() const {
  const Traced t("ft::SessionContext::getRestartPoint", '1');
  if (t.on()) jx7::agentTrace().trace(" --> %s()", t.name());
  RestartPoint point{position, {}};
  const sys::MD5Digest::Value value = digest.current();
  std::copy(value.begin(), value.end(), point.digest.begin());
  if (t.on()) {
    jx7::agentTrace().trace("Current %s", restartPointText(point).c_str());
    jx7::agentTrace().trace(" <-- %s", t.name());
  }
  return point;
}

bool SessionContext::checkDigestTimer(std::int64_t now) {
  traceFunctionEntry("ft::SessionContext::checkDigestTimer");
  if (!clockStarted_) {
    clockStarted_ = true;
    lastSampleTime = now;
    return false;
  }
  if (now - lastSampleTime < settings.restartTimerSeconds * 1000) return false;
  lastSampleTime = now;
  sampleDue = true;
  if (sessionContextTracing('1')) {
    jx7::agentTrace().trace(" %s =true", "ft::SessionContext::checkDigestTimer");
  }
  return true;
}

bool SessionContext::checkDigestTimer() { return checkDigestTimer(jx7::monotonicMillis()); }

bool SessionContext::compareDigest(std::int64_t at, const RestartPoint& point) const {
  traceFunctionEntry("ft::SessionContext::compareDigest");
  const sys::MD5Digest::Value value = digest.current();
  const bool equal = std::equal(value.begin(), value.end(), point.digest.begin());
  if (sessionContextTracing('1')) {
    jx7::agentTrace().trace("Compare MD5 File %lld:%s %s Target %lld:%s",
                            static_cast<long long>(at), hexOf(value.data()).c_str(),
                            equal ? "==" : "!=", static_cast<long long>(point.position),
                            hexOf(point.digest.data()).c_str());
  }
  return equal;
}

bool SessionContext::checkConsistency(sys::descriptor& f, const RestartPoint* point) {
  const Traced t("ft::SessionContext::checkConsistency", '1');
  if (t.on()) {
    jx7::agentTrace().trace(" --> %s( %lld, %s )", t.name(), static_cast<long long>(f.handle),
                            point != nullptr ? restartPointText(*point).c_str() : "NULL");
  }
  resetDigest();
  if (point == nullptr) {
    if (t.on()) jx7::agentTrace().trace(" <-- %s = false ", t.name());
    return false;
  }
  bool ok = point->position >= 0;
  if (ok && point->position > 0) {
    const auto piece = std::make_unique<unsigned char[]>(kConsistencyPiece);
    while (position < point->position) {
      const std::int64_t left = point->position - position;
      const std::size_t want = left < static_cast<std::int64_t>(kConsistencyPiece)
                                   ? static_cast<std::size_t>(left)
                                   : kConsistencyPiece;
      const std::int64_t n = io_read(f, piece.get(), want);
      if (n <= 0) break;  // the file ends before the point: it cannot match
      digest.update(piece.get(), static_cast<std::size_t>(n));
      position += n;
    }
    ok = position == point->position;
  }
  ok = ok && compareDigest(position, *point);
  if (ok) {
    f.seek(position, sys::FILE_BEGIN);
  } else {
    resetDigest();
  }
  if (t.on()) jx7::agentTrace().trace(" <-- %s = %s", t.name(), ok ? "true" : "false");
  return ok;
}

bool SessionContext::checkConsistency(Reader& reader, const RestartPoint* point) {
  const Traced t("ft::SessionContext::checkConsistency", '1');
  resetDigest();
  if (point == nullptr) {
    if (t.on()) jx7::agentTrace().trace(" <-- %s = false ", t.name());
    return false;
  }
  bool ok = point->position >= 0;
  while (ok && position < point->position) {
    const LineSegment segment = reader.nextLine(nullptr);
    if (segment.reader == nullptr) break;  // the file ends before the point
    const std::int64_t left = point->position - position;
    const std::int64_t take = segment.length < left ? segment.length : left;
    if (take > 0) digest.update(segment.data, static_cast<std::size_t>(take));
    position += take;
  }
  ok = ok && position == point->position && compareDigest(position, *point);
  if (!ok) resetDigest();
  if (t.on()) jx7::agentTrace().trace(" <-- %s = %s", t.name(), ok ? "true" : "false");
  return ok;
}

}  // namespace ft
