#include "agent/monitor/ev_area.h"

#include <utility>

#include "agent/monitor/event_record.h"

namespace jx7 {

EV_Area::EV_Area(WorkList** anchor, std::uint32_t sequence, const char logCode[2],
                 std::vector<std::uint8_t> message)
    : sequence(sequence),
      eventType{'C', 'N'},
      logCode{logCode[0], logCode[1]},
      recordNumber(ev::eventRecordNumber(message)),
      message(std::move(message)) {
  appendTo(anchor);
}

}  // namespace jx7
