#include "agent/monitor/console_event_module.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "agent/base/agent_settings.h"
#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/base/logger.h"
#include "agent/base/path_walk.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/settings.h"
#include "agent/monitor/ev_area.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jx7 {
namespace {

// The module that the thread-signal routines serve (one per process).
ConsoleEventModule* g_module = nullptr;

ConsoleEventModule::Seams& seams() {
  static ConsoleEventModule::Seams s;
  return s;
}

constexpr std::size_t kConsoleQuittSize = 304;
// Messages on the send queue above which the watcher is held back.
constexpr std::size_t kQueueHigh = 256;
constexpr char kModuleName[] = "EVJXON";

void logNumber(std::uint32_t number, const std::string& inserts) {
  agentLog().log(number, inserts.c_str());
}

bool tracing() { return traceAt(kTraceEvent, '1'); }

std::string consoleTrimmed(const char* field, std::size_t size) {
  std::size_t n = ::strnlen(field, size);
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

bool consoleNamed(MessageBuffer message, const char* name) {
  return message.data != nullptr && message.length >= 8 && std::memcmp(message.data, name, 8) == 0;
}

// A log file is reached by the one path walk: a link on its way or at its
// name is followed only by the walk's rule (a user's link only to his own
// file). The reader first reads the very file the walk checked (a regular
// file opened through the walk, which refuses a user's second name of
// someone else's file) and watches the directory the walk reached.
std::unique_ptr<platform::EventLogReader> openWalked(const platform::LogSource& source,
                                                     int* error) {
  if (source.kind != platform::LogSource::Kind::kFile) {
    return platform::EventLogReader::open(source, error);
  }
  platform::LogSource walked = source;
  sys::WalkedEntry entry;
  std::optional<sys::FdGuard> opened;
  try {
    entry = sys::openNamedEntry(source.path, sys::LinkRule::kProtected);
    // Anything else the reader refuses by its type.
    if (S_ISREG(entry.attributes().st_mode)) opened.emplace(entry.reopen(O_RDONLY | O_NONBLOCK));
  } catch (const sys::IOException& e) {
    *error = e.code();
    return nullptr;
  }
  if (!entry.exists()) {
    *error = platform::ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  walked.path = entry.name;
  walked.directory = entry.directory.descriptor();
  walked.file = opened ? opened->get() : entry.descriptor();
  return platform::EventLogReader::open(walked, error);
}

// "name|code|text|" of a source that did not open.
std::string openFailure(int index, int code, const char* text) {
  return std::string(ev::kLogNames[index].sourceName) + "|" + std::to_string(code) + "|" + text +
         "|";
}

}  // namespace

void ConsoleEventModule::setSeams(Seams s) { seams() = std::move(s); }

ConsoleEventModule::ConsoleEventModule() : Module(kModuleName, "Console Event") {
  std::memset(serverModule_, ' ', kModuleNameSize);
  serverModule_[kModuleNameSize] = '\0';
}

ConsoleEventModule::~ConsoleEventModule() { close(0); }

Module* newConsoleEventModule() { return new ConsoleEventModule(); }

bool ConsoleEventModule::open() {
  FunctionTrace scope("ConsoleEventModule::open", kTraceEvent);
  const Seams& s = seams();
  channel_ = std::make_shared<ev::Channel>();
  channel_->opener = s.opener ? s.opener : ev::Opener(&openWalked);
  frame_ = mainWindow();
  if (s.poster) {
    channel_->poster = s.poster;
  } else {
    CrsFrame* frame = frame_;
    channel_->poster = [frame](ThreadSignalRecord* record) {
      return frame != nullptr &&
             frame->post(frame->wmThreadSignal, 1, reinterpret_cast<std::intptr_t>(record));
    };
  }
  channel_->recordRoutine = &EV_Admin;
  channel_->noteRoutine = &EV_Note;
  channel_->timeoutMs = s.timeoutMs;
  channel_->settleMs = s.settleMs;
  pendingBudget_ = s.pendingBudget;
  channel_->localHost = ev::localHostName();
  if (const AgentContext* agent = AgentContext::instance()) {
    pendingCap_ =
        static_cast<std::size_t>(jx7::numberSetting(agent->ini, jx7::Setting::kMaxPending));
  }
  g_module = this;
  if (frame_ != nullptr) frame_->adminRoutine = &EV_Admin;
  opened_ = true;
  return true;
}

int ConsoleEventModule::process(MessageContext& context, MessageBuffer input,
                                MessageBuffer output) {
  if (consoleNamed(input, "EVENTQU ")) return execEventqu(context);
  if (consoleNamed(input, "EV_WOPEN")) return execEV_Wopen(context, input);
  if (consoleNamed(input, "EV_WCLOS")) return execEV_Wclose(context, input);
  return unknownMessage(context, input, output);
}

int ConsoleEventModule::logOf(MessageBuffer input) {
  const std::span<const std::uint8_t> bytes(input.data, static_cast<std::size_t>(input.length));
  const msg::View view = msg::View::message(bytes, msg::EV_WOPEN::kRow);
  // EV_WCLOS has the same layout.
  return ev::logIndexOf(view.record(msg::EV_WOPEN::wopen).text(msg::EV_WOPEN1::styp));
}

ConsoleEventModule::Waiter ConsoleEventModule::waiterOf(MessageContext& context,
                                                        MessageBuffer input) {
  Waiter w;
  w.route = context;
  exReplyToSender(w.route);
  std::memset(w.header, 0, sizeof w.header);
  std::memcpy(w.header, input.data,
              std::min<std::size_t>(sizeof w.header, static_cast<std::size_t>(input.length)));
  return w;
}

int ConsoleEventModule::execEV_Wopen(MessageContext& context, MessageBuffer input) {
  if (tracing()) agentTrace().trace(" --> %s", "EV_WOPEN");
  const int index = logOf(input);
  const Waiter waiter = waiterOf(context, input);
  std::memcpy(serverModule_, waiter.route.receiver.module, kModuleNameSize);
  Log& log = logs_[index];
  if (log.open) {
    answer(waiter, true, 0, nullptr);
  } else if (log.wanted && !log.failed) {
    log.openWaiters.push_back(waiter);  // its open is under way
  } else {
    const AgentContext* agent = AgentContext::instance();
    const std::optional<platform::LogSource> source =
        agent != nullptr ? ev::configuredSourceOf(index, agent->iniPath.c_str()) : std::nullopt;
    if (!source.has_value()) {
      if (tracing()) {
        agentTrace().trace("No source for %s ([EVENTLOG] %s).", ev::kLogNames[index].sourceName,
                           ev::kLogNames[index].code);
      }
      const std::string inserts = openFailure(index, platform::ERROR_FILE_NOT_FOUND,
                                              platform::errorText(platform::ERROR_FILE_NOT_FOUND));
      logNumber(2001035, inserts);
      answer(waiter, false, 2001035, inserts.c_str());
    } else {
      if (tracing()) {
        agentTrace().trace("%s: opening %s", ev::kLogNames[index].sourceName,
                           ev::describeSource(*source).c_str());
      }
      log.source = *source;
      log.wanted = true;
      log.failed = false;
      log.token = ++tokens_;
      log.openWaiters.push_back(waiter);
      restartWatcher();
    }
  }
  if (tracing()) agentTrace().trace(" <-- %s", "EV_WOPEN");
  return 0;
}

int ConsoleEventModule::execEV_Wclose(MessageContext& context, MessageBuffer input) {
  if (tracing()) agentTrace().trace(" --> %s", "EV_WCLOS");
  const int index = logOf(input);
  const Waiter waiter = waiterOf(context, input);
  Log& log = logs_[index];
  if (!log.wanted && !log.open) {
    answer(waiter, true, 0, nullptr);
  } else if (!log.wanted) {
    log.closeWaiters.push_back(waiter);  // its close is under way
  } else {
    log.wanted = false;
    if (log.failed && !log.open) {
      answer(waiter, true, 0, nullptr);
    } else {
      log.closeWaiters.push_back(waiter);
      restartWatcher();
    }
  }
  if (tracing()) agentTrace().trace(" <-- %s", "EV_WCLOS");
  return 0;
}

int ConsoleEventModule::execEventqu(MessageContext& context) {
  const std::int32_t id = context.receiver.conversation;
  logNumber(2001034, std::to_string(id) + "|");
  for (WorkList* item = pending_; item != nullptr; item = item->next()) {
    auto* area = static_cast<EV_Area*>(item);
    if (area->sequence == static_cast<std::uint32_t>(id)) {
      pendingBytes_ -= area->message.size();
      delete area;
      --pendingCount_;
      break;
    }
  }
  return 0;
}

void ConsoleEventModule::restartWatcher() {
  if (channel_ == nullptr) return;
  ev::Plan plan;
  plan.number = ++plans_;
  for (int i = 0; i < ev::kLogCount; ++i) {
    plan.wanted[i] = logs_[i].wanted;
    plan.token[i] = logs_[i].token;
    plan.sources[i] = logs_[i].source;
  }
  {
    std::lock_guard<std::mutex> guard(channel_->lock);
    channel_->latest = plan;
    // The newest watcher has not begun yet: it takes this plan instead.
    if (!channel_->taken && watcher_ != nullptr) return;
    channel_->taken = false;
  }
  auto next = std::make_unique<ev::Watcher>(channel_, std::move(watcher_));
  try {
    next->start();
  } catch (sys::IOException& e) {
    // Nothing is watched until the next change; the answers waiting for
    // this one are given now.
    {
      std::lock_guard<std::mutex> guard(channel_->lock);
      channel_->taken = true;
    }
    if (tracing()) agentTrace().trace("The event-log watcher did not start: %s", e.what());
    const int code = e.code() > 0 ? e.code() : platform::ERROR_NOT_ENOUGH_MEMORY;
    for (int i = 0; i < ev::kLogCount; ++i) {
      Log& log = logs_[i];
      if (!log.openWaiters.empty()) {
        const std::string inserts = openFailure(i, code, platform::describe(code).c_str());
        logNumber(2001035, inserts);
        answerAll(log.openWaiters, log.open, log.open ? 0 : 2001035,
                  log.open ? nullptr : inserts.c_str());
      }
      answerAll(log.closeWaiters, true, 0, nullptr);
    }
  }
  watcher_ = std::move(next);
}

void ConsoleEventModule::stopWatcher() {
  if (watcher_ != nullptr) {
    watcher_->stop();
    watcher_->join();
    if (watcher_->watched()) logNumber(2001029, std::to_string(watcher_->id()) + "|");
    watcher_.reset();
  }
  if (channel_ == nullptr) return;
  // The sources close away from the loop, as they opened.
  std::array<bool, ev::kLogCount> wasOpen{};
  for (int i = 0; i < ev::kLogCount; ++i) wasOpen[i] = channel_->readers[i] != nullptr;
  std::thread closer([this] {
    for (auto& reader : channel_->readers) reader.reset();
  });
  closer.join();
  for (int i = 0; i < ev::kLogCount; ++i) {
    if (wasOpen[i]) logNumber(2001031, ev::kLogNames[i].sourceName);
    logs_[i].open = false;
  }
}

void ConsoleEventModule::close(int reason) {
  (void)reason;
  if (!opened_) return;
  opened_ = false;
  FunctionTrace scope("ConsoleEventModule::close", kTraceEvent);
  stopWatcher();
  while (pending_ != nullptr) {
    auto* area = static_cast<EV_Area*>(pending_);
    logNumber(2001036, std::to_string(area->sequence) + "|");
    delete area;
  }
  pendingCount_ = 0;
  pendingBytes_ = 0;
  if (g_module == this) g_module = nullptr;
  if (frame_ != nullptr && frame_ == mainWindow() && frame_->adminRoutine == &EV_Admin) {
    frame_->adminRoutine = nullptr;
  }
  channel_.reset();
}

void ConsoleEventModule::onTimer(std::int64_t now) {
  (void)now;
  AgentContext* agent = AgentContext::instance();
  if (withheld_ == 0 || channel_ == nullptr) {
    setTimerInterval(kNoTimer);
    return;
  }
  if (agent != nullptr && agent->sendQueue.size() >= kQueueHigh) return;
  for (; withheld_ > 0; --withheld_) channel_->recordHandled();
  setTimerInterval(kNoTimer);
}

void ConsoleEventModule::onConnect() {
  if (pending_ != nullptr) resendPending();
}

std::vector<std::uint32_t> ConsoleEventModule::pendingSequences() const {
  std::vector<std::uint32_t> out;
  for (WorkList* item = pending_; item != nullptr; item = item->next()) {
    out.push_back(static_cast<EV_Area*>(item)->sequence);
  }
  return out;
}

int ConsoleEventModule::EV_Admin(MessageContext& context, MessageBuffer request,
                                 MessageBuffer output) {
  (void)context;
  (void)output;
  if (g_module == nullptr) return 0;
  if (consoleNamed(request, "EV_WEVNT")) return g_module->sendRecord(request);
  if (consoleNamed(request, "ADMPSERV")) return g_module->resendPending();
  return 0;
}

int ConsoleEventModule::EV_Note(MessageContext& context, MessageBuffer request,
                                MessageBuffer output) {
  (void)context;
  (void)output;
  if (g_module == nullptr || request.data == nullptr ||
      request.length != static_cast<std::int32_t>(sizeof(ev::Note))) {
    return 0;
  }
  ev::Note note;
  std::memcpy(&note, request.data, sizeof note);
  note.text[sizeof note.text - 1] = '\0';
  g_module->takeNote(note);
  return 1;
}

int ConsoleEventModule::sendRecord(MessageBuffer request) {
  AgentContext* agent = AgentContext::instance();
  if (channel_ != nullptr) {
    if (agent != nullptr && agent->sendQueue.size() >= kQueueHigh) {
      ++withheld_;
      setTimerInterval(1000);
    } else {
      channel_->recordHandled();
    }
  }
  if (request.length < static_cast<std::int32_t>(ev::kEventFixedSize)) return 0;
  std::vector<std::uint8_t> message(request.data, request.data + request.length);
  const msg::View view = msg::View::message(message, msg::EV_WEVNT::kRow);
  const int index = ev::logIndexOf(view.text(msg::EV_WEVNT::styp));
  if (tracing()) agentTrace().trace("%s Event signaled", ev::kLogNames[index].sourceName);
  ++recordCount_;
  ev::setEventCount(message, recordCount_);
  if (tracing()) {
    agentTrace().trace("Event %u", recordCount_);
    agentTrace().dump("EV_WEVNT", message.data(), static_cast<unsigned>(message.size()));
  }
  new EV_Area(&pending_, recordCount_, ev::kLogNames[index].code, message);
  ++pendingCount_;
  pendingBytes_ += message.size();
  while ((pendingCount_ > pendingCap_ || pendingBytes_ > pendingBudget_) && pending_ != nullptr) {
    auto* oldest = static_cast<EV_Area*>(pending_);
    logNumber(2001036, std::to_string(oldest->sequence) + "|");
    pendingBytes_ -= oldest->message.size();
    delete oldest;
    --pendingCount_;
  }
  queue(message, recordCount_);
  logNumber(2001033, std::to_string(recordCount_) + "(" +
                         std::to_string(ev::eventRecordNumber(message)) + ")|");
  return 1;
}

int ConsoleEventModule::resendPending() {
  if (pending_ == nullptr) return 1;
  logNumber(2001039, "");
  for (WorkList* item = pending_; item != nullptr; item = item->next()) {
    const auto* area = static_cast<const EV_Area*>(item);
    queue(area->message, area->sequence);
    logNumber(2001033,
              std::to_string(area->sequence) + "(" + std::to_string(area->recordNumber) + ")|");
  }
  return 1;
}

void ConsoleEventModule::queue(const std::vector<std::uint8_t>& message, std::uint32_t sequence) {
  AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) return;
  auto* packet = new LogicalPacket;
  packet->setByteContent(message.data(), message.size(), false);
  packet->setServerName("*SERVER");
  packet->setRoutineName(consoleTrimmed(serverModule_, kModuleNameSize).c_str());
  packet->conversationAddr = 0;
  packet->setCallBackServerName(agent->agentName.c_str());
  packet->setCallBackRoutineName(kModuleName);
  packet->callBackConversationAddr = sequence;
  agent->enqueuePacket(packet);
}

void ConsoleEventModule::answer(const Waiter& waiter, bool ok, std::int32_t number,
                                const char* text) {
  AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) return;
  std::uint8_t quitt[kConsoleQuittSize];
  const std::size_t length = exFillQuitt(quitt, sizeof quitt, waiter.header, ok, number, text);
  const MessageContext& route = waiter.route;
  auto* packet = new LogicalPacket;
  packet->setByteContent(quitt, length, false);
  packet->setServerName(consoleTrimmed(route.receiver.connection, kConnectionNameSize).c_str());
  packet->setRoutineName(consoleTrimmed(route.receiver.module, kModuleNameSize).c_str());
  packet->conversationAddr = static_cast<std::uint32_t>(route.receiver.conversation);
  agent->enqueuePacket(packet);
}

