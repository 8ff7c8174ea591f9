#include "agent/core/storages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "agent/base/crc32.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/file_attributes.h"
#include "agent/base/logger.h"
#include "agent/base/path_walk.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jx7 {

std::vector<StorageResource*> Storages::resources;
std::vector<StorageTask*> Storages::tasks;

namespace {

bool storageTracing() { return traceAt(kTraceTcpIp, '1'); }

// Cut behind the last character that is neither blank nor NUL.
std::string cutName(std::span<const std::uint8_t> field) {
  std::size_t n = field.size();
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  return std::string(reinterpret_cast<const char*>(field.data()), n);
}

void logInserts(std::uint32_t number, const std::string& inserts) {
  agentLog().log(number, inserts.c_str());
}

template <typename T>
bool eraseOne(std::vector<T*>& list, T* item) {
  const auto at = std::find(list.begin(), list.end(), item);
  if (at == list.end()) return false;
  list.erase(at);
  return true;
}

bool isOpen(StorageResource* resource) {
  return std::find(Storages::resources.begin(), Storages::resources.end(), resource) !=
         Storages::resources.end();
}

[[noreturn]] void throwErrno(const char* source) {
  const int saved = errno;
  throw sys::IOException(platform::codeFromErrno(saved), saved, source);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The directory of `name`'s parent below `base`, opened component by
// component without following links; missing ones created when `create`.
// The base itself is reached by the one path walk (a link on its way
// followed only by the walk's rule). `leaf` gets the last component.
int openParentBelow(const tstring& base, const std::string& name, bool create, std::string& leaf) {
  const std::string checked = confinedName(name);
  if (checked.empty()) {
    throw sys::IOException(platform::ERROR_INVALID_NAME, EINVAL, "confinement");
  }
  Fd dir;
  {
    const sys::WalkedDirectory walked =
        sys::openNamedDirectory(std::string_view(base.c_str(), base.length()));
    dir.fd = ::fcntl(walked.descriptor(), F_DUPFD_CLOEXEC, 0);
  }
  if (dir.fd < 0) throwErrno("fcntl");
  std::size_t from = 0;
  for (std::size_t slash; (slash = checked.find('/', from)) != std::string::npos;
       from = slash + 1) {
    const std::string part = checked.substr(from, slash - from);
    if (create && ::mkdirat(dir.fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
      throwErrno("mkdirat");
    }
    const int sub = ::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) throwErrno("openat");
    ::close(dir.fd);
    dir.fd = sub;
  }
  leaf = checked.substr(from);
  const int fd = dir.fd;
  dir.fd = -1;
  return fd;
}

}  // namespace

// --- Names and files ---------------------------------------------------------

std::string confinedName(const std::string& name) {
  std::string text = name;
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text.front() == '/' || sys::isForeignPath(text.c_str())) return {};
  if (text.find('\0') != std::string::npos) return {};
  std::string out;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('/', from);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(from, end - from);
    if (part == "." || part == ".." || (part.empty() && end == text.size())) return {};
    if (!part.empty()) {
      if (!out.empty()) out += '/';
      out += part;
    }
    from = end + 1;
  }
  return out;
}

void writeConfinedFile(const tstring& base, const std::string& name,
                       std::span<const std::uint8_t> bytes, unsigned mode) {
  std::string leaf;
  Fd dir;
  dir.fd = openParentBelow(base, name, true, leaf);
  // The directory as opened: its /proc name cannot lead anywhere else.
  char path[64 + NAME_MAX + 1];
  const int length = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dir.fd, leaf.c_str());
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
    throw sys::IOException(platform::ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG, "confinement");
  }
  const int code =
      platform::rewriteFile(path, bytes.data(), bytes.size(), mode, platform::ExistingMode::kSet);
  if (code != 0) throw sys::IOException(code, errno, "rewriteFile");
}

