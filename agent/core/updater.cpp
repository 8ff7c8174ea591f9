#include "agent/core/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/quitt.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace upd {
namespace {

using jx7::agentLog;

bool updaterTracing() { return jx7::traceAt(jx7::kTraceTcpIp, '1'); }

std::string number(std::int64_t value) { return std::to_string(value); }

// The agent's directory: its working directory (nothing changes it).
tstring agentDirectory() { return sys::Path(".").toAbsolutePath().getText(); }

// The path below `base` that `path` (absolute) names, or empty when it is not below it.
std::string below(const tstring& base, const tstring& path) {
  std::string root = base.c_str();
  if (root.empty() || root.back() != '/') root += '/';
  const std::string text = path.c_str();
  if (text.size() <= root.size() || text.compare(0, root.size(), root) != 0) return {};
  return text.substr(root.size());
}

void removeTreeQuietly(const std::string& directory) {
  if (directory.empty()) return;
  try {
    sys::Path(tstring(directory.c_str())).removeTree();
  } catch (const RuntimeException&) {
    // An update's leftovers do not stop it.
  }
}

bool securedServerLink() { return jx7::fromSecuredServerLink(); }

}  // namespace

tstring binDirectory() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  const tstring configured = agent != nullptr && !agent->binPath.empty() ? agent->binPath : ".";
  return sys::fullPathName(configured);
}

