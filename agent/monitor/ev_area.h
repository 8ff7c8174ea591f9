// EV_Area: one record of the event-log watcher that was sent to the server
// and waits for its acknowledgement (EVENTQU), in the module's pending list
// (oldest first). It keeps the EV_WEVNT as it was sent, so that a resend
// (ADMPSERV) sends the same bytes again.
//
// Loop thread only, as the list is.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/core/work_list.h"

namespace jx7 {

class EV_Area : public WorkList {
 public:
  // Appended to the list at *anchor.
  EV_Area(WorkList** anchor, std::uint32_t sequence, const char logCode[2],
          std::vector<std::uint8_t> message);
  ~EV_Area() override = default;

  std::uint32_t sequence;  // the recordCount it was sent under
  char eventType[2];       // "CN"
  char logCode[2];         // the log's code
  std::int32_t recordNumber;
  std::vector<std::uint8_t> message;  // the EV_WEVNT sent
};

}  // namespace jx7