int createConfinedFile(const tstring& base, const std::string& name, unsigned mode) {
  std::string leaf;
  Fd dir;
  dir.fd = openParentBelow(base, name, false, leaf);
  // Without waiting, and only a regular file: a FIFO or device would hold the loop.
  Fd file;
  file.fd = ::openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                     mode);
  if (file.fd < 0) throwErrno("openat");
  struct stat st;
  if (::fstat(file.fd, &st) != 0) throwErrno("fstat");
  if (!S_ISREG(st.st_mode)) {
    throw sys::IOException(platform::ERROR_ACCESS_DENIED, EACCES, "not a regular file");
  }
  if (::ftruncate(file.fd, 0) != 0) throwErrno("ftruncate");
  if (::fcntl(file.fd, F_SETFL, 0) != 0) throwErrno("fcntl");
  const int fd = file.fd;
  file.fd = -1;
  return fd;
}

bool removeConfinedFile(const tstring& base, const std::string& name) {
  std::string leaf;
  Fd dir;
  try {
    dir.fd = openParentBelow(base, name, false, leaf);
  } catch (sys::IOException& e) {
    if (e.code() == platform::ERROR_FILE_NOT_FOUND || e.code() == platform::ERROR_PATH_NOT_FOUND) {
      return false;
    }
    throw;
  }
  if (::unlinkat(dir.fd, leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    throwErrno("unlinkat");
  }
  return true;
}

bool fromSecuredServerLink() {
  CrsFrame* frame = mainWindow();
  if (frame == nullptr) return false;
  const CExSocket* link = frame->currentSocket;
  return link != nullptr && link == frame->serverLink() && link->kind == kLinkCp &&
         link->gssState == kGssEstablished && link->protection == kProtectionGss;
}

// --- BINTAB and ids ----------------------------------------------------------

BinTab BinTab::from(const msg::View& record) {
  BinTab tab;
  tab.objectName = cutName(record.bytes(msg::BINTAB::object_name));
  tab.resourceName = cutName(record.bytes(msg::BINTAB::resource_name));
  // Up to the first NUL; trailing blanks go, as the system's file names drop them.
  const std::span<const std::uint8_t> file = record.bytes(msg::BINTAB::file_name);
  std::size_t n = 0;
  while (n < file.size() && file[n] != 0) ++n;
  while (n > 0 && file[n - 1] == ' ') --n;
  tab.fileName.assign(reinterpret_cast<const char*>(file.data()), n);
  const msg::View date = record.record(msg::BINTAB::mod_date);
  tab.modDate.year = static_cast<std::int16_t>(date.getInt(msg::TIMESTAMP::jjjj));
  tab.modDate.month = static_cast<std::int16_t>(date.getInt(msg::TIMESTAMP::mo));
  tab.modDate.day = static_cast<std::int16_t>(date.getInt(msg::TIMESTAMP::tt));
  tab.modDate.hour = static_cast<std::int16_t>(date.getInt(msg::TIMESTAMP::hh));
  tab.modDate.minute = static_cast<std::int16_t>(date.getInt(msg::TIMESTAMP::mi));
  tab.modDate.second = static_cast<std::int16_t>(date.getInt(msg::TIMESTAMP::ss));
  tab.modDate.fraction = static_cast<std::int32_t>(date.getInt(msg::TIMESTAMP::ns));
  const std::span<const std::uint8_t> type = record.bytes(msg::BINTAB::cache_type);
  tab.cacheType = type.empty() ? ' ' : static_cast<char>(type[0]);
  return tab;
}

std::uint32_t resourceId(std::int32_t requestor, std::int32_t client, const std::string& object,
                         const std::string& resource, char cacheType) {
  // The register is the complement of the running CRC: 0 there is 0xFFFFFFFF here.
  constexpr std::uint32_t kStopped = 0xFFFFFFFFu;
  const auto le32 = [](std::int32_t v, std::uint8_t(&out)[4]) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
  };
  std::uint8_t bytes[4];
  le32(cacheType == 'C' ? 0 : requestor, bytes);
  std::uint32_t crc = sys::crc32Bzip2(bytes, 4);
  if (crc == kStopped) return kStopped;
  le32(client, bytes);
  crc = sys::crc32Bzip2(bytes, 4, crc);
  if (crc == kStopped) return kStopped;
  crc = sys::crc32Bzip2(object.data(), object.size(), crc);
  if (crc == kStopped) return kStopped;
  crc = sys::crc32Bzip2(resource.data(), resource.size(), crc);
  if (crc == kStopped) return kStopped;
  return sys::crc32Bzip2(&cacheType, 1, crc);
}

