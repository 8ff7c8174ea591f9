// ft::Statistic, a transfer's running statistic: the body of its FTXSTA
// message (files and directories, how many were sent and confirmed, bytes,
// the state letter and its time, the last error with its inserts), kept in
// the header of the transfer's status store so that it survives a restart of
// the agent. ft::StatisticTask sends it to the server periodically.
//
// Threads: the session's thread changes the counters and the state; the
// loop thread copies the body into messages (the task). Every field is a
// relaxed atomic of the mapping, so a message may carry counters from the
// middle of an update, never a torn word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/filetransfer/store_session.h"

namespace ft {

class Statistic {
 public:
  // The counters of the body (the sender keeps most of them).
  enum class Counter {
    kFilesTotal,
    kFilesSent,
    kFilesSuccessful,
    kFileSize,
    kDirTotal,
    kSentSize,
    kCompressedSize,
    kDatastreamSize,
    kCount,  // the message counter
    kDirSent,
    kRecords,
    kDirSuccessful,
  };
  // Bytes of the fixed part and of the text area (text and NUL).
  static constexpr std::size_t kFixedSize = 120;
  static constexpr std::size_t kTextArea = 1024;

  // Points at the session's mapped store header and writes the id, 'S', the
  // name "FTXSTA  ", version "01" and the header numbers (when not 0); the
  // counters keep their values.
  void initializeIntern(StoreSession& session);
  // Points at the header, sets count 1 and the totals from the store's
  // records ('F': files and their sizes, 'D': directories). A run that built
  // its store begins here: the counters of what it sends start at 0 (a
  // store an earlier run of the same id left holds that run's).
  void initialize(StoreSession& session);
  // Null: no store mapped.
  bool isSet() const noexcept { return header_ != nullptr; }
  void clear() noexcept { header_ = nullptr; }

  // msl_no and the text (null: none); a text longer than 1023 bytes is cut
  // there. Nothing without a statistic.
  void setError(std::int32_t number, const char* text);
  // The state letter; every state but 'R' stamps end_time (UTC). Then setError.
  void setState(char state, std::int32_t number, const char* text);
  // The state letter, 'S' without a statistic.
  char state() const noexcept;
  std::int32_t errorNumber() const noexcept;

  std::int64_t get(Counter counter) const noexcept;
  void set(Counter counter, std::int64_t value) noexcept;
  void add(Counter counter, std::int64_t delta) noexcept;

  // 120, or 120 + the text with its NUL.
  std::size_t getLength() const noexcept;
  // Copies the message (getLength() bytes; a stored text cut to 1024 bytes
  // and terminated) into `buffer` and then counts it (the copy carries the
  // count before). OutOfBoundsException when it does not fit; 0 without a
  // statistic.
  std::size_t toBytes(std::uint8_t* buffer, std::size_t capacity);
  // The same as a new byte vector (empty without a statistic).
  std::vector<std::uint8_t> toMessage();

 private:
  std::uint8_t* body() const noexcept;
  std::uint8_t* header_ = nullptr;
};

// Sends the session's FTXSTA every ft_stat_timer seconds (loop thread).
class StatisticTask : public SessionTask {
 public:
  using SessionTask::SessionTask;
  void run() override;
};

}  // namespace ft
