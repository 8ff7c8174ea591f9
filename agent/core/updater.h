// upd::Updater, the module "UPGRD" that replaces the agent's own program
// files on the server's request: EX_UPGRD names the files (BINTAB records)
// and an update report; each file is downloaded through the resource cache
// into "upgrdcache/<id>" below the bin directory ([VARIABLES] JX_EX_PATH_BIN),
// and once all of them are there and no module has running tasks, every file
// it replaces is renamed to "<name>.old.<id>", the new file moved into place
// (its SHA-256 logged) and the agent ends with exit code 248, on which the
// service manager starts it again. A failed move rolls every step back and
// the agent goes on as it was. EX_UPCAN cancels an update, EX_CLEAN deletes
// the backups of an earlier one. Progress goes line by line into the report
// file and the log.
//
// Update messages are taken from the secured server link only; file names
// stay below their directory and the report below the agent's working
// directory, the way down opened without following links.
//
// Threads: the loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/base/jx_exception.h"
#include "agent/base/tstring.h"
#include "agent/core/module.h"
#include "agent/core/storages.h"

namespace upd {

inline constexpr int kExitRestartAfterUpdate = 248;

class Updater;

class Update {
 public:
  Update() = default;
  ~Update();
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  // Opens the report and starts the downloads; false when the update does
  // not start (already reported and terminated).
  bool startUpdate(const jx7::MessageContext& context, std::span<const std::uint8_t> request);
  // One download has finished.
  void setTaskCompleted();
  // True when no module has running tasks; sets the update-pending flag
  // (and reports the running tasks) the first time one has.
  bool areModulesIdle();
  // True when every download of the update has completed.
  bool downloadsComplete() const { return !resources.empty() && completed == resources.size(); }
  // Moves the files into place and restarts the agent, or rolls back.
  void deployFiles();
  void restartAgent();
  // Reports the failure and sends it to the requester as QUITT "NK".
  void sendError(const jx7::JXException& error);
  // Ends the update without deploying it.
  void terminate(bool cancel);
  // One report line (and the same message into the log).
  void report(std::uint32_t number, const std::string& inserts);

  std::int32_t id = 0;
  std::int32_t requesterConversation = 0;
  std::size_t completed = 0;
  std::uint8_t header[jx7::kMessageHeaderSize] = {};
  int reportFd = -1;
  char requesterModule[jx7::kModuleNameSize] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::string cacheDirectory;  // absolute
  bool failed = false;
  bool deployed = false;
  bool terminated = false;
  std::vector<std::uint32_t> taskIds;
  std::vector<jx7::StorageResource*> resources;

 private:
  void closeReport();
  void cancelTasks();
  void releaseResources();
};

// The download callback of one file of an update.
class UpdateTaskEvent : public jx7::StorageTaskEvent {
 public:
  explicit UpdateTaskEvent(Update& update) : update_(update) {}
  void onFinish() override;
  bool onData(const msg::View& data) override;
  void onCancel() override {}
  void onError(const jx7::JXException& error) override;

 private:
  Update& update_;
};

class Updater : public jx7::Module {
 public:
  // `securedLink` tells whether the message being handled came over the
  // secured server link (the real check when empty).
  explicit Updater(std::function<bool()> securedLink = {});
  ~Updater() override;

  bool open() override;
  int process(jx7::MessageContext& context, jx7::MessageBuffer input,
              jx7::MessageBuffer output) override;
  void onDisconnect() override;
  void onTimer(std::int64_t now) override;

  const std::vector<Update*>& updates() const noexcept { return updates_; }

 private:
  int processUpgrade(jx7::MessageContext& context, jx7::MessageBuffer input);
  int processCancel(jx7::MessageContext& context, jx7::MessageBuffer input,
                    jx7::MessageBuffer output);
  int processClean(jx7::MessageBuffer input);

  std::function<bool()> securedLink_;
  std::vector<Update*> updates_;
};

// The module's factory for the module list.
jx7::Module* newUpdater();

// The bin directory, absolute ([VARIABLES] JX_EX_PATH_BIN, default ".").
tstring binDirectory();
// The SHA-256 of a file in lower-case hex, read in pieces. Throws sys::IOException.
std::string fileSha256(const char* path);

}  // namespace upd