// --- StorageResource ---------------------------------------------------------

StorageResource::~StorageResource() { delete waitingTask; }

std::string StorageResource::getKey() const { return std::to_string(client) + ":" + objectName; }

std::string StorageResource::getName() const { return getKey() + "/" + resourceName; }

void StorageResource::lock() {
  ++lockCount;
  if (storageTracing())
    tracePrintf("Resource '%s', lock requested: %d", getName().c_str(), lockCount);
}

void StorageResource::unlock() {
  if (lockCount > 0) --lockCount;
  if (storageTracing())
    tracePrintf("Resource '%s', lock released: %d", getName().c_str(), lockCount);
}

void StorageResource::close() {
  if (storageTracing()) {
    tracePrintf("Resource %u - '%s', lock count: %d", id, getName().c_str(), lockCount);
  }
  unlock();
  if (lockCount != 0) return;
  if (waitingTask != nullptr) {
    if (storageTracing()) tracePrintf("Ressoure is waiting for new version.");
    StorageTask* task = waitingTask;
    waitingTask = nullptr;
    Storages::tasks.push_back(task);
    task->submit();
    return;
  }
  if (storageTracing()) tracePrintf("Ressoure '%s' record removed.", resourceName.c_str());
  if (!eraseOne(Storages::resources, this)) {
    if (storageTracing()) {
      tracePrintf("Record for ressoure '%u - %s' not found, probably leak or internal error.", id,
                  resourceName.c_str());
    }
    return;
  }
  delete this;
}

std::int64_t StorageResource::getFileTime() const {
  if (!path.exists()) return 0;
  try {
    return sys::BasicFileAttributes(path).lastModifiedTime();
  } catch (const sys::IOException& e) {
    if (storageTracing()) {
      tracePrintf("Unable to get modified time for resource: '%s', reason '%s'.", path.c_str(),
                  e.what());
    }
    return 0;
  }
}

sys::Path StorageResource::getDirectory() const {
  if (directoryLength == 0) return sys::Path();
  return sys::Path(tstring(path.getText().c_str(), directoryLength));
}

// --- StorageTask -------------------------------------------------------------

StorageTask::~StorageTask() {
  for (StorageTaskEvent* event : events) delete event;
}

void StorageTask::submit() {
  msg::Builder message(msg::BIN_GET::kRow, 1, static_cast<std::uint16_t>(resource->client), 0);
  message.setText(msg::BIN_GET::name, resource->objectName);
  message.setText(msg::BIN_GET::subname, resource->resourceName);
  message.setInt(msg::BIN_GET::ah_idnr, resource->requestor);
  const std::span<const std::uint8_t> bytes = message.bytes();
  AgentContext* agent = AgentContext::instance();
  auto* packet = new LogicalPacket;
  packet->setByteContent(bytes.data(), bytes.size(), false);
  packet->setServerName("*SERVER");
  packet->setRoutineName("JXVAREXR");
  packet->setCallBackRoutineName("JXEXVAR ");
  packet->setCallBackServerName(agent != nullptr ? agent->agentName.c_str() : "");
  packet->callBackConversationAddr = resource->id;
  if (agent != nullptr) {
    agent->enqueuePacket(packet);
  } else {
    delete packet;
  }
  logInserts(2000246, resource->getName() + "|" + std::to_string(resource->id) + "|");
}

void StorageTask::cancel(std::int32_t key) {
  const auto at = std::find_if(events.begin(), events.end(),
                               [key](const StorageTaskEvent* e) { return e->key == key; });
  if (at != events.end()) {
    if (storageTracing()) tracePrintf("Canceling event %d for StorageTask %u.", key, resource->id);
    delete *at;
    events.erase(at);
  }
  if (!events.empty()) return;
  // A waiting task ends here too; it must not be submitted by the close.
  if (resource->waitingTask == this) resource->waitingTask = nullptr;
  // The canceller holds no lock: only a record nobody holds goes.
  if (resource->lockCount == 0) resource->close();
  eraseOne(Storages::tasks, this);
  delete this;
}

