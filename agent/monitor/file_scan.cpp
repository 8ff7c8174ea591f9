#include "agent/monitor/file_scan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/monitor/request_user.h"
#include "agent/monitor/text_search.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace fe {
namespace {

std::string_view scanTrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The answer being built.
struct Answer {
  std::int32_t retcode = 0;
  std::int32_t number = 0;
  std::string insert;

  void fail(std::int32_t n, std::string text) {
    retcode = 2;
    number = n;
    insert = std::move(text);
  }
};

std::string idInsert(std::int32_t id) { return std::to_string(id) + "|"; }

// A criterion or the evaluation failed: the answer and its log lines.
void criterionFailed(Answer& answer, std::int32_t id, std::int32_t number,
                     const std::string& insert) {
  jx7::agentLog().log(static_cast<std::uint32_t>(number), insert.c_str());
  jx7::agentLog().log(2001062, idInsert(id).c_str());
  answer.fail(number, insert);
}

}  // namespace

std::vector<std::uint8_t> execFscan(const std::uint8_t* request, std::size_t length,
                                    const FscanSettings& settings) {
  jx7::FunctionTrace trace("fe::FileEventModule::execFscan", jx7::kTraceEvent);
  const msg::View view =
      msg::View::message(std::span<const std::uint8_t>(request, length), msg::FSCAN::kRow);
  const auto id = static_cast<std::int32_t>(view.getInt(msg::FSCAN::ah_idnr));
  Answer answer;
  out::FileStringFinder finder(id);
  const std::string login(scanTrimBlanks(view.text(msg::FSCAN::logininfo)));
  jx7::agentLog().log(2001060, idInsert(id).c_str());

  std::unique_ptr<jx7::OtherUser> user;
  bool ready = true;
  try {
    if (runsAsRequestUser(login, settings.anonymousAllowed)) {
      const std::span<const std::uint8_t> cipher = view.bytes(msg::FSCAN::password);
      user = logOnRequestUser(
          login, std::string(reinterpret_cast<const char*>(cipher.data()), cipher.size()), id,
          true);
      if (std::optional<jx7::UserContextError> error = user->change()) {
        const std::string insert = userErrorText(*error) + "|";
        jx7::agentLog().log(2001050, insert.c_str());
        answer.fail(2001050, insert);
        ready = false;
      }
    }
  } catch (const jx7::JXException& e) {
    // Refused by the agent context.
    jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
    answer.fail(e.code(), e.text().c_str());
    ready = false;
  }

  if (ready) {
    const std::size_t declared =
        static_cast<std::size_t>(std::max<std::int64_t>(0, view.getInt(msg::FSCAN::cont_entries)));
    const msg::Records records = view.records(msg::FSCAN::cont, msg::Layout::kDeclared);
    auto record = records.begin();
    for (std::size_t i = 0; i < declared && ready; ++i) {
      try {
        if (record == records.end()) {
          throw RuntimeException(
              ("The criterion " + std::to_string(i + 1) + " lies outside the message.").c_str());
        }
        const msg::View c = *record;
        ++record;
        const std::string_view chars = scanTrimBlanks(c.text(msg::FSC_CONT::chars));
        const std::string_view name = scanTrimBlanks(c.text(msg::FSC_CONT::filename));
        out::StringCriteria criterion(c.text(msg::FSC_CONT::type) != "C");
        criterion.setString(tstring(chars.data(), chars.size()));
        finder.addElement(criterion, tstring(name.data(), name.size()));
      } catch (const jx7::JXException& e) {
        criterionFailed(answer, id, e.code(), e.text().c_str());
        ready = false;
      } catch (const RuntimeException& e) {
        criterionFailed(answer, id, 2001050, std::string(e.what()) + "|");
        ready = false;
      }
    }
  }

  if (ready) {
    const std::string_view condition = view.text(msg::FSCAN::condition);
    const out::Combination mode = condition == "A" ? out::Combination::kAnd : out::Combination::kOr;
    try {
      answer.retcode = finder.evaluate(mode, settings.stop) ? 1 : 0;
      jx7::agentLog().log(2001061, idInsert(id).c_str());
    } catch (const jx7::JXException& e) {
      criterionFailed(answer, id, e.code(), e.text().c_str());
    } catch (const RuntimeException& e) {
      criterionFailed(answer, id, 2001050, std::string(e.what()) + "|");
    }
  }
  user.reset();  // back to the agent's own identity

  msg::Builder b(msg::FSCANQU::kRow);
  b.setInt(msg::FSCANQU::ah_idnr, id);
  b.setInt(msg::FSCANQU::retcode, answer.retcode);
  b.setInt(msg::FSCANQU::msgnr, answer.number);
  b.setText(msg::FSCANQU::msg_insert, std::string_view(answer.insert).substr(0, 256));
  std::vector<std::uint8_t> reply = b.take();
  reply.resize(kFscanquSize, ' ');
  std::memcpy(reply.data(), "FSCANQU 01", 10);
  std::memcpy(reply.data() + 10, request + 10, 6);
  return reply;
}

}  // namespace fe