void ConsoleEventModule::answerAll(std::vector<Waiter>& waiters, bool ok, std::int32_t number,
                                   const char* text) {
  for (const Waiter& w : waiters) answer(w, ok, number, text);
  waiters.clear();
}

void ConsoleEventModule::takeNote(const ev::Note& note) {
  using ev::NoteKind;
  if (note.kind == NoteKind::kWatcherStopped || note.kind == NoteKind::kWatching) {
    logNumber(note.kind == NoteKind::kWatching ? 2001028 : 2001029,
              std::to_string(note.value) + "|");
    return;
  }
  if (note.kind == NoteKind::kPlanDone) {
    if (note.value != plans_) return;
    // Answers that no open or close gave: opens that a later close overtook.
    for (int i = 0; i < ev::kLogCount; ++i) {
      Log& log = logs_[i];
      if (!log.openWaiters.empty()) {
        const std::string inserts =
            openFailure(i, platform::ERROR_OPERATION_ABORTED,
                        platform::errorText(platform::ERROR_OPERATION_ABORTED));
        answerAll(log.openWaiters, log.open, log.open ? 0 : 2001035,
                  log.open ? nullptr : inserts.c_str());
      }
      answerAll(log.closeWaiters, true, 0, nullptr);
    }
    return;
  }
  if (note.log < 0 || note.log >= ev::kLogCount) return;
  Log& log = logs_[note.log];
  const char* name = ev::kLogNames[note.log].sourceName;
  switch (note.kind) {
    case NoteKind::kOpened:
      log.open = true;
      log.failed = false;
      log.changed = false;
      logNumber(2001030, name);
      answerAll(log.openWaiters, true, 0, nullptr);
      break;
    case NoteKind::kOpenFailed: {
      // A refused link is named by its path (nothing of what it names is read).
      const std::string inserts =
          note.code == platform::ERROR_CANT_RESOLVE_FILENAME
              ? openFailure(note.log, note.code,
                            (std::string(note.text) + " " + log.source.path).c_str())
              : openFailure(note.log, note.code, note.text);
      logNumber(2001035, inserts);
      // A later request's own attempt answers it.
      if (note.value != log.token) break;
      log.failed = true;
      answerAll(log.openWaiters, false, 2001035, inserts.c_str());
      break;
    }
    case NoteKind::kClosed:
      log.open = false;
      logNumber(2001031, name);
      answerAll(log.closeWaiters, true, 0, nullptr);
      break;
    case NoteKind::kChanged:
      if (!log.changed) logNumber(2001031, name);
      log.changed = true;
      break;
    case NoteKind::kReopened:
      log.changed = false;
      logNumber(2001030, name);
      break;
    case NoteKind::kReopenFailed:
      logNumber(2001035, openFailure(note.log, note.code, note.text));
      break;
    case NoteKind::kRefused:
      // The path alone: nothing of the refused file is read.
      logNumber(note.value == platform::kRefusedLink ? 2001240 : 2001241,
                std::string(name) + "|" + log.source.path + "|");
      break;
    case NoteKind::kReadFailed:
      logNumber(2001037,
                "ReadEventLog|" + std::to_string(note.code) + "|" + std::string(note.text) + "|");
      break;
    case NoteKind::kRecordsArrive:
      logNumber(2001032, name);
      break;
    default:
      break;
  }
}

}  // namespace jx7