// --- Storages ----------------------------------------------------------------

StorageResource* Storages::openResource(std::int32_t client, std::int32_t requestor,
                                        const tstring& cacheDirectory, const BinTab& record) {
  FunctionTrace trace("jx7::Storages::openResource");
  tstring directory;
  try {
    directory = sys::fullPathName(cacheDirectory);
    sys::Path(directory).createDirectories(true);
  } catch (const sys::IOException& e) {
    throw JXException(
        2000253, tstring((std::string(cacheDirectory.c_str()) + "|" + e.what() + "|").c_str()));
  }
  const std::string name = confinedName(record.fileName);
  if (name.empty()) {
    throw JXException(2000253, tstring((std::string(cacheDirectory.c_str()) + "/" +
                                        record.fileName + "|invalid file name|")
                                           .c_str()));
  }
  std::string text = cacheDirectory.c_str();
  if (text.empty() || (text.back() != '/' && text.back() != '\\')) text += '/';
  const std::size_t directoryLength = text.size();
  text += name;

  const std::uint32_t id =
      resourceId(requestor, client, record.objectName, record.resourceName, record.cacheType);
  if (StorageResource* found = findResource(id)) {
    if (storageTracing()) {
      tracePrintf("Resource '%s' (%u) already requested, requestor: %d, count: %u.",
                  found->getName().c_str(), id, requestor, static_cast<unsigned>(found->lockCount));
    }
    return found;
  }
  auto* resource = new StorageResource;
  resource->id = id;
  resource->client = client;
  resource->requestor = requestor;
  resource->directoryLength = directoryLength;
  resource->path = sys::Path(tstring(text.c_str()));
  resource->objectName = record.objectName;
  resource->resourceName = record.resourceName;
  resource->fileName = name;
  resource->taskCache = record.cacheType == 'T';
  resources.push_back(resource);
  if (storageTracing()) {
    tracePrintf("Requesting resource '%s' (%u), requestor: %d, count: %u.",
                resource->getName().c_str(), id, requestor, 0u);
  }
  return resource;
}

std::uint32_t Storages::startNewTask(StorageTaskEvent* event, StorageResource* resource) {
  FunctionTrace trace("jx7::Storages::startNewTask");
  event->resourceId = resource->id;
  if (resource->waitingTask != nullptr) {
    resource->waitingTask->events.push_back(event);
    return resource->id;
  }
  if (StorageTask* pending = findTask(resource->id)) {
    if (storageTracing())
      tracePrintf("Storage task for resource '%u' already pending.", resource->id);
    pending->events.push_back(event);
    return resource->id;
  }
  auto* task = new StorageTask(resource);
  task->events.push_back(event);
  if (resource->lockCount > 0) {
    resource->waitingTask = task;
    return resource->id;
  }
  tasks.push_back(task);
  if (storageTracing()) tracePrintf("New storage task created for resource '%u'.", resource->id);
  task->submit();
  return resource->id;
}

StorageTask* Storages::findTask(std::uint32_t id) {
  for (StorageTask* task : tasks) {
    if (task->resource->id == id) return task;
  }
  return nullptr;
}

StorageResource* Storages::findResource(std::uint32_t id) {
  for (StorageResource* resource : resources) {
    if (resource->id == id) return resource;
  }
  return nullptr;
}

