// The resource cache: files the server keeps (job resources, new program
// files) held in cache directories on the agent's disk. jx7::Storages keeps
// the open resource records and the downloads asked of the server; one
// download (BIN_GET to "JXVAREXR", answered by one BIN_DATA that the kernel
// module hands over) serves every requestor of a resource, a record counts
// the users holding its file (locks), and a new version of a locked file is
// fetched once the last user has closed it. The requestors hear of a
// finished download through their jx7::StorageTaskEvent.
//
// Also the confined writing of downloaded files: a name from the server is
// a relative path that stays below its directory (no "..", no absolute
// path), and the way down is opened without following links.
//
// Threads: the loop thread only; nothing here waits on the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/base/date_time.h"
#include "agent/base/jx_exception.h"
#include "agent/base/path.h"
#include "agent/base/tstring.h"
#include "agent/core/message_context.h"

namespace msg {
class View;
}

namespace jx7 {

class StorageResource;
class StorageTask;

// A resource as a request describes it (a BINTAB record).
struct BinTab {
  static constexpr std::size_t kNameSize = 200;
  static constexpr std::size_t kFileNameSize = 512;

  std::string objectName;    // cut behind the last character that is neither blank nor NUL
  std::string resourceName;  // the same
  std::string fileName;      // up to the first NUL, trailing blanks cut
  DateTime modDate;
  char cacheType = 'C';  // 'T': the task cache

  // The record a view shows (a BINTAB struct).
  static BinTab from(const msg::View& record);
};

// The requestor's reaction to a download; the cache deletes the events of a
// task with the task.
class StorageTaskEvent {
 public:
  virtual ~StorageTaskEvent() = default;
  // The event is done (after its data or error).
  virtual void onFinish() = 0;
  // The BIN_DATA message (a view over its received bytes): true when the
  // data has been stored. May throw sys::IOException or JXException.
  virtual bool onData(const msg::View& data) = 0;
  virtual void onCancel() = 0;
  virtual void onError(const JXException& error) = 0;

  std::int32_t key = 0;          // chosen by the user (jobs: the job number)
  std::uint32_t resourceId = 0;  // set by Storages::startNewTask
};

// One download asked of the server.
class StorageTask {
 public:
  explicit StorageTask(StorageResource* resource) : resource(resource) {}
  ~StorageTask();
  StorageTask(const StorageTask&) = delete;
  StorageTask& operator=(const StorageTask&) = delete;

  // Queues BIN_GET for the resource (again, when the server link came back).
  void submit();
  // Withdraws the first event with the key; the last one withdrawn closes
  // the resource and ends the task (`this` is then deleted).
  void cancel(std::int32_t key);

  StorageResource* resource;
  std::vector<StorageTaskEvent*> events;  // owned
};

// One cached file.
class StorageResource {
 public:
  std::uint32_t id = 0;
  std::int32_t lockCount = 0;
  std::int32_t client = 0;
  std::int32_t requestor = 0;
  StorageTask* waitingTask = nullptr;  // owned; waits until the file is unlocked
  std::size_t directoryLength = 0;
  sys::Path path;
  std::string objectName;
  std::string resourceName;
  std::string fileName;  // the name below the cache directory, as checked
  bool taskCache = false;
  bool textFile = false;

  ~StorageResource();

  void lock();
  void unlock();
  // The user is done with the file: unlocks; at 0 a waiting download is
  // submitted, or else the record goes (`this` is then deleted).
  void close();
  // Last-write time in seconds since 1970; 0 when missing or unreadable.
  std::int64_t getFileTime() const;
  // The cache directory the record was opened with.
  sys::Path getDirectory() const;
  // "<client>:<objectName>" and "<key>/<resourceName>".
  std::string getKey() const;
  std::string getName() const;
};

class Storages {
 public:
  // The record of the resource (shared by id). `cacheDirectory` is made
  // absolute and created when missing. Throws JXException 2000253 when it
  // cannot be, or when the file name would leave it.
  static StorageResource* openResource(std::int32_t client, std::int32_t requestor,
                                       const tstring& cacheDirectory, const BinTab& record);
  // Makes sure the resource is (or will be) downloaded and the event told;
  // takes the event. The resource id.
  static std::uint32_t startNewTask(StorageTaskEvent* event, StorageResource* resource);
  // BIN_DATA for the download with the id (its receiver conversation).
  static void processData(std::uint32_t id, std::span<const std::uint8_t> message);
  // Removes the events with the key from every waiting task.
  static void removeRequestor(std::int32_t key);
  // The pending download of the id, or null.
  static StorageTask* findTask(std::uint32_t id);
  // The open record of the id, or null.
  static StorageResource* findResource(std::uint32_t id);
  // Drops every record and task (tests, shutdown).
  static void clear();

  static std::vector<StorageResource*> resources;
  static std::vector<StorageTask*> tasks;
};

// The resource id: CRC-32/BZIP2 over the requestor (0 for the client cache
// 'C'), the client (each 4 bytes little-endian), the names and the cache
// type; 0xFFFFFFFF when the register becomes 0 after one of the first four
// parts.
std::uint32_t resourceId(std::int32_t requestor, std::int32_t client, const std::string& object,
                         const std::string& resource, char cacheType);

// The kernel module's BIN_DATA hook: accepted on the secured server link
// only, then Storages::processData with the receiver conversation.
int storagesBinData(MessageContext& context, MessageBuffer input, MessageBuffer output);

// True when the message being handled came over the CP link with its
// security context established.
bool fromSecuredServerLink();

// Confined names: a relative path of components without "." or "..", not
// absolute, no drive letter, '\' read as '/'. The name with '/' separators,
// or empty when refused.
std::string confinedName(const std::string& name);

// Writes `bytes` to `name` (a confined name) below `base`: the directories
// on the way are opened without following links (missing ones created,
// 0755), the file is written to a temporary name, flushed and renamed over
// the name with `mode`. Throws sys::IOException.
void writeConfinedFile(const tstring& base, const std::string& name,
                       std::span<const std::uint8_t> bytes, unsigned mode);

// Opens (creates, truncates) `name` below `base` for writing, the way down
// opened without following links; missing directories are not created.
// The file descriptor; throws sys::IOException.
int createConfinedFile(const tstring& base, const std::string& name, unsigned mode);

// Removes `name` (a confined name) below `base`, the way down opened without
// following links; a link at the end is removed itself, never what it names.
// False when there was nothing to remove; throws sys::IOException.
bool removeConfinedFile(const tstring& base, const std::string& name);

}  // namespace jx7
