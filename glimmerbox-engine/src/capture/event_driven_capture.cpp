#include "glimmerbox/engine/capture/event_driven_capture.h"

#include <algorithm>

#include <fmt/format.h>

#include "debug_format.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/screen/frame_comparer.h"
#include "glimmerbox/screen/monitors.h"

namespace glimmerbox::engine::capture {
namespace {

auto log() { return base::logger("glimmerbox_engine::event_driven_capture"); }

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The loop's own state beyond the scheduler.
struct LoopState {
  std::optional<screen::FrameComparer> comparer;
  std::optional<std::int64_t> last_content_hash;
  Clock::time_point last_write;
  std::uint32_t consecutive_errors = 0;
};

void notify(const MonitorCaptureInputs& inputs, CaptureEvent event) {
  if (inputs.observer) inputs.observer(event);
}

// The bookkeeping of a stored frame, shared by the start-up capture and the loop.
void record_stored(MonitorCaptureInputs& inputs, LoopState& state, const CaptureStored& stored,
                   const screen::CaptureTrigger& trigger) {
  state.last_content_hash = stored.result.content_hash;
  state.last_write = Clock::now();
  if (inputs.metrics) {
    inputs.metrics->record_frame_captured();
    inputs.metrics->record_db_write(milliseconds(stored.result.duration_ms));
  }
  if (inputs.hot_frame_cache) inputs.hot_frame_cache->push(inputs.context.device_name, stored.result, trigger);
}

const screen::RgbaImage& outcome_image(const CaptureOutcome& outcome) {
  if (const auto* stored = std::get_if<CaptureStored>(&outcome)) return stored->image;
  return std::get<CaptureSkipped>(outcome).image;
}

// Runs one decision under the loop's time limit. Outer nullopt: it timed out.
base::Task<std::optional<base::Result<CaptureOutcome>>> run_capture(const MonitorCaptureInputs& inputs,
                                                                    const screen::CaptureTrigger& trigger,
                                                                    std::optional<std::int64_t> last_hash,
                                                                    Clock::time_point last_write,
                                                                    std::optional<milliseconds> limit) {
  base::Task<base::Result<CaptureOutcome>> capture = do_event_capture(inputs.context, trigger, last_hash, last_write);
  if (!limit) co_return co_await std::move(capture);
  auto limited = co_await base::with_timeout(*limit, std::move(capture));
  if (!limited) co_return std::nullopt;
  co_return std::move(*limited);
}

}  // namespace

CaptureScheduler::CaptureScheduler(const screen::CaptureConfig& config, Instant now)
    : config_(config), last_capture_(now), last_visual_check_(now) {}

void CaptureScheduler::apply_profile(const screen::PowerProfile& profile) {
  config_.min_capture_interval_ms = profile.min_capture_interval_ms;
  config_.idle_capture_interval_ms = profile.idle_capture_interval_ms;
  config_.visual_check_interval_ms = profile.visual_check_interval_ms;
  config_.visual_change_threshold = profile.visual_change_threshold;
}

bool CaptureScheduler::min_interval_passed(Instant now) const {
  return now - last_capture_ >= milliseconds(config_.min_capture_interval_ms);
}

bool CaptureScheduler::debounced(Instant now) const { return !min_interval_passed(now); }

CaptureScheduler::Due CaptureScheduler::poll(Instant now, std::uint64_t now_unix_ms, std::uint64_t last_key_down_ms) {
  // Typing, on the wall clock the keyboard hook writes; a key "in the future" counts as now.
  const std::uint64_t since_key = last_key_down_ms == 0 ? UINT64_MAX
                                  : now_unix_ms > last_key_down_ms ? now_unix_ms - last_key_down_ms
                                                                   : 0;
  const bool typing_now = last_key_down_ms != 0 && since_key < static_cast<std::uint64_t>(kTypingWindow.count());
  if (was_typing_) {
    if (!typing_now && since_key >= config_.typing_pause_delay_ms) {
      was_typing_ = false;
      // A burst that ends inside the debounce interval produces no capture at all.
      if (min_interval_passed(now)) return Due::kTypingPause;
    }
  } else if (typing_now) {
    was_typing_ = true;
  }

  if (now - last_capture_ >= milliseconds(config_.idle_capture_interval_ms)) return Due::kIdle;
  if (visual_check_enabled() && min_interval_passed(now) &&
      now - last_visual_check_ >= milliseconds(config_.visual_check_interval_ms)) {
    last_visual_check_ = now;
    return Due::kVisualCheck;
  }
  return Due::kNothing;
}

ErrorLogLevel capture_error_log_level(std::uint32_t consecutive_errors) {
  if (consecutive_errors == 1) return ErrorLogLevel::kError;
  if (consecutive_errors % 100 == 0) return ErrorLogLevel::kWarning;
  return ErrorLogLevel::kDebug;
}

base::Task<void> run_event_driven_capture(MonitorCaptureInputs inputs) {
  using Kind = screen::CaptureTrigger::Kind;
  const std::uint32_t id = inputs.context.monitor.id;
  log()->info("event-driven capture started for monitor {} (device: {})", id, inputs.context.device_name);

  CaptureScheduler scheduler(inputs.config, Clock::now());
  LoopState state;
  state.last_write = Clock::now();
  // The comparer exists only when the visual check is on at start; a profile that enables it
  // later changes its spacing but cannot create one.
  if (scheduler.visual_check_enabled()) state.comparer.emplace();

  std::atomic<bool>& locked = screen::screen_locked();
  const screen::CaptureTrigger manual = screen::CaptureTrigger::of(Kind::kManual);

  if (locked.load()) {
    log()->info("screen is locked on startup, skipping initial capture for monitor {}", id);
  } else {
    co_await base::sleep_for(inputs.timing.startup_delay);
    scheduler.capture_completed(Clock::now() - inputs.timing.startup_delay);
    auto outcome = co_await run_capture(inputs, manual, std::nullopt, state.last_write, std::nullopt);
    if (!*outcome) {
      log()->warn("startup capture failed for monitor {}: {}", id, (*outcome).error().message);
      notify(inputs, CaptureEvent{CaptureEvent::Kind::kError, manual, true, std::nullopt, {}, (*outcome).error().message});
    } else {
      scheduler.capture_completed(Clock::now());
      if (state.comparer) (void)state.comparer->compare(outcome_image(**outcome));
      if (auto* stored = std::get_if<CaptureStored>(&**outcome)) {
        record_stored(inputs, state, *stored, manual);
        log()->info("startup capture for monitor {}: frame_id={}, dur={}ms", id, stored->result.frame_id,
                    stored->result.duration_ms);
        notify(inputs, CaptureEvent{CaptureEvent::Kind::kStored, manual, true, stored->result, stored->timings, {}});
      } else {
        notify(inputs, CaptureEvent{CaptureEvent::Kind::kSkipped, manual, true, std::nullopt, {}, {}});
      }
    }
  }

  for (;;) {
    // 1. Nothing happens while the screen is locked; triggers wait in the channel.
    if (locked.load()) {
      co_await base::sleep_for(inputs.timing.poll_interval);
      continue;
    }

    // 2. Power profile.
    if (inputs.power_profile && inputs.power_profile->has_changed()) {
      const screen::PowerProfile profile = inputs.power_profile->borrow_and_update();
      log()->debug("applying power profile {} to monitor {}", profile.display_name, id);
      scheduler.apply_profile(profile);
    }

    // 3. A trigger from outside.
    std::optional<screen::CaptureTrigger> pending;
    std::optional<base::BroadcastResult<screen::CaptureTrigger>> received;
    if (inputs.triggers) {
      received = inputs.triggers->try_recv();
    } else {
      received = base::BroadcastResult<screen::CaptureTrigger>(
          std::unexpected(base::BroadcastRecvError{base::BroadcastRecvError::Kind::kClosed, 0}));
    }
    if (received) {
      if (*received) {
        pending = std::move(**received);
      } else if (received->error().kind == base::BroadcastRecvError::Kind::kClosed) {
        log()->warn("trigger channel closed for monitor {}", id);
        log()->info("event-driven capture loop exited for monitor {}", id);
        co_return;
      } else {
        log()->debug("trigger channel lagged by {} messages on monitor {}", received->error().missed, id);
        pending = manual;
      }
    }

    // 4 and 5. Typing pause, idle, visual change.
    if (!pending) {
      const auto due = scheduler.poll(Clock::now(), screen::now_unix_ms(),
                                      inputs.activity_feed ? inputs.activity_feed->last_key_down_ms() : 0);
      if (due == CaptureScheduler::Due::kTypingPause) {
        pending = screen::CaptureTrigger::of(Kind::kTypingPause);
      } else if (due == CaptureScheduler::Due::kIdle) {
        pending = screen::CaptureTrigger::of(Kind::kIdle);
      } else if (due == CaptureScheduler::Due::kVisualCheck && state.comparer) {
        auto shot = co_await screen::capture_monitor_image(inputs.context.platform.screen, inputs.context.monitor);
        if (!shot) {
          log()->debug("visual check screenshot failed for monitor {}: {}", id, shot.error().message);
        } else {
          const double score = state.comparer->compare(shot->image);
          const double threshold = scheduler.config().visual_change_threshold;
          if (score > threshold) {
            log()->debug("visual change detected on monitor {} (diff={:.4f}, threshold={:.4f})", id, score, threshold);
            pending = screen::CaptureTrigger::of(Kind::kVisualChange);
          }
        }
      }
    }

    // 6. Capture.
    if (pending) {
      const screen::CaptureTrigger trigger = std::move(*pending);
      // A switch is always worth a frame, even with text seen just before.
      if (trigger.kind() == Kind::kAppSwitch || trigger.kind() == Kind::kWindowFocus) state.last_content_hash.reset();
      if (scheduler.debounced(Clock::now())) {
        log()->debug("event capture debounced (trigger={}, monitor={})", trigger.name(), id);
        notify(inputs, CaptureEvent{CaptureEvent::Kind::kDebounced, trigger, false, std::nullopt, {}, {}});
      } else {
        auto outcome = co_await run_capture(inputs, trigger, state.last_content_hash, state.last_write,
                                            inputs.timing.capture_time_limit);
        if (!outcome) {
          log()->warn("event capture timed out (trigger={}, monitor={}) — DB pool may be saturated", trigger.name(), id);
          notify(inputs, CaptureEvent{CaptureEvent::Kind::kTimedOut, trigger, false, std::nullopt, {}, {}});
        } else if (!*outcome) {
          const std::uint32_t n = ++state.consecutive_errors;
          const std::string& message = (*outcome).error().message;
          switch (capture_error_log_level(n)) {
            case ErrorLogLevel::kError:
              log()->error("event capture failed (trigger={}, monitor={}): {}", trigger.name(), id, message);
              break;
            case ErrorLogLevel::kWarning:
              log()->warn("monitor {} capture still failing ({} consecutive errors): {}", id, n, message);
              break;
            case ErrorLogLevel::kDebug:
              log()->debug("monitor {} capture error #{}: {}", id, n, message);
              break;
          }
          notify(inputs, CaptureEvent{CaptureEvent::Kind::kError, trigger, false, std::nullopt, {}, message});
        } else {
          scheduler.capture_completed(Clock::now());
          if (inputs.metrics) inputs.metrics->record_capture_attempt();
          if (state.consecutive_errors != 0) {
            log()->info("monitor {} capture recovered after {} consecutive errors", id, state.consecutive_errors);
            state.consecutive_errors = 0;
          }
          if (state.comparer) (void)state.comparer->compare(outcome_image(**outcome));
          if (auto* stored = std::get_if<CaptureStored>(&**outcome)) {
            record_stored(inputs, state, *stored, trigger);
            log()->debug("event capture: trigger={}, frame_id={}, text_source={}, dur={}ms", trigger.name(),
                         stored->result.frame_id, optional_debug(stored->result.text_source), stored->result.duration_ms);
            notify(inputs, CaptureEvent{CaptureEvent::Kind::kStored, trigger, false, stored->result, stored->timings, {}});
          } else {
            log()->debug("capture skipped DB write for monitor {} (trigger={})", id, trigger.name());
            notify(inputs, CaptureEvent{CaptureEvent::Kind::kSkipped, trigger, false, std::nullopt, {}, {}});
          }
        }
      }
    }

    // 7.
    co_await base::sleep_for(inputs.timing.poll_interval);
  }
}

}  // namespace glimmerbox::engine::capture
