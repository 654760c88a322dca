#include "glimmerbox/audio/meeting_detector.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "glimmerbox/base/fmt_shared.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/text.h"

// Three ways into a meeting:
//   application  a meeting program is in front; it stays a meeting for the grace period (60
//                seconds unless configured) after the program was last in front, so a quick
//                look at the notes does not end it;
//   audio        a meeting program was in front within 300 seconds and both directions carried
//                sound within 45 seconds; every confirmation slides the 300-second window, and
//                after such a meeting ends two-way audio counts again only after 120 seconds
//                (otherwise the tail of the call would restart it at once);
//   calendar     an appointment is current and sound was heard within 45 seconds; once flagged
//                it stays flagged for as long as the appointment is current.

namespace glimmerbox::audio {

namespace {

constexpr std::int64_t kTwoWayAudioWindowMs = 45'000;
constexpr std::int64_t kAudioMeetingWindowMs = 300'000;
constexpr std::int64_t kCooldownMs = 120'000;
constexpr std::int64_t kMaxCalendarMeetingMs = 14'400'000;  // longer entries (all-day) never count
constexpr std::int64_t kCalendarLeadMs = 300'000;
constexpr std::chrono::seconds kRecentMeetingApp{299};

const auto& meeting_detector_log() {
  static const auto l = base::logger("glimmerbox_audio::meeting_detector");
  return l;
}

// "61.004s".
std::string seconds_text(base::Clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

// `lower` without a trailing ".exe", for names of at least four characters.
std::optional<std::string_view> without_exe(std::string_view lower) {
  if (lower.size() >= 4 && lower.ends_with(".exe")) return lower.substr(0, lower.size() - 4);
  return std::nullopt;
}

bool contains(const std::vector<std::string>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool recent(std::int64_t then_ms, std::int64_t now_ms, std::int64_t window_ms) {
  return then_ms > 0 && now_ms - then_ms < window_ms;
}

}  // namespace

std::optional<CalendarSignal> find_current_calendar_meeting(const std::vector<CalendarSignal>& signals,
                                                            std::int64_t now_ms) {
  for (const CalendarSignal& s : signals) {
    if (s.end_ms - s.start_ms > kMaxCalendarMeetingMs) continue;
    if (s.start_ms - kCalendarLeadMs > now_ms || now_ms >= s.end_ms) continue;
    if (s.source == "ics" || s.attendees.size() > 1) return s;
  }
  return std::nullopt;
}

MeetingDetector::MeetingDetector(std::shared_ptr<base::TimeSource> clock, MeetingTables tables,
                                 std::chrono::seconds grace_period)
    : clock_(std::move(clock)), tables_(std::move(tables)), grace_period_(grace_period) {}

bool MeetingDetector::is_meeting_app(std::string_view lower) const {
  if (contains(tables_.meeting_apps, lower)) return true;
  const auto bare = without_exe(lower);
  return bare && contains(tables_.meeting_apps, *bare);
}

bool MeetingDetector::is_browser(std::string_view lower) const {
  if (contains(tables_.browsers, lower)) return true;
  const auto bare = without_exe(lower);
  return bare && contains(tables_.browsers, *bare);
}

std::optional<std::string> MeetingDetector::match_meeting_app(std::string_view lower_app,
                                                              const std::optional<std::string>& window_title) const {
  if (!window_title || !is_browser(lower_app)) return std::nullopt;
  const std::string title = base::ascii_lower(*window_title);
  for (const std::string& pattern : tables_.meeting_url_patterns) {
    if (title.find(pattern) != std::string::npos) return pattern;
  }
  return std::nullopt;
}

void MeetingDetector::on_app_switch(std::string_view app_name, const std::optional<std::string>& window_title) {
  const std::string lower = base::ascii_lower(app_name);
  std::optional<std::string> pattern = match_meeting_app(lower, window_title);
  const bool meeting = is_meeting_app(lower) || pattern.has_value();
  const base::Deadline now = clock_->now();
  std::unique_lock lock(mutex_);
  if (meeting) {
    const bool was_focused = meeting_app_focused_;
    meeting_app_focused_ = true;
    grace_since_ = now;
    last_meeting_app_seen_ = now;
    last_meeting_app_ms_.store(now_ms(), std::memory_order_relaxed);
    current_meeting_app_ = pattern ? fmt::format("{} ({})", app_name, *pattern) : std::string(app_name);
    if (!was_focused && !meeting_app_active_.load(std::memory_order_relaxed)) {
      meeting_detector_log()->debug("meeting detected: app={}", app_name);
    }
    meeting_app_active_.store(true, std::memory_order_relaxed);
    return;
  }
  // Leaving a meeting program: it was in front until now, so the grace period (and the audio
  // window) count from this moment, not from when it came to the front. Otherwise a meeting
  // held longer than the grace period would end at the first glance at another window.
  if (std::exchange(meeting_app_focused_, false)) {
    grace_since_ = now;
    last_meeting_app_seen_ = now;
    last_meeting_app_ms_.store(now_ms(), std::memory_order_relaxed);
  }
  if (!grace_since_) {
    meeting_app_active_.store(false, std::memory_order_relaxed);
    return;
  }
  expire_grace_locked("meeting ended: away for {}");
}

void MeetingDetector::expire_grace_locked(const char* log_text) {
  if (!grace_since_) return;
  const auto away = clock_->now() - *grace_since_;
  if (std::chrono::duration_cast<std::chrono::seconds>(away) < grace_period_) return;
  if (meeting_app_active_.load(std::memory_order_relaxed)) meeting_detector_log()->debug(fmt::runtime(log_text), seconds_text(away));
  meeting_app_active_.store(false, std::memory_order_relaxed);
  current_meeting_app_.reset();
  grace_since_.reset();
}

bool MeetingDetector::has_recent_two_way_audio() const {
  const std::int64_t now = now_ms();
  if (recent(meeting_ended_ms_.load(std::memory_order_relaxed), now, kCooldownMs)) return false;
  return recent(last_input_audio_ms_.load(std::memory_order_relaxed), now, kTwoWayAudioWindowMs) &&
         recent(last_output_audio_ms_.load(std::memory_order_relaxed), now, kTwoWayAudioWindowMs);
}

bool MeetingDetector::is_in_meeting() {
  if (meeting_app_active_.load(std::memory_order_relaxed) || calendar_meeting_.load(std::memory_order_relaxed)) {
    return true;
  }
  const std::int64_t now = now_ms();
  if (recent(last_meeting_app_ms_.load(std::memory_order_relaxed), now, kAudioMeetingWindowMs) &&
      has_recent_two_way_audio()) {
    last_meeting_app_ms_.store(now, std::memory_order_relaxed);
    in_meeting_.store(true, std::memory_order_relaxed);
    return true;
  }
  if (in_meeting_.exchange(false, std::memory_order_relaxed)) meeting_ended_ms_.store(now, std::memory_order_relaxed);
  return false;
}

bool MeetingDetector::is_in_meeting_or_output_active() {
  const bool in_meeting = is_in_meeting();
  return in_meeting || recent(last_output_audio_ms_.load(std::memory_order_relaxed), now_ms(), kTwoWayAudioWindowMs);
}

bool MeetingDetector::calendar_meeting_active(const std::vector<CalendarSignal>& signals) const {
  const std::int64_t now = now_ms();
  if (!find_current_calendar_meeting(signals, now)) return false;
  return calendar_meeting_.load(std::memory_order_relaxed) ||
         recent(last_input_audio_ms_.load(std::memory_order_relaxed), now, kTwoWayAudioWindowMs) ||
         recent(last_output_audio_ms_.load(std::memory_order_relaxed), now, kTwoWayAudioWindowMs);
}

std::optional<std::string> MeetingDetector::meeting_source() const {
  std::shared_lock lock(mutex_);
  if (current_meeting_app_) return current_meeting_app_;
  if (calendar_meeting_.load(std::memory_order_relaxed)) {
    if (auto current = find_current_calendar_meeting(calendar_signals_, now_ms())) return "calendar: " + current->title;
  }
  if (has_recent_two_way_audio() && last_meeting_app_seen_ &&
      std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - *last_meeting_app_seen_) <= kRecentMeetingApp) {
    return std::string("audio (recent meeting app)");
  }
  return std::nullopt;
}

void MeetingDetector::record_audio_activity(DeviceType type) {
  (type == DeviceType::kInput ? last_input_audio_ms_ : last_output_audio_ms_).store(now_ms(), std::memory_order_relaxed);
  // Called for every audible segment: never wait for the lock here.
  std::shared_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  calendar_meeting_.store(calendar_meeting_active(calendar_signals_), std::memory_order_relaxed);
}

void MeetingDetector::check_grace_period() {
  std::unique_lock lock(mutex_);
  if (!meeting_app_focused_) expire_grace_locked("meeting grace period expired after {}");
  calendar_meeting_.store(calendar_meeting_active(calendar_signals_), std::memory_order_relaxed);
}

base::Task<void> MeetingDetector::refresh_meeting_state() {
  check_grace_period();
  co_return;
}

void MeetingDetector::set_calendar_signals(std::vector<CalendarSignal> signals) {
  std::unique_lock lock(mutex_);
  calendar_signals_ = std::move(signals);
  calendar_meeting_.store(calendar_meeting_active(calendar_signals_), std::memory_order_relaxed);
}

std::optional<CalendarSignal> MeetingDetector::current_calendar_meeting() const {
  std::shared_lock lock(mutex_);
  return find_current_calendar_meeting(calendar_signals_, now_ms());
}

}  // namespace glimmerbox::audio
