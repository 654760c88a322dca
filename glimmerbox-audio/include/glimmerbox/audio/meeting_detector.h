#pragma once
// Whether the user is in a meeting, from three kinds of evidence: the application in front (a
// meeting program, or a browser whose window title names a meeting site), a calendar
// appointment going on now, and sound on both an input and an output device within the last
// 45 seconds (a two-way conversation).
//
// Thread safety: every member may be called from any thread. The timestamps and flags are
// relaxed atomics read and written without a lock, so two callers of is_in_meeting() may both
// move the same timestamp; that is harmless. The rest (calendar signals, the remembered
// application, the focus instants) sits behind one read-write lock that is held only for a few
// field reads and writes, never across I/O, so waiting for it never blocks a runtime thread for
// long.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/audio/device.h"
#include "glimmerbox/audio/receiver.h"
#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/time_source.h"

namespace glimmerbox::audio {

// One timed calendar appointment as the detector keeps it.
struct CalendarSignal {
  std::string id;
  std::string title;
  std::vector<std::string> attendees;
  std::string source;     // "ics" for subscriptions
  std::int64_t start_ms = 0;  // ms since the Unix epoch
  std::int64_t end_ms = 0;
  friend bool operator==(const CalendarSignal&, const CalendarSignal&) = default;
};

// The first signal, in list order, that lasts at most 4 hours, runs at `now_ms` (counting from
// 5 minutes before its start up to its end, exclusive) and is either from a subscription or has
// more than one attendee.
[[nodiscard]] std::optional<CalendarSignal> find_current_calendar_meeting(const std::vector<CalendarSignal>& signals,
                                                                          std::int64_t now_ms);

// The recognition tables the detector is built with.
struct MeetingTables {
  std::vector<std::string> meeting_apps;          // lower case, matched exactly
  std::vector<std::string> browsers;              // lower case, matched exactly
  std::vector<std::string> meeting_url_patterns;  // lower case, searched for in browser titles, in order
};
// The built-in tables: 35 meeting programs, 15 browsers, 30 meeting-site patterns.
[[nodiscard]] const MeetingTables& default_meeting_tables();

// How long an application meeting lasts after its program left the front, unless configured.
inline constexpr std::chrono::seconds kDefaultMeetingGracePeriod{60};

class MeetingDetector final : public AudioSessionGate {
 public:
  explicit MeetingDetector(std::shared_ptr<base::TimeSource> clock = base::system_time_source(),
                           MeetingTables tables = default_meeting_tables(),
                           std::chrono::seconds grace_period = kDefaultMeetingGracePeriod);

  // The application now in front and its window title. A meeting program (or a browser on a
  // meeting site) starts or continues an application meeting; anything else ends it only once
  // the grace period has passed since a meeting program was last in front (until the switch away
  // from it), so short looks at other windows do not split a meeting.
  void on_app_switch(std::string_view app_name, const std::optional<std::string>& window_title);
  // For a browser (`lower_app`, lower case, ".exe" allowed) with a title: the first meeting-site
  // pattern the lower-cased title contains.
  [[nodiscard]] std::optional<std::string> match_meeting_app(std::string_view lower_app,
                                                             const std::optional<std::string>& window_title) const;

  // May latch or end an audio-based meeting (see the .cpp).
  bool is_in_meeting();
  [[nodiscard]] bool has_recent_two_way_audio() const;
  bool is_in_meeting_or_output_active() override;
  // Whether a calendar meeting is going on: an appointment is current and the calendar flag is
  // already set or any audio was heard within 45 seconds.
  [[nodiscard]] bool calendar_meeting_active(const std::vector<CalendarSignal>& signals) const;
  // Why a meeting is going on: the meeting application, "calendar: <title>", or
  // "audio (recent meeting app)"; none otherwise.
  [[nodiscard]] std::optional<std::string> meeting_source() const;

  void record_audio_activity(DeviceType type) override;
  // Ends an application meeting whose grace period is over, then refreshes the
  // calendar flag. The persister's housekeeping and the receiver's batch mode call it.
  void check_grace_period();
  base::Task<void> refresh_meeting_state() override;

  // Replaces the calendar appointments as a whole (the calendar bridge).
  void set_calendar_signals(std::vector<CalendarSignal> signals);
  // The appointment current now, read under the lock.
  [[nodiscard]] std::optional<CalendarSignal> current_calendar_meeting() const;

  // Flags, for the health report and tests.
  [[nodiscard]] bool meeting_app_active() const { return meeting_app_active_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool calendar_meeting() const { return calendar_meeting_.load(std::memory_order_relaxed); }

 private:
  std::int64_t now_ms() const { return static_cast<std::int64_t>(clock_->unix_ms()); }
  bool is_meeting_app(std::string_view lower) const;
  bool is_browser(std::string_view lower) const;
  // Clears the application meeting when the grace period is over; the caller holds the write lock.
  void expire_grace_locked(const char* log_text);

  std::shared_ptr<base::TimeSource> clock_;
  MeetingTables tables_;
  std::chrono::seconds grace_period_;

  std::atomic<std::int64_t> last_input_audio_ms_{0};
  std::atomic<std::int64_t> last_output_audio_ms_{0};
  std::atomic<std::int64_t> meeting_ended_ms_{0};
  std::atomic<std::int64_t> last_meeting_app_ms_{0};
  std::atomic<bool> meeting_app_active_{false};
  std::atomic<bool> in_meeting_{false};
  std::atomic<bool> calendar_meeting_{false};

  mutable std::shared_mutex mutex_;
  // Guarded by mutex_.
  std::vector<CalendarSignal> calendar_signals_;
  std::optional<std::string> current_meeting_app_;
  std::optional<base::Deadline> grace_since_;            // cleared when the grace period ends
  std::optional<base::Deadline> last_meeting_app_seen_;  // never cleared
  bool meeting_app_focused_ = false;
};

}  // namespace glimmerbox::audio
