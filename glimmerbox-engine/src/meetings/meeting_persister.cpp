#include "glimmerbox/engine/meetings/meeting_persister.h"

#include <mutex>
#include <string>
#include <utility>

#include "glimmerbox/audio/meeting_detector.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/db/meeting_rows.h"
#include "glimmerbox/engine/meetings/calendar_speaker_naming.h"
#include "glimmerbox/events/event_bus.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::meetings {

namespace {

const auto& meeting_persister_log() {
  static const auto l = base::logger("glimmerbox_engine::meeting_persister");
  return l;
}

std::string optional_id(const std::optional<std::int64_t>& id) {
  return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
}

std::string join_attendees(const std::vector<std::string>& attendees) {
  std::string out;
  for (const std::string& name : attendees) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

MeetingPersister::MeetingPersister(std::shared_ptr<db::DatabaseManager> db,
                                   std::shared_ptr<audio::MeetingDetector> detector,
                                   std::shared_ptr<server::ActiveMeetingCell> manual_meeting,
                                   std::shared_ptr<events::EventBus> bus)
    : db_(std::move(db)),
      detector_(std::move(detector)),
      manual_meeting_(std::move(manual_meeting)),
      bus_(bus ? std::move(bus) : events::init_event_bus()) {}

// Tells the engine's listeners (the calendar's speaker naming) that a meeting began or ended.
void MeetingPersister::announce(std::string_view event, const std::string& app,
                                const std::optional<audio::CalendarSignal>& appointment) {
  MeetingEventData data;
  data.app = app;
  data.timestamp = base::now_utc();
  if (appointment) {
    data.calendar_title = appointment->title;
    data.calendar_attendees = appointment->attendees;
  }
  if (auto sent = bus_->send(event, data); !sent) {
    meeting_persister_log()->warn("meeting persister: {} not announced: {}", event, sent.error().message);
  }
}

std::optional<std::int64_t> MeetingPersister::manual_id() const {
  std::lock_guard lock(manual_meeting_->mutex);
  return manual_meeting_->id;
}

base::Task<void> MeetingPersister::close_orphans() {
  auto closing = db::close_open_meetings(*db_);
  auto closed = co_await std::move(closing);
  if (!closed) {
    meeting_persister_log()->warn("meeting persister: failed to close orphaned meetings: {}", closed.error().message);
  } else if (*closed == 0) {
    meeting_persister_log()->debug("meeting persister: no orphaned meetings");
  } else {
    meeting_persister_log()->info("meeting persister: closed {} orphaned meeting(s)", *closed);
  }
  tracking_id_.reset();
  was_in_meeting_ = false;
}

base::Task<void> MeetingPersister::pass() {
  if (pending_close_) {
    auto closing = close_row(*pending_close_);
    if (co_await std::move(closing)) pending_close_.reset();
  }
  detector_->check_grace_period();
  const bool in_meeting = detector_->is_in_meeting();
  bool seen = true;
  if (!was_in_meeting_ && in_meeting) {
    auto starting = start_meeting();
    // A failed insert leaves the answer unseen, so the next pass tries again.
    seen = co_await std::move(starting);
  } else if (was_in_meeting_ && !in_meeting) {
    auto ending = end_meeting();
    co_await std::move(ending);
  } else {
    meeting_persister_log()->debug("meeting persister: tick (in_meeting={}, tracking_id={})", in_meeting, optional_id(tracking_id_));
  }
  was_in_meeting_ = seen ? in_meeting : was_in_meeting_;
}

base::Task<bool> MeetingPersister::start_meeting() {
  if (auto manual = manual_id()) {
    meeting_persister_log()->debug("meeting persister: manual meeting active (id={}), skipping auto-detection", optional_id(manual));
    co_return true;
  }
  const std::string source = detector_->meeting_source().value_or("unknown");

  auto finding = db::find_recent_meeting(*db_, source, kReopenWindowSeconds);
  auto recent = co_await std::move(finding);
  if (!recent) {
    meeting_persister_log()->warn("meeting persister: failed to find recent meeting: {}, inserting new", recent.error().message);
  } else if (*recent) {
    const std::int64_t id = (*recent)->id;
    auto reopening = db::reopen_meeting(*db_, id);
    auto reopened = co_await std::move(reopening);
    if (reopened) {
      tracking_id_ = id;
      tracking_app_ = source;
      meeting_persister_log()->info("meeting persister: reopened recent meeting (id={}, app={})", id, source);
      announce("meeting_started", source, detector_->current_calendar_meeting());
      co_return true;
    }
    meeting_persister_log()->warn("meeting persister: failed to reopen meeting {}: {}, inserting new", id, reopened.error().message);
  }

  // The appointment labels the row whatever found the meeting.
  const std::optional<audio::CalendarSignal> appointment = detector_->current_calendar_meeting();
  const std::string detection = appointment ? "calendar" : "app";
  std::optional<std::string> title;
  std::optional<std::string> attendees;
  if (appointment) {
    title = appointment->title;
    attendees = join_attendees(appointment->attendees);
  }
  auto inserting = db::insert_meeting(*db_, source, detection, std::move(title), std::move(attendees));
  auto inserted = co_await std::move(inserting);
  if (!inserted) {
    meeting_persister_log()->error("meeting persister: failed to insert meeting: {}", inserted.error().message);
    co_return false;
  }
  tracking_id_ = *inserted;
  tracking_app_ = source;
  meeting_persister_log()->info("meeting persister: meeting started (id={}, app={}, source={})", *inserted, source, detection);
  announce("meeting_started", source, appointment);
  co_return true;
}

base::Task<void> MeetingPersister::end_meeting() {
  if (auto manual = manual_id()) {
    meeting_persister_log()->debug("meeting persister: manual meeting active (id={}), skipping auto-end", optional_id(manual));
    co_return;
  }
  if (!tracking_id_) co_return;
  const std::int64_t id = *std::exchange(tracking_id_, std::nullopt);
  // Announced whether or not the close is written now: the meeting is over either way.
  announce("meeting_ended", tracking_app_, std::nullopt);
  auto closing = close_row(id);
  if (!co_await std::move(closing)) pending_close_ = id;
}

base::Task<bool> MeetingPersister::close_row(std::int64_t id) {
  auto ending = db::end_meeting(*db_, id);
  auto ended = co_await std::move(ending);
  if (!ended) {
    meeting_persister_log()->error("meeting persister: failed to end meeting {}: {}", id, ended.error().message);
    co_return false;
  }
  meeting_persister_log()->info("meeting persister: meeting ended (id={})", id);
  co_return true;
}

base::Task<void> MeetingPersister::run(std::shared_ptr<base::TimeSource> clock, std::chrono::milliseconds interval) {
  auto orphans = close_orphans();
  co_await std::move(orphans);
  for (;;) {
    auto sleeping = clock->sleep_for(interval);
    co_await std::move(sleeping);
    auto passing = pass();
    co_await std::move(passing);
  }
}

base::Task<void> run_meeting_persister(std::shared_ptr<db::DatabaseManager> db,
                                       std::shared_ptr<audio::MeetingDetector> detector,
                                       std::shared_ptr<server::ActiveMeetingCell> manual_meeting) {
  MeetingPersister persister(std::move(db), std::move(detector), std::move(manual_meeting), nullptr);
  auto running = persister.run();
  co_await std::move(running);
}

}  // namespace glimmerbox::engine::meetings