void Storages::processData(std::uint32_t id, std::span<const std::uint8_t> message) {
  FunctionTrace trace("jx7::Storages::processData");
  StorageTask* task = findTask(id);
  if (task == nullptr) {
    logInserts(2000245, std::to_string(id) + "|");
    return;
  }
  const msg::View data = msg::View::message(message, msg::BIN_DATA::kRow);
  StorageResource* resource = task->resource;
  if (storageTracing()) {
    tracePrintf("File '%s' for Task '%u' resource received '%s'.", resource->path.c_str(), id,
                resource->getName().c_str());
  }
  const std::string_view fileType = data.text(msg::BIN_DATA::file_type);
  resource->textFile = !fileType.empty() && fileType[0] == 'T';

  if (resource->lockCount > 0) {
    DateTime stamp;
    const msg::View time = data.record(msg::BIN_DATA::timestamp);
    stamp.year = static_cast<std::int16_t>(time.getInt(msg::TIMESTAMP::jjjj));
    stamp.month = static_cast<std::int16_t>(time.getInt(msg::TIMESTAMP::mo));
    stamp.day = static_cast<std::int16_t>(time.getInt(msg::TIMESTAMP::tt));
    stamp.hour = static_cast<std::int16_t>(time.getInt(msg::TIMESTAMP::hh));
    stamp.minute = static_cast<std::int16_t>(time.getInt(msg::TIMESTAMP::mi));
    stamp.second = static_cast<std::int16_t>(time.getInt(msg::TIMESTAMP::ss));
    if (resource->getFileTime() != stamp.toTime()) {
      // A new version of a file in use: fetched again once it is unlocked.
      eraseOne(tasks, task);
      if (resource->waitingTask == nullptr) {
        resource->waitingTask = task;
      } else {
        auto& waiting = resource->waitingTask->events;
        waiting.insert(waiting.end(), task->events.begin(), task->events.end());
        task->events.clear();
        delete task;
      }
      return;
    }
  }

  // The task leaves the list first: a callback that cancels finds nothing to cancel.
  eraseOne(tasks, task);
  const std::int64_t job = data.getInt(msg::BIN_DATA::ah_idnr);
  bool stored = false;
  std::unique_ptr<JXException> failure;
  for (StorageTaskEvent* event : task->events) {
    if (storageTracing())
      tracePrintf("Signaling Task '%u' on resource '%u' completion.", event->key, id);
    bool finished = false;
    if (!failure) {
      try {
        if (!stored) {
          if (event->onData(data)) {
            stored = true;
            if (isOpen(resource)) resource->lock();
            finished = true;
            event->onFinish();
          }
        } else {
          finished = true;
          event->onFinish();
          if (isOpen(resource)) resource->lock();
        }
        continue;
      } catch (const sys::IOException& e) {
        const std::string inserts = std::to_string(id) + "|" + e.what() + "|";
        if (storageTracing()) {
          tracePrintf("Unable to complete data task '%u' for job: %d, reason '%s'.", id,
                      static_cast<int>(job), e.what());
        }
        logInserts(2000254, inserts);
        failure = std::make_unique<JXException>(2000254, tstring(inserts.c_str()));
      } catch (const JXException& e) {
        if (storageTracing()) {
          tracePrintf("Unable to complete data task '%u', reason:", id);
          tracePrintf("%d %s", e.code(), e.text().c_str());
        }
        logInserts(2000254, std::to_string(id) + "|" + e.text().c_str());
        failure = std::make_unique<JXException>(e);
      }
    }
    // After a failure: the error and (once) the finish, no data.
    try {
      event->onError(*failure);
      if (!finished) event->onFinish();
    } catch (const RuntimeException& e) {
      if (storageTracing())
        tracePrintf("Unable to complete data task '%u', reason: %s", id, e.what());
    }
  }
  delete task;
}

void Storages::removeRequestor(std::int32_t key) {
  for (StorageResource* resource : resources) {
    StorageTask* waiting = resource->waitingTask;
    if (waiting == nullptr) continue;
    auto& events = waiting->events;
    const auto at = std::find_if(events.begin(), events.end(),
                                 [key](const StorageTaskEvent* e) { return e->key == key; });
    if (at != events.end()) {
      delete *at;
      events.erase(at);
    }
    if (events.empty()) {
      delete waiting;
      resource->waitingTask = nullptr;
    }
  }
}

void Storages::clear() {
  for (StorageTask* task : tasks) delete task;
  tasks.clear();
  for (StorageResource* resource : resources) delete resource;
  resources.clear();
}

int storagesBinData(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  (void)output;
  if (!fromSecuredServerLink()) {
    agentLog().trace("BIN_DATA for conversation %d refused: not from the secured server link.",
                     static_cast<int>(context.receiver.conversation));
    return 0;
  }
  if (input.data == nullptr || input.length <= 0) return 0;
  Storages::processData(static_cast<std::uint32_t>(context.receiver.conversation),
                        {input.data, static_cast<std::size_t>(input.length)});
  return 0;
}

}  // namespace jx7