std::string fileSha256(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int saved = errno;
    throw sys::IOException(platform::codeFromErrno(saved), saved, "open");
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  unsigned char buffer[65536];
  int saved = 0;
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      saved = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(md, buffer, static_cast<std::size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok) ok = EVP_DigestFinal_ex(md, digest, &length) == 1;
  EVP_MD_CTX_free(md);
  ::close(fd);
  if (!ok) throw sys::IOException(platform::codeFromErrno(saved ? saved : EIO), saved, "SHA-256");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

// --- Update ------------------------------------------------------------------

Update::~Update() {
  closeReport();
  cancelTasks();
  releaseResources();
}

void Update::cancelTasks() {
  // No event of the cache may outlive its update.
  for (const std::uint32_t task : taskIds) {
    if (jx7::StorageTask* pending = jx7::Storages::findTask(task)) {
      pending->cancel(id);
      continue;
    }
    // A download that waits for its file to be unlocked.
    if (jx7::StorageResource* resource = jx7::Storages::findResource(task)) {
      if (resource->waitingTask != nullptr) resource->waitingTask->cancel(id);
    }
  }
  taskIds.clear();
}

void Update::closeReport() {
  if (reportFd >= 0) ::close(reportFd);
  reportFd = -1;
}

void Update::releaseResources() {
  // Each delivered file holds one lock; the records go with it.
  std::vector<jx7::StorageResource*> held;
  held.swap(resources);
  for (jx7::StorageResource* resource : held) {
    if (std::find(jx7::Storages::resources.begin(), jx7::Storages::resources.end(), resource) !=
        jx7::Storages::resources.end()) {
      resource->close();
    }
  }
}

void Update::report(std::uint32_t messageNumber, const std::string& inserts) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (reportFd >= 0) {
    char line[2048];
    const std::int64_t millis = jx7::wallMillis1601();
    const std::time_t seconds =
        static_cast<std::time_t>(millis / 1000 - 11644473600LL);  // 1601 to 1970
    std::tm local{};
    ::localtime_r(&seconds, &local);
    int n = std::snprintf(line, sizeof line, "%04d%02d%02d/%02d%02d%02d.%03d - ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, static_cast<int>(millis % 1000));
    jx7::MessageFile::Message message;
    message.number = messageNumber;
    if (agent != nullptr) message = agent->messages.find(messageNumber);
    n += static_cast<int>(message.format({sizeof line - 2 - static_cast<std::size_t>(n), line + n},
                                         inserts.c_str(), -1));
    line[n++] = '\r';
    line[n++] = '\n';
    const char* p = line;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const ssize_t written = ::write(reportFd, p, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        agentLog().trace("Unable to write into report for Task '%d', reason '%s'.", id,
                         platform::describeErrno(errno).c_str());
        break;
      }
      p += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  agentLog().log(messageNumber, inserts.c_str());
}

bool Update::startUpdate(const jx7::MessageContext& context,
                         std::span<const std::uint8_t> request) {
  jx7::FunctionTrace trace("upd::Update::startUpdate");
  const msg::View message = msg::View::message(request, msg::EX_UPGRD::kRow);
  id = static_cast<std::int32_t>(message.getInt(msg::EX_UPGRD::ah_idnr));
  const tstring bin = binDirectory();
  cacheDirectory = std::string(bin.c_str()) + "/upgrdcache/" + number(id);
  std::memcpy(header, request.data(), jx7::kMessageHeaderSize);
  std::memcpy(requesterModule, context.sender.module, jx7::kModuleNameSize);
  requesterConversation = context.sender.conversation;

  // The report lies below the agent's directory, reached without links.
  std::string reportPath(message.text(msg::EX_UPGRD::cau_report));
  reportPath.erase(0, reportPath.find_first_not_of(' '));
  try {
    const tstring home = agentDirectory();
    std::string inside;
    if (!reportPath.empty()) {
      tstring text(reportPath.c_str());
      inside = below(home, sys::fullPathName(sys::toSlashes(text)));
    }
    if (inside.empty()) {
      throw sys::IOException::withText("the report must lie in the agent's directory");
    }
    reportFd = jx7::createConfinedFile(home, inside, 0644);
  } catch (const sys::IOException& e) {
    sendError(jx7::JXException(2000277, tstring((number(id) + "|" + e.what() + "|").c_str())));
    terminate(false);
    return false;
  }
  report(2000268, number(id) + "|");

  const std::uint16_t client = static_cast<std::uint16_t>(request[10] | (request[11] << 8));
  std::size_t entries = 0;
  try {
    const std::int64_t declared = message.getInt(msg::EX_UPGRD::bintab_entries);
    for (const msg::View entry : message.records(msg::EX_UPGRD::bintab, msg::Layout::kDeclared)) {
      if (static_cast<std::int64_t>(entries) >= declared) break;
      ++entries;
      jx7::BinTab record = jx7::BinTab::from(entry);
      record.cacheType = 'T';
      jx7::StorageResource* resource =
          jx7::Storages::openResource(client, id, tstring(cacheDirectory.c_str()), record);
      resources.push_back(resource);
      auto* event = new UpdateTaskEvent(*this);
      event->key = id;
      taskIds.push_back(jx7::Storages::startNewTask(event, resource));
      report(2000271, number(id) + "|" + resource->getName() + "|" + resource->path.c_str() + "|");
    }
    if (entries == 0 || static_cast<std::int64_t>(entries) != declared) {
      // An update must name its files, each whole inside the message.
      throw jx7::JXException(2000283, tstring((number(id) + "|").c_str()));
    }
  } catch (const jx7::JXException& e) {
    sendError(e);
    terminate(false);
    return false;
  }
  return true;
}

void Update::setTaskCompleted() {
  ++completed;
  if (failed || completed != resources.size()) return;
  report(2000279, number(id) + "|");
  if (areModulesIdle()) deployFiles();
}

bool Update::areModulesIdle() {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  const bool pending = agent != nullptr && agent->updatePending.load();
  bool idle = true;
  for (std::size_t i = 0; i < jx7::Modules::count(); ++i) {
    jx7::Module* module = jx7::Modules::at(i);
    if (!module->isBusy()) continue;
    if (pending) return false;
    if (idle) {
      report(2000286, number(id) + "|");
      if (agent != nullptr) agent->updatePending = true;
    }
    idle = false;
    std::unique_ptr<jx7::Module::TaskIterator> tasks(module->newTaskIterator());
    while (tasks && tasks->hasNext()) report(2000287, number(tasks->next()) + "|");
  }
  return idle;
}

void Update::deployFiles() {
  jx7::FunctionTrace trace("upd::Update::deployFiles");
  const std::string bin = binDirectory().c_str();
  std::vector<std::pair<std::string, std::string>> rollBack;
  std::string target;
  try {
    for (jx7::StorageResource* resource : resources) {
      const std::string& name = resource->fileName;
      const std::size_t slash = name.rfind('/');
      target = bin + "/" + (slash == std::string::npos ? name : name.substr(slash + 1));
      const sys::Path source(resource->path);
      const sys::Path to(tstring(target.c_str()));
      struct stat old;
      if (::lstat(target.c_str(), &old) == 0) {
        if (S_ISREG(old.st_mode)) {
          // The new file takes the place, owner and mode of the old one.
          int code = platform::changeOwner(source.c_str(), old.st_uid, old.st_gid,
                                           platform::Links::kNoFollow);
          if (code == 0) {
            code = platform::changeMode(source.c_str(), old.st_mode & 07777,
                                        platform::Links::kNoFollow);
          }
          if (code != 0) throw sys::IOException(code, errno, "chmod");
        }
        const std::string backup = target + ".old." + number(id);
        const sys::Path saved(tstring(backup.c_str()));
        try {
          saved.remove();
        } catch (const sys::IOException&) {
          // What stays in the way fails the rename below.
        }
        to.move(saved, sys::Path::kReplaceExisting);
        rollBack.emplace_back(target, backup);
      } else {
        // Added by this update: the roll-back removes it.
        rollBack.emplace_back(target, std::string());
      }
      source.move(to, sys::Path::kReplaceExisting);
      report(2000274, target + "|");
      try {
        agentLog().trace("File '%s' deployed, SHA-256 %s.", target.c_str(),
                         fileSha256(target.c_str()).c_str());
      } catch (const sys::IOException& e) {
        agentLog().trace("File '%s' deployed, SHA-256 unavailable: %s", target.c_str(), e.what());
      }
    }
  } catch (const sys::IOException& e) {
    sendError(jx7::JXException(2000273, tstring((target + "|" + e.what() + "|").c_str())));
    for (const auto& [first, second] : rollBack) {
      report(2000276, first + "|");
      try {
        const sys::Path path(tstring(first.c_str()));
        if (path.exists()) path.remove();
        if (!second.empty())
          sys::Path(tstring(second.c_str())).move(path, sys::Path::kReplaceExisting);
      } catch (const sys::IOException& failure) {
        report(2000275, first + "|" + failure.what() + "|");
      }
    }
    if (jx7::AgentContext* agent = jx7::AgentContext::instance()) agent->updatePending = false;
  }
  deployed = true;
  removeTreeQuietly(cacheDirectory);
  releaseResources();
  if (failed) {
    report(2000269, number(id) + "|");
    closeReport();
    return;
  }
  restartAgent();
}

void Update::restartAgent() {
  report(2000270, number(id) + "|");
  closeReport();
  if (jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    agent->shutdown(kExitRestartAfterUpdate);
  }
}

void Update::sendError(const jx7::JXException& error) {
  const std::string inserts = error.text().c_str();
  if (deployed) {
    agentLog().log(static_cast<std::uint32_t>(error.code()), inserts.c_str());
    return;
  }
  report(static_cast<std::uint32_t>(error.code()), inserts);
  failed = true;
  std::uint8_t quitt[kQuittSize];
  const std::size_t length =
      fillQuittReply(quitt, sizeof quitt, false, error.code(), inserts.c_str(), {}, header);
  auto* packet = new jx7::LogicalPacket;
  packet->setByteContent(quitt, length, false);
  packet->setServerName("*SERVER");
  char module[jx7::kModuleNameSize + 1] = {};
  std::memcpy(module, requesterModule, jx7::kModuleNameSize);
  packet->setRoutineName(module);
  packet->conversationAddr = static_cast<std::uint32_t>(requesterConversation);
  if (jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    agent->enqueuePacket(packet);
  } else {
    delete packet;
  }
}

void Update::terminate(bool cancel) {
  if (terminated) return;
  cancelTasks();
  removeTreeQuietly(cacheDirectory);
  releaseResources();
  if (cancel) {
    report(2000346, number(id) + "|");
    terminated = true;
  } else {
    report(failed ? 2000269 : 2000270, number(id) + "|");
  }
  closeReport();
}

// --- UpdateTaskEvent ---------------------------------------------------------

bool UpdateTaskEvent::onData(const msg::View& data) {
  if (update_.failed) return true;
  const auto at =
      std::find_if(update_.resources.begin(), update_.resources.end(),
                   [this](const jx7::StorageResource* r) { return r->id == resourceId; });
  if (at == update_.resources.end()) return false;
  const jx7::StorageResource* resource = *at;
  const std::span<const std::uint8_t> content = data.bytes(msg::BIN_DATA::content);
  if (updaterTracing()) {
    jx7::tracePrintf("Completing task '%u'.", resourceId);
    jx7::tracePrintf("Create new file '%s', content %d bytes", resource->path.c_str(),
                     static_cast<int>(data.getInt(msg::BIN_DATA::content_len)));
  }
  try {
    if (static_cast<std::int64_t>(content.size()) != data.getInt(msg::BIN_DATA::content_len)) {
      throw sys::IOException::withText("the content does not lie inside the message");
    }
    // Reached from the bin directory down, so no link on the way is followed.
    const tstring bin = binDirectory();
    const std::string inside = below(bin, tstring(update_.cacheDirectory.c_str()));
    if (inside.empty()) throw sys::IOException::withText("the cache is not in the bin directory");
    // Program files are executable; text files are not.
    jx7::writeConfinedFile(bin, inside + "/" + resource->fileName, content,
                           resource->textFile ? 0644 : 0755);
  } catch (const sys::IOException& e) {
    if (updaterTracing())
      jx7::tracePrintf("Unexpected error occurred at onData() event: '%s'.", e.what());
    throw;
  }
  update_.report(2000239, resource->getName() + "|" + std::string(resource->path.c_str()) + "|");
  return true;
}

void UpdateTaskEvent::onFinish() { update_.setTaskCompleted(); }

void UpdateTaskEvent::onError(const jx7::JXException& error) { update_.sendError(error); }

// --- Updater -----------------------------------------------------------------

Updater::Updater(std::function<bool()> securedLink)
    : Module("UPGRD", "Update"),
      securedLink_(securedLink ? std::move(securedLink) : securedServerLink) {}

Updater::~Updater() {
  for (Update* update : updates_) delete update;
}

bool Updater::open() {
  setTimerInterval(2000);
  return true;
}

int Updater::process(jx7::MessageContext& context, jx7::MessageBuffer input,
                     jx7::MessageBuffer output) {
  jx7::FunctionTrace trace("upd::Updater::process");
  if (input.data == nullptr || input.length < static_cast<std::int32_t>(jx7::kMessageHeaderSize)) {
    return unknownMessage(context, input, output);
  }
  const std::string name(reinterpret_cast<const char*>(input.data), jx7::kModuleNameSize);
  const bool known = name == "EX_UPGRD" || name == "EX_UPCAN" || name == "EX_CLEAN";
  if (!known) return unknownMessage(context, input, output);
  if (!securedLink_()) {
    // Downloaded code must not run unchecked: only the secured server may ask.
    agentLog().log(2000284, (name + "|").c_str());
    return 0;
  }
  if (name == "EX_UPGRD") return processUpgrade(context, input);
  if (name == "EX_UPCAN") return processCancel(context, input, output);
  return processClean(input);
}

int Updater::processUpgrade(jx7::MessageContext& context, jx7::MessageBuffer input) {
  const msg::View message =
      msg::View::message({input.data, static_cast<std::size_t>(input.length)}, msg::EX_UPGRD::kRow);
  const std::int64_t newId = message.getInt(msg::EX_UPGRD::ah_idnr);
  for (Update* update : updates_) {
    if (update->deployed || update->failed || update->terminated) continue;
    update->report(2000282, number(update->id) + "|" + number(newId) + "|");
    update->terminate(false);
    update->terminated = true;
  }
  auto* update = new Update;
  updates_.push_back(update);
  if (!update->startUpdate(context, {input.data, static_cast<std::size_t>(input.length)})) {
    updates_.erase(std::find(updates_.begin(), updates_.end(), update));
    delete update;
  }
  return 0;
}

int Updater::processCancel(jx7::MessageContext& context, jx7::MessageBuffer input,
                           jx7::MessageBuffer output) {
  const msg::View message =
      msg::View::message({input.data, static_cast<std::size_t>(input.length)}, msg::EX_UPCAN::kRow);
  const auto id = static_cast<std::int32_t>(message.getInt(msg::EX_UPCAN::ah_idnr));
  const auto at =
      std::find_if(updates_.begin(), updates_.end(), [id](const Update* u) { return u->id == id; });
  if (at == updates_.end()) return 0;
  (*at)->terminate(true);
  if (jx7::AgentContext* agent = jx7::AgentContext::instance()) agent->updatePending = false;
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  const std::string content = number(id) + ";" + (agent != nullptr ? agent->agentName.c_str() : "");
  const std::size_t room =
      output.data != nullptr && output.length > 0 ? static_cast<std::size_t>(output.length) : 0;
  if (room < kQuittSize + content.size()) return 0;
  const std::size_t length =
      fillQuittReply(output.data, room, true, 0, nullptr,
                     {static_cast<std::uint32_t>(content.size()), content.data()}, input.data);
  jx7::exReplyToSender(context);
  return static_cast<int>(length);
}

int Updater::processClean(jx7::MessageBuffer input) {
  const msg::View message =
      msg::View::message({input.data, static_cast<std::size_t>(input.length)}, msg::EX_CLEAN::kRow);
  const std::int64_t id = message.getInt(msg::EX_CLEAN::ah_idnr);
  const std::string pattern = "*.old." + number(id);
  const tstring bin = binDirectory();
  try {
    sys::DirectoryStream entries{sys::Path(bin)};
    while (entries.next()) {
      const sys::Path& entry = entries.current();
      const tstring& text = entry.getText();
      // Case counts, and the whole path must match.
      if (!sys::matchesMask(text.c_str(), text.length(), pattern.c_str(), pattern.size(), false)) {
        continue;
      }
      agentLog().log(2000280, (std::string(text.c_str()) + "|" + number(id) + "|").c_str());
      if (entry.exists()) entry.remove();
    }
  } catch (const sys::IOException& e) {
    agentLog().log(2000281, (std::string(bin.c_str()) + "|0|" + e.what() + "|").c_str());
  }
  return 0;
}

void Updater::onDisconnect() {
  for (Update* update : updates_) {
    if (!update->failed) {
      update->sendError(jx7::JXException(2000278, tstring((number(update->id) + "|").c_str())));
    }
  }
}

void Updater::onTimer(std::int64_t now) {
  (void)now;
  for (std::size_t i = 0; i < updates_.size();) {
    Update* update = updates_[i];
    if (update->failed || update->terminated) {
      if (!update->deployed) update->terminate(false);
      updates_.erase(updates_.begin() + static_cast<std::ptrdiff_t>(i));
      delete update;
      continue;
    }
    jx7::AgentContext* agent = jx7::AgentContext::instance();
    // Only an update whose own downloads are all there is deployed.
    if (agent != nullptr && agent->updatePending.load() && update->downloadsComplete() &&
        !update->deployed && update->areModulesIdle()) {
      update->deployFiles();
    }
    ++i;
  }
  if (updates_.empty()) {
    if (jx7::AgentContext* agent = jx7::AgentContext::instance()) agent->updatePending = false;
  }
}

jx7::Module* newUpdater() { return new Updater(); }

}  // namespace upd
