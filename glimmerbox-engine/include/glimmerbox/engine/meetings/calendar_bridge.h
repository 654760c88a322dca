#pragma once
// Hands the desktop side's calendar appointments to the meeting detector (log target
// "glimmerbox_engine::calendar_bridge"). Each "calendar_events" batch on the event bus comes
// from one source (the system calendar or the ICS subscriptions): its timed appointments
// replace the earlier appointments of that source and leave the other source's alone, and the
// detector's calendar flag is refreshed after every batch. A batch that cannot be read as a
// whole is ignored, so the signals of the last good batch stay; the same holds for a batch
// with no timed appointment (a failed download publishes nothing that would clear them).
//
// Thread safety: one task drives a bridge; signals() may be read from the same task or after
// it ended.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "glimmerbox/audio/meeting_detector.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::events {
class EventBus;
class EventSubscription;
struct Event;
}  // namespace glimmerbox::events

namespace glimmerbox::engine::meetings {

class CalendarBridge {
 public:
  explicit CalendarBridge(std::shared_ptr<audio::MeetingDetector> detector);

  // Applies one bus event. Returns the number of signals the batch gave, or nothing when the
  // event was not a readable "calendar_events" batch (ignored without a log).
  std::optional<std::size_t> apply(const events::Event& event);

  // Reads `subscription` until its stream ends ("calendar bridge: event stream ended").
  base::Task<void> run(events::EventSubscription subscription);

  // The list last handed to the detector, in its order: survivors first, then the last batch.
  [[nodiscard]] const std::vector<audio::CalendarSignal>& signals() const { return signals_; }

 private:
  std::shared_ptr<audio::MeetingDetector> detector_;
  // The bridge is the detector's only writer of calendar signals, so this copy is the list the
  // detector holds; each update replaces the detector's list as a whole.
  std::vector<audio::CalendarSignal> signals_;
};

// The engine's task: subscribes to "calendar_events" on `bus` (the process-wide bus when null)
// and runs a bridge over `detector` until the stream ends.
base::Task<void> run_calendar_bridge(std::shared_ptr<audio::MeetingDetector> detector,
                                     std::shared_ptr<events::EventBus> bus = nullptr);

}  // namespace glimmerbox::engine::meetings
