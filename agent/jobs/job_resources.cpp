// The resources of a job (EXAKTJ's BINTAB entries) in the resource cache:
// taken at the job's start, downloaded while the job waits in the prepared
// list, released and their task directories removed after the job.
#include "agent/jobs/job_resources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/clock.h"
#include "agent/base/file.h"
#include "agent/base/logger.h"
#include "agent/base/message_file.h"
#include "agent/base/path.h"
#include "agent/base/system_time.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/jobs/job_module.h"
#include "agent/jobs/job_restart.h"
#include "platform/errors.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jp {
namespace {

using jx7::agentLog;
using jx7::kTraceJcl;
using jx7::traceAt;

void traceJobs(char level, const char* format, auto... values) {
  if (traceAt(kTraceJcl, level)) jx7::agentTrace().trace(format, values...);
}

std::string trimmed(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  const std::size_t last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

// A directory's text without trailing '/' (the root stays "/").
std::string directoryText(const tstring& path) {
  std::string text(path.c_str(), path.length());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool below(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         (directory == "/" || path[directory.size()] == '/');
}

// Gives write permission back to the owner of every file and directory in
// the tree at `fd` (opened without following a link), so that the removal
// is not stopped by a read-only mark. Links are never followed.
void clearReadOnly(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const int item = ::openat(::dirfd(dir), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (item < 0) continue;
    struct stat st;
    const bool known = ::fstat(item, &st) == 0 && !S_ISLNK(st.st_mode);
    if (known && (st.st_mode & S_IWUSR) == 0) {
      // Through the descriptor: what was opened is what changes.
      char name[40];
      std::snprintf(name, sizeof name, "/proc/self/fd/%d", item);
      ::chmod(name, (st.st_mode & 07777) | S_IWUSR);
    }
    ::close(item);
    if (known && S_ISDIR(st.st_mode)) {
      // Replaced by a link meanwhile: not opened.
      const int sub =
          ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) clearReadOnly(sub);
    }
  }
  ::closedir(dir);
}

// The inserts of the resource messages: job number, resource, file.
std::string resourceInserts(const JobRecord& record, const jx7::StorageResource& resource) {
  return std::to_string(record.number) + "|" + resource.getName() + "|" + resource.path.c_str() +
         "|";
}

// The BIN_DATA's timestamp (local time) in seconds since 1970.
long long dataTime(const msg::View& data) {
  const msg::View time = data.record(msg::BIN_DATA::timestamp);
  DateTime stamp;
  std::int16_t* parts[] = {&stamp.year, &stamp.month,  &stamp.day,
                           &stamp.hour, &stamp.minute, &stamp.second};
  const msg::Field fields[] = {msg::TIMESTAMP::jjjj, msg::TIMESTAMP::mo, msg::TIMESTAMP::tt,
                               msg::TIMESTAMP::hh,   msg::TIMESTAMP::mi, msg::TIMESTAMP::ss};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    *parts[i] = static_cast<std::int16_t>(time.getInt(fields[i]));
  }
  return stamp.toTime();
}

// A task directory checked by the names' text first, then as the file
// system resolves them: a link on the way must not lead out of the cache.
// Empty and `path` the resolved directory (empty when it does not exist),
// or why it is refused.
std::string checkedTaskDirectory(const tstring& directory, const tstring& cacheRoot,
                                 const tstring& clientCache, std::string& path) {
  std::string root, client;
  path.clear();
  try {
    path = directoryText(sys::fullPathName(directory));
    if (cacheRoot.length() != 0) root = directoryText(sys::fullPathName(cacheRoot));
    if (clientCache.length() != 0) client = directoryText(sys::fullPathName(clientCache));
  } catch (sys::IOException& e) {
    path.clear();
    return e.what();
  }
  auto resolved = [](std::string& text) {
    if (char* real = ::realpath(text.c_str(), nullptr)) {
      text = real;
      std::free(real);
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    if (path == "/" || root.empty() || !below(path, root)) return "it is not inside the cache";
    if (!client.empty() && (path == client || below(client, path))) {
      return "it holds the client cache";
    }
    if (pass == 0) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        path.clear();
        return std::string();
      }
      resolved(path);
      resolved(root);
      if (!client.empty()) resolved(client);
    }
  }
  return std::string();
}

}  // namespace

