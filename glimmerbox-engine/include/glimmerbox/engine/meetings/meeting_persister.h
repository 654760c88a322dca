#pragma once
// Turns the meeting detector's answer into rows of `meetings` (log target
// "glimmerbox_engine::meeting_persister"): every pass (5 s) it lets the detector expire an
// ended application meeting, asks whether a meeting is going on, and on a change opens a row
// (or reopens the row of the same source that ended within 120 seconds) or closes the row it
// opened. While a manual meeting holds the slot, changes of the answer write nothing. At start
// it closes rows an earlier run left open. Each row it opens or reopens is announced as
// "meeting_started" on the event bus (with the current appointment's title and attendees), each
// one it ends as "meeting_ended", so the calendar's speaker naming runs without any page.
//
// A failed insert is tried again on the next pass (the detector's answer is not taken as seen),
// and a failed close is kept and tried again on every pass until it succeeds, so a passing
// database error neither loses a meeting nor leaves one open until the next start.
//
// Thread safety: one task drives an instance; pass() and close_orphans() never run at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/base/task.h"
#include "glimmerbox/base/time_source.h"

namespace glimmerbox::db {
class DatabaseManager;
}
namespace glimmerbox::audio {
class MeetingDetector;
struct CalendarSignal;
}  // namespace glimmerbox::audio
namespace glimmerbox::events {
class EventBus;
}
namespace glimmerbox::engine::server {
struct ActiveMeetingCell;
}

namespace glimmerbox::engine::meetings {

inline constexpr std::chrono::seconds kPersisterPass{5};
inline constexpr std::int64_t kReopenWindowSeconds = 120;

class MeetingPersister {
 public:
  // `bus` hears "meeting_started" when a row is opened or reopened and "meeting_ended" when it
  // is closed (the calendar's title and attendees with the start, when an appointment is
  // current); null: the process-wide bus.
  MeetingPersister(std::shared_ptr<db::DatabaseManager> db, std::shared_ptr<audio::MeetingDetector> detector,
                   std::shared_ptr<server::ActiveMeetingCell> manual_meeting,
                   std::shared_ptr<events::EventBus> bus = nullptr);

  // Closes the rows left open (their end becomes now); failures are logged.
  base::Task<void> close_orphans();
  // One pass without the wait before it.
  base::Task<void> pass();
  // close_orphans(), then a pass every `interval` on `clock`, until cancelled.
  base::Task<void> run(std::shared_ptr<base::TimeSource> clock = base::system_time_source(),
                       std::chrono::milliseconds interval = kPersisterPass);

  // The row this persister opened and has not closed.
  [[nodiscard]] std::optional<std::int64_t> tracking_id() const { return tracking_id_; }
  // A row whose close failed, tried again on the next pass.
  [[nodiscard]] std::optional<std::int64_t> pending_close() const { return pending_close_; }

 private:
  base::Task<bool> start_meeting();  // false: the insert failed
  base::Task<void> end_meeting();
  base::Task<bool> close_row(std::int64_t id);
  std::optional<std::int64_t> manual_id() const;
  void announce(std::string_view event, const std::string& app, const std::optional<audio::CalendarSignal>& appointment);

  std::shared_ptr<db::DatabaseManager> db_;
  std::shared_ptr<audio::MeetingDetector> detector_;
  std::shared_ptr<server::ActiveMeetingCell> manual_meeting_;
  std::shared_ptr<events::EventBus> bus_;
  std::optional<std::int64_t> tracking_id_;
  std::string tracking_app_;  // the source text of the tracked row, for its end's announcement
  std::optional<std::int64_t> pending_close_;
  bool was_in_meeting_ = false;
};

// The engine's task: a persister over these, run until cancelled.
base::Task<void> run_meeting_persister(std::shared_ptr<db::DatabaseManager> db,
                                       std::shared_ptr<audio::MeetingDetector> detector,
                                       std::shared_ptr<server::ActiveMeetingCell> manual_meeting);

}  // namespace glimmerbox::engine::meetings
