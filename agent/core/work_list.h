// Work items: one per request a module is working on (a job, a file request,
// an event record, a message-based transfer). WorkList is an item of an
// intrusive doubly linked list whose head pointer a module owns; WorkArea
// remembers the request's message header and number and is found by them;
// JP_Area is a job's work area with its status letter and its JobID, the
// identity with which log lines name the request. The job record and the
// other modules' work items derive from them.
//
// The lists have no lock: they are used on the loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/tstring.h"

namespace jx7 {

// An item of a list. The first item's previous link names the last item, so
// appending needs no walk; the last item's next is null.
class WorkList {
 public:
  WorkList() noexcept = default;
  // Unlinks the item.
  virtual ~WorkList();
  WorkList(const WorkList&) = delete;
  WorkList& operator=(const WorkList&) = delete;

  // Appends the item at the end of the list whose head is *anchor (the item
  // must be in no list).
  void appendTo(WorkList** anchor) noexcept;
  // Takes the item out of its list; nothing when it is in none.
  void unlink() noexcept;
  // The items from this one to the end of the list.
  virtual std::int32_t count() const noexcept;
  // The first item from this one on with the request number and client; the
  // base finds nothing.
  virtual WorkList* find(std::int32_t requestNumber, std::uint16_t client);

  WorkList** anchor() const noexcept { return anchor_; }
  WorkList* previous() const noexcept { return previous_; }
  WorkList* next() const noexcept { return next_; }

 private:
  WorkList** anchor_ = nullptr;
  WorkList* previous_ = nullptr;
  WorkList* next_ = nullptr;
};

// The 16-byte message header of a request: name, version, client, user id.
inline constexpr std::size_t kRequestHeaderSize = 16;

class WorkArea : public WorkList {
 public:
  // Copies the request's header, keeps its number and appends the item to
  // the list at *anchor (null: in no list).
  WorkArea(WorkList** anchor, const std::uint8_t header[kRequestHeaderSize],
           std::int32_t requestNumber) noexcept;

  WorkList* find(std::int32_t requestNumber, std::uint16_t client) override;

  const std::uint8_t* requestHeader() const noexcept { return header_; }
  std::uint16_t client() const noexcept;
  std::int32_t userId() const noexcept;
  std::int32_t requestNumber() const noexcept { return requestNumber_; }

 private:
  std::uint8_t header_[kRequestHeaderSize];
  std::int32_t requestNumber_;
};

// The identity of a request for log and report lines.
class JobID {
 public:
  static constexpr std::size_t kTypeSize = 8;
  static constexpr std::size_t kMaxName = 200;

  // The name is taken up to its NUL or 200 characters, trailing blanks cut;
  // the type's first 8 characters, blank-padded.
  JobID(std::uint16_t client, std::int32_t userId, std::int32_t requestNumber, const char* type,
        const char* name);
  virtual ~JobID() = default;

  // reportMessage with the value's decimal text and "|".
  virtual void reportValue64(std::int32_t number, std::int64_t value, bool report);
  virtual void reportValue(std::int32_t number, std::int32_t value, bool report);
  // Nothing unless `report`; number 0 writes the text as a plain log line,
  // another logs the number with the text as its inserts.
  virtual void reportMessage(std::int32_t number, const char* text, bool report);
  // The text as a plain log line.
  virtual void logText(const char* text);
  // Writes "name|number|" (NUL-terminated; the buffer holds 215 bytes) and
  // returns the position of the NUL.
  virtual char* formatInsert(char* buffer) const;
  // Logs the number with the insert of formatInsert.
  virtual void log(std::int32_t number);

  std::int32_t userId;
  std::int32_t requestNumber;
  std::int32_t requestNumber2;
  std::uint16_t client;
  char type[kTypeSize];
  char name[kMaxName + 1];
};

// Status letters of a job.
inline constexpr char kJobWaiting = 'W';
inline constexpr char kJobRunning = 'R';
inline constexpr char kJobEnded = 'E';
inline constexpr char kJobAborted = 'A';
inline constexpr char kJobCancelled = 'V';

class JP_Area : public WorkArea {
 public:
  // Appended to the list at *anchor (re-attached jobs).
  JP_Area(WorkList** anchor, const std::uint8_t header[kRequestHeaderSize],
          std::int32_t requestNumber, const char* type, const char* name);
  // Detached: in no list until the job module links it (appendTo).
  JP_Area(const std::uint8_t header[kRequestHeaderSize], std::int32_t requestNumber,
          const char* type, const char* name);
  ~JP_Area() override;

  // Stores the status and keeps the return code by the letter's rule: "E"
  // resets it to 0; "A" sets it to the value (123 when that is 0 too) while
  // it is 0; "V" takes a non-zero value; "R" becomes the last running status.
  // Traced at jcl level '3'.
  virtual void setStatus(char status, std::int32_t value);
  // When not running: setStatus with the last running status and 0.
  virtual void finish();
  virtual bool isEnded() const noexcept;    // "A", "E" or "V"
  virtual bool isRunning() const noexcept;  // "R" or "W"
  virtual std::int32_t jobNumber() const = 0;

  JobID* jobId;
  std::int32_t exstajCount = 0;
  char lastMessageName[8];
  char status = 0;
  char cancelMark = 0;
  char lastRunningStatus = kJobWaiting;
  std::int32_t returnCode = 0;
};

}  // namespace jx7