ReportMessage reportMessage(std::uint32_t number, const std::string& inserts) {
  ReportMessage out;
  out.number = number;
  out.inserts = inserts;
  char line[2048];
  int n = formatSystemTime(sys::installedClock().localTime(), line, 19);
  std::memcpy(line + n, " - ", 3);
  n += 3;
  jx7::MessageFile::Message message;
  message.number = number;
  if (jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    message = agent->messages.find(number);
  }
  n += static_cast<int>(message.format({sizeof line - 2 - static_cast<std::size_t>(n), line + n},
                                       inserts.c_str(), -1));
  line[n++] = '\r';
  line[n++] = '\n';
  out.line.assign(line, static_cast<std::size_t>(n));
  return out;
}

void writeReportMessages(JobRecord& record, sys::descriptor& report) {
  std::vector<ReportMessage> messages;
  messages.swap(record.reportMessages);
  for (const ReportMessage& m : messages) {
    if (report.isClosed()) {
      agentLog().log(m.number, m.inserts.c_str());
      continue;
    }
    // Through the file's own offset, which the job's output shares and
    // goes on from.
    const int fd = static_cast<int>(report.handle);
    std::size_t done = 0;
    while (done < m.line.size()) {
      const ssize_t n = ::write(fd, m.line.data() + done, m.line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        agentLog().trace("Unable to write into JobReport for Job '%d', reason '%s'.", record.number,
                         platform::describeErrno(n < 0 ? errno : ENOSPC).c_str());
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
}

std::string handOverTaskDirectory(const tstring& directory, const tstring& cacheRoot,
                                  const tstring& clientCache, uid_t uid, gid_t gid) {
  std::string path;
  std::string refused = checkedTaskDirectory(directory, cacheRoot, clientCache, path);
  if (!refused.empty() || path.empty()) return refused;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "it cannot be opened: " + platform::describeErrno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    refused = "it cannot be read: " + platform::describeErrno(errno);
  } else if (st.st_uid == uid) {
    // The job's already.
  } else if (st.st_uid != ::geteuid()) {
    refused = "it belongs to another account";
  } else if (::fchown(fd, uid, gid) != 0) {
    refused = "it cannot be given to the job's user: " + platform::describeErrno(errno);
  }
  ::close(fd);
  return refused;
}

std::string removeTaskDirectory(const tstring& directory, const tstring& cacheRoot,
                                const tstring& clientCache) {
  std::string path;
  const std::string refused = checkedTaskDirectory(directory, cacheRoot, clientCache, path);
  if (!refused.empty() || path.empty()) return refused;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return "it cannot be opened: " + platform::describeErrno(errno);
  }
  clearReadOnly(fd);
  try {
    sys::Path(tstring(path.c_str())).removeTree();
  } catch (sys::IOException& e) {
    return e.what();
  }
  return std::string();
}

// The cache's report of one download for a job.
class JobDataEvent : public jx7::StorageTaskEvent {
 public:
  JobDataEvent(JobModule& module, std::weak_ptr<bool> alive, std::shared_ptr<JobRecord> record)
      : module_(module), alive_(std::move(alive)), record_(std::move(record)) {
    key = record_->number;
  }

  bool onData(const msg::View& data) override {
    jx7::StorageResource* resource = jx7::Storages::findResource(resourceId);
    if (resource == nullptr) {
      traceJobs('0', "No task for Id '%d' was found, event invalid.", static_cast<int>(resourceId));
      return false;
    }
    const std::span<const std::uint8_t> content = data.bytes(msg::BIN_DATA::content);
    traceJobs('1', "Completing task '%u'.", resourceId);
    traceJobs('1', "Create new file '%s', content %d bytes", resource->path.c_str(),
              static_cast<int>(content.size()));
    try {
      if (static_cast<std::int64_t>(content.size()) != data.getInt(msg::BIN_DATA::content_len)) {
        throw sys::IOException::withText("the content does not lie inside the message");
      }
      std::vector<std::uint8_t> bytes(content.begin(), content.end());
      if (resource->textFile && record_->codeTable.size() == 256) {
        for (std::uint8_t& b : bytes) b = record_->codeTable[b];
      }
      const unsigned mode = resource->textFile ? 0644 : 0755;
      if (resource->taskCache && !record_->anonymous) {
        // The job's user writes its task-cache files, but is logged on only
        // by the start, on a worker: the start writes them.
        StagedFile staged;
        staged.resourceId = resourceId;
        staged.directory = resource->getDirectory().getText().c_str();
        staged.name = resource->fileName;
        staged.inserts = resourceInserts(*record_, *resource);
        staged.bytes = std::move(bytes);
        staged.mode = mode;
        staged.modified = dataTime(data);
        record_->stagedFiles.push_back(std::move(staged));
        return true;
      }
      jx7::writeConfinedFile(resource->getDirectory().getText(), resource->fileName, bytes, mode);
      resource->path.setLastModifiedTime(static_cast<int>(dataTime(data)));
    } catch (sys::IOException& e) {
      traceJobs('1', "Unexpected error occurred at onData() event: '%s'.", e.what());
      throw;
    }
    module_.noteResource(*record_, *resource, true);
    return true;
  }

  void onFinish() override {
    if (!alive_.expired()) module_.resourceFinished(record_, resourceId);
  }

  void onCancel() override {}

  void onError(const jx7::JXException& error) override {
    if (!alive_.expired()) module_.resourceFailed(record_, resourceId, error);
  }

 private:
  JobModule& module_;
  std::weak_ptr<bool> alive_;
  std::shared_ptr<JobRecord> record_;
};

void JobModule::noteResource(JobRecord& record, const jx7::StorageResource& resource, bool ready) {
  const std::string text = resourceInserts(record, resource);
  std::uint32_t number = resource.taskCache ? 2001097 : 2001096;
  if (!ready) {
    // A download is logged, and told in the report as every resource is.
    number = resource.taskCache ? 2001095 : 2001094;
    agentLog().log(number, text.c_str());
  }
  record.reportMessages.push_back(reportMessage(number, text));
}

void JobModule::takeResources(const std::shared_ptr<JobRecord>& record, const msg::View& request) {
  jx7::FunctionTrace scope("jp::JobModule::takeResources", kTraceJcl);
  const std::int64_t declared = request.getInt(msg::EXAKTJ::bintab_entries);
  if (declared <= 0) return;
  tstring taskCache, clientCache;
  for (const msg::View paths : request.records(msg::EXAKTJ::binpaths, msg::Layout::kDeclared)) {
    taskCache = tstring(trimmed(paths.text(msg::BINPATHS::task_cache_path)).c_str());
    clientCache = tstring(trimmed(paths.text(msg::BINPATHS::client_cache_path)).c_str());
    break;
  }
  record->clientCache = clientCache;
  const std::uint16_t client = record->client();
  std::int64_t entries = 0;
  for (const msg::View entry : request.records(msg::EXAKTJ::bintab, msg::Layout::kDeclared)) {
    if (entries >= declared) break;
    ++entries;
    const jx7::BinTab tab = jx7::BinTab::from(entry);
    const bool task = tab.cacheType == 'T';
    jx7::StorageResource* resource =
        jx7::Storages::openResource(client, record->number, task ? taskCache : clientCache, tab);
    if (task) {
      // The restart information's "rsc": files to delete should the job be
      // re-attached by another agent.
      record->resourceFiles += std::string(resource->path.c_str()) + ";";
      const std::string directory = resource->getDirectory().getText().c_str();
      if (std::find(record->taskDirectories.begin(), record->taskDirectories.end(), directory) ==
          record->taskDirectories.end()) {
        record->taskDirectories.push_back(directory);
      }
    }
    if (task || resource->getFileTime() != tab.modDate.toTime()) {
      auto* event = new JobDataEvent(*this, alive_, record);
      record->pendingTasks.push_back(jx7::Storages::startNewTask(event, resource));
      noteResource(*record, *resource, false);
    } else {
      resource->lock();
      record->resources.push_back(resource->id);
      noteResource(*record, *resource, true);
    }
  }
  if (entries != declared) {
    // Every entry must lie whole inside the message.
    throw jx7::JXException(
        2000253,
        tstring((std::to_string(record->number) + "|the resource table is incomplete|").c_str()));
  }
}

void JobModule::cancelDownloads(const JobRecord& record, const std::vector<std::uint32_t>& ids) {
  for (const std::uint32_t id : ids) {
    if (jx7::StorageTask* task = jx7::Storages::findTask(id)) {
      task->cancel(record.number);
    } else if (jx7::StorageResource* resource = jx7::Storages::findResource(id);
               resource != nullptr && resource->waitingTask != nullptr) {
      resource->waitingTask->cancel(record.number);
    }
  }
  jx7::Storages::removeRequestor(record.number);
}

void JobModule::releaseResources(JobRecord& record) {
  std::vector<std::uint32_t> held;
  held.swap(record.resources);
  for (const std::uint32_t id : held) {
    if (jx7::StorageResource* resource = jx7::Storages::findResource(id)) resource->close();
  }
  // A re-attached job knows its task-cache files only by name.
  if (record.taskDirectories.empty() && !record.resourceFiles.empty()) {
    deleteResourceFiles(record.resourceFiles, settings_.cacheRoot);
  }
  record.resourceFiles.clear();
  std::vector<std::string> directories;
  directories.swap(record.taskDirectories);
  for (const std::string& directory : directories) {
    const std::string refused =
        removeTaskDirectory(tstring(directory.c_str()), settings_.cacheRoot, record.clientCache);
    if (!refused.empty()) {
      const std::string inserts =
          directory + "|" + std::to_string(record.number) + "|" + refused + "|";
      agentLog().log(2000255, inserts.c_str());
    }
  }
}

void JobModule::resourceFinished(const std::shared_ptr<JobRecord>& record, std::uint32_t id) {
  traceJobs('1', "Finishing taks '%u for job %d.", id, record->number);
  auto& pending = record->pendingTasks;
  const auto at = std::find(pending.begin(), pending.end(), id);
  if (id == 0 || at == pending.end()) {
    traceJobs('1',
              "Unable to finish event for '%d', corresponding storage task '%d' was not found.",
              record->number, static_cast<int>(id));
    return;
  }
  pending.erase(at);
  if (record->resourceError) {
    traceJobs('1', "Job '%d' is in error, unable to start due to invalid or missing resources.",
              record->number);
    if (!pending.empty()) return;
    cancelDownloads(*record, {});
    releaseResources(*record);
    const std::size_t before = prepared_.size();
    removeFrom(prepared_, record.get());
    if (prepared_.size() != before) traceJobs('1', "Job %d removed from queue.", record->number);
    return;
  }
  record->resources.push_back(id);  // the download holds one lock for the job
  traceJobs('1', "Task '%u' completed.", id);
  if (!pending.empty()) {
    traceJobs('1', "Job %d can't be startet yet, %u pending resources.", record->number,
              static_cast<unsigned>(pending.size()));
    return;
  }
  startLaunch(record);
}

void JobModule::resourceFailed(const std::shared_ptr<JobRecord>& record, std::uint32_t id,
                               const jx7::JXException& error) {
  record->resourceError = true;
  if (!record->refusalSent && !record->startCancelled.load()) {
    record->refusalSent = true;
    sendRefusal(*record, error.code(), error.text());
  }
  // The job will not run: the downloads it still waits for are withdrawn.
  std::vector<std::uint32_t> others;
  for (const std::uint32_t pending : record->pendingTasks) {
    if (pending != id) others.push_back(pending);
  }
  std::erase_if(record->pendingTasks, [id](std::uint32_t pending) { return pending != id; });
  cancelDownloads(*record, others);
}

}  // namespace jp
