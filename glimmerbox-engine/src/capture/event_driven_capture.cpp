#include "glimmerbox/engine/capture/event_driven_capture.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "debug_format.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/base/time_source.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/engine/capture/trigger_backlog.h"
#include "glimmerbox/screen/frame_comparer.h"
#include "glimmerbox/screen/monitors.h"

namespace glimmerbox::engine::capture {
namespace {

auto event_driven_capture_log() { return base::logger("glimmerbox_engine::event_driven_capture"); }

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The loop's own state beyond the scheduler.
struct LoopState {
  std::optional<screen::FrameComparer> comparer;
  std::optional<std::int64_t> last_content_hash;
  Clock::time_point last_write;
  std::uint32_t consecutive_errors = 0;
  bool paused_for_disk = false;
  // The pixel memory of the last screenshot, handed to the next capture to convert into.
  screen::RgbaImage spare;
};

void notify(const MonitorCaptureInputs& inputs, CaptureEvent event) {
  if (inputs.observer) inputs.observer(event);
}

// Whether the loop waits because the data folder's disk is nearly full; the pause and its end
// are logged once each.
bool paused_for_disk(const MonitorCaptureInputs& inputs, LoopState& state) {
  const bool low = inputs.disk_space && inputs.disk_space->low();
  if (low == state.paused_for_disk) return low;
  state.paused_for_disk = low;
  const std::uint32_t id = inputs.context.monitor.id;
  if (low) {
    event_driven_capture_log()->warn(
        "screen capture paused for monitor {}: the data folder's disk is nearly full ({} bytes free, below {})", id,
        inputs.disk_space->free_bytes().value_or(0), inputs.disk_space->threshold_bytes());
  } else {
    event_driven_capture_log()->info("screen capture resumed for monitor {}: disk space is back", id);
  }
  return low;
}

// The bookkeeping of a stored frame, shared by the start-up capture and the loop.
void record_stored(MonitorCaptureInputs& inputs, LoopState& state, const CaptureStored& stored,
                   const screen::CaptureTrigger& trigger, Clock::time_point now) {
  state.last_content_hash = stored.result.content_hash;
  state.last_write = now;
  if (inputs.metrics) {
    inputs.metrics->record_frame_captured();
    inputs.metrics->record_db_write(milliseconds(stored.result.duration_ms));
  }
  if (inputs.hot_frame_cache) inputs.hot_frame_cache->push(inputs.context.device_name, stored.result, trigger);
}

screen::RgbaImage& outcome_image(CaptureOutcome& outcome) {
  if (auto* stored = std::get_if<CaptureStored>(&outcome)) return stored->image;
  return std::get<CaptureSkipped>(outcome).image;
}

// Runs one decision under the loop's time limit. Outer nullopt: it timed out.
base::Task<std::optional<base::Result<CaptureOutcome>>> run_capture(const MonitorCaptureInputs& inputs,
                                                                    const screen::CaptureTrigger& trigger,
                                                                    std::optional<std::int64_t> last_hash,
                                                                    Clock::duration since_last_write,
                                                                    std::optional<milliseconds> limit,
                                                                    screen::RgbaImage& spare) {
  base::Task<base::Result<CaptureOutcome>> capture =
      do_event_capture(inputs.context, trigger, last_hash, since_last_write, std::move(spare));
  if (!limit) co_return co_await std::move(capture);
  auto limiting = base::with_timeout(*limit, std::move(capture));
  auto limited = co_await std::move(limiting);
  if (!limited) co_return std::nullopt;
  co_return std::move(*limited);
}

// Files what one receive gave: a trigger goes into the backlog, a lag (triggers overwritten
// before they were read) becomes one manual capture. Returns true when the channel is closed.
bool file_received(base::BroadcastResult<screen::CaptureTrigger> received, TriggerBacklog& backlog, std::uint32_t id) {
  if (received) {
    backlog.push(std::move(*received));
    return false;
  }
  if (received.error().kind == base::BroadcastRecvError::Kind::kClosed) return true;
  event_driven_capture_log()->debug("trigger channel lagged by {} messages on monitor {}", received.error().missed, id);
  backlog.push(screen::CaptureTrigger::of(screen::CaptureTrigger::Kind::kManual));
  return false;
}

// Moves every trigger waiting in the channel into the backlog. Returns true once the channel
// is closed.
bool drain_triggers(base::BroadcastReceiver<screen::CaptureTrigger>& triggers, TriggerBacklog& backlog,
                    std::uint32_t id) {
  while (auto received = triggers.try_recv()) {
    if (file_received(std::move(*received), backlog, id)) return true;
  }
  return false;
}

// Sleeps until `deadline`, a trigger (put into the backlog), a key press after `seen_key`
// (only while no burst is followed: during one the deadline is the burst's end), or a new
// power profile. Cancellation of the loop ends it with operation_aborted.
base::Task<void> wait_for_wake(MonitorCaptureInputs& inputs, base::TimeSource& clock, bool following_burst,
                               std::uint64_t seen_key, Clock::time_point deadline, TriggerBacklog& backlog,
                               bool& channel_closed, bool& profile_closed) {
  std::vector<base::Task<void>> waits;
  waits.push_back(clock.sleep_until(deadline));
  std::optional<base::BroadcastResult<screen::CaptureTrigger>> received;
  if (!channel_closed) {
    waits.push_back([](base::BroadcastReceiver<screen::CaptureTrigger>& triggers,
                       std::optional<base::BroadcastResult<screen::CaptureTrigger>>& slot) -> base::Task<void> {
      auto receiving = triggers.recv();
      slot.emplace(co_await std::move(receiving));
    }(*inputs.triggers, received));
  }
  if (inputs.activity_feed && !following_burst) waits.push_back(inputs.activity_feed->key_down_since(seen_key));
  std::optional<base::Result<void>> profile_changed;
  if (inputs.power_profile && !profile_closed) {
    // A copy waits, so the loop's own receiver still reports the change when it looks.
    waits.push_back([](base::WatchReceiver<screen::PowerProfile> probe,
                       std::optional<base::Result<void>>& slot) -> base::Task<void> {
      auto changing = probe.changed();
      slot.emplace(co_await std::move(changing));
    }(*inputs.power_profile, profile_changed));
  }
  // Every wait ends only by its event or by cancellation, so the call's own result says nothing
  // the slots do not; a cancelled loop leaves here with operation_aborted.
  auto first = base::first_of(std::move(waits));
  (void)co_await std::move(first);
  // The receive may have completed even if another wait ended first: its trigger is kept.
  if (received && file_received(std::move(*received), backlog, inputs.context.monitor.id)) channel_closed = true;
  // A closed profile channel keeps the last timing; waiting on it again would end at once.
  if (profile_changed && !*profile_changed) profile_closed = true;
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

CaptureScheduler::Instant CaptureScheduler::next_due(Instant now, std::uint64_t now_unix_ms,
                                                    std::uint64_t last_key_down_ms, bool visual_checks) const {
  Instant due = last_capture_ + milliseconds(config_.idle_capture_interval_ms);
  if (visual_checks && visual_check_enabled()) {
    due = std::min(due, std::max(last_capture_ + milliseconds(config_.min_capture_interval_ms),
                                 last_visual_check_ + milliseconds(config_.visual_check_interval_ms)));
  }
  if (last_key_down_ms != 0) {
    const std::uint64_t since_key = now_unix_ms > last_key_down_ms ? now_unix_ms - last_key_down_ms : 0;
    const auto window = static_cast<std::uint64_t>(kTypingWindow.count());
    if (was_typing_) {
      // poll() ends the burst once the key is out of the typing window and the pause has passed.
      const std::uint64_t end = std::max(config_.typing_pause_delay_ms, window);
      due = std::min(due, now + milliseconds(end > since_key ? end - since_key : 0));
    } else if (since_key < window) {
      due = now;  // poll() starts following the burst at once
    }
  }
  return due;
}

ErrorLogLevel capture_error_log_level(std::uint32_t consecutive_errors) {
  if (consecutive_errors == 1) return ErrorLogLevel::kError;
  if (consecutive_errors % 100 == 0) return ErrorLogLevel::kWarning;
  return ErrorLogLevel::kDebug;
}

base::Task<void> run_event_driven_capture(MonitorCaptureInputs inputs) {
  using Kind = screen::CaptureTrigger::Kind;
  const std::uint32_t id = inputs.context.monitor.id;
  event_driven_capture_log()->info("event-driven capture started for monitor {} (device: {})", id, inputs.context.device_name);

  const std::shared_ptr<base::TimeSource> clock = inputs.clock ? inputs.clock : base::system_time_source();
  CaptureScheduler scheduler(inputs.config, clock->now());
  LoopState state;
  state.last_write = clock->now();
  // The comparer exists only when the visual check is on at start; a profile that enables it
  // later changes its spacing but cannot create one.
  if (scheduler.visual_check_enabled()) state.comparer.emplace();

  std::atomic<bool>& locked = screen::screen_locked();
  const screen::CaptureTrigger manual = screen::CaptureTrigger::of(Kind::kManual);

  if (locked.load()) {
    event_driven_capture_log()->info("screen is locked on startup, skipping initial capture for monitor {}", id);
  } else if (paused_for_disk(inputs, state)) {
    // Said by the check; the loop below waits for space.
  } else {
    auto delay = clock->sleep_for(inputs.timing.startup_delay);
    co_await std::move(delay);
    scheduler.capture_completed(clock->now() - inputs.timing.startup_delay);
    auto startup = run_capture(inputs, manual, std::nullopt, clock->now() - state.last_write, std::nullopt, state.spare);
    auto outcome = co_await std::move(startup);
    if (!*outcome) {
      event_driven_capture_log()->warn("startup capture failed for monitor {}: {}", id, (*outcome).error().message);
      notify(inputs, CaptureEvent{CaptureEvent::Kind::kError, manual, true, std::nullopt, {}, (*outcome).error().message});
    } else {
      scheduler.capture_completed(clock->now());
      if (state.comparer) (void)state.comparer->compare(outcome_image(**outcome));
      state.spare = std::move(outcome_image(**outcome));
      if (auto* stored = std::get_if<CaptureStored>(&**outcome)) {
        record_stored(inputs, state, *stored, manual, clock->now());
        event_driven_capture_log()->info("startup capture for monitor {}: frame_id={}, dur={}ms", id, stored->result.frame_id,
                    stored->result.duration_ms);
        notify(inputs, CaptureEvent{CaptureEvent::Kind::kStored, manual, true, stored->result, stored->timings, {}});
      } else {
        notify(inputs, CaptureEvent{CaptureEvent::Kind::kSkipped, manual, true, std::nullopt, {}, {}});
      }
    }
  }

  TriggerBacklog backlog;
  bool channel_closed = !inputs.triggers;  // an absent receiver counts as a closed channel
  bool profile_closed = false;

  for (;;) {
    if (inputs.turns) inputs.turns->fetch_add(1, std::memory_order_relaxed);

    // 1. Nothing happens while the screen is locked; triggers wait in the channel.
    // Nor while the disk is nearly full: every snapshot would fail and be retried.
    if (locked.load() || paused_for_disk(inputs, state)) {
      auto recheck = clock->sleep_for(inputs.timing.lock_recheck_interval);
      co_await std::move(recheck);
      continue;
    }

    // 2. Power profile.
    if (inputs.power_profile && inputs.power_profile->has_changed()) {
      const screen::PowerProfile profile = inputs.power_profile->borrow_and_update();
      event_driven_capture_log()->debug("applying power profile {} to monitor {}", profile.display_name, id);
      scheduler.apply_profile(profile);
    }

    // 3. Triggers from outside: everything that arrived goes into the backlog, coalesced; the
    // oldest is handled now.
    if (!channel_closed) channel_closed = drain_triggers(*inputs.triggers, backlog, id);
    std::optional<screen::CaptureTrigger> pending = backlog.take();
    if (!pending && channel_closed) {
      event_driven_capture_log()->warn("trigger channel closed for monitor {}", id);
      event_driven_capture_log()->info("event-driven capture loop exited for monitor {}", id);
      co_return;
    }

    // 4 and 5. Typing pause, idle, visual change.
    bool from_schedule = false;
    if (!pending) {
      from_schedule = true;
      const auto due = scheduler.poll(clock->now(), clock->unix_ms(),
                                      inputs.activity_feed ? inputs.activity_feed->last_key_down_ms() : 0);
      if (due == CaptureScheduler::Due::kTypingPause) {
        pending = screen::CaptureTrigger::of(Kind::kTypingPause);
      } else if (due == CaptureScheduler::Due::kIdle) {
        pending = screen::CaptureTrigger::of(Kind::kIdle);
      } else if (due == CaptureScheduler::Due::kVisualCheck && state.comparer) {
        // Only the comparer's small copy is needed: the screen is sampled to that size as it is
        // converted, never converted whole.
        auto shot = co_await screen::capture_monitor_sample(
            inputs.context.platform.screen, inputs.context.monitor,
            [config = state.comparer->config()](std::uint32_t w, std::uint32_t h) { return config.downscaled_size(w, h); });
        if (!shot) {
          event_driven_capture_log()->debug("visual check screenshot failed for monitor {}: {}", id, shot.error().message);
        } else {
          const double score = state.comparer->compare_downscaled(std::move(shot->image));
          const double threshold = scheduler.config().visual_change_threshold;
          if (score > threshold) {
            event_driven_capture_log()->debug("visual change detected on monitor {} (diff={:.4f}, threshold={:.4f})", id, score, threshold);
            pending = screen::CaptureTrigger::of(Kind::kVisualChange);
          }
        }
      }
    }

    // 6. Capture.
    bool failed = false;
    bool schedule_debounced = false;
    if (pending) {
      const screen::CaptureTrigger trigger = std::move(*pending);
      // A switch is always worth a frame, even with text seen just before.
      if (trigger.kind() == Kind::kAppSwitch || trigger.kind() == Kind::kWindowFocus) state.last_content_hash.reset();
      if (scheduler.debounced(clock->now())) {
        event_driven_capture_log()->debug("event capture debounced (trigger={}, monitor={})", trigger.name(), id);
        notify(inputs, CaptureEvent{CaptureEvent::Kind::kDebounced, trigger, false, std::nullopt, {}, {}});
        schedule_debounced = from_schedule;
      } else {
        auto capture = run_capture(inputs, trigger, state.last_content_hash, clock->now() - state.last_write,
                                   inputs.timing.capture_time_limit, state.spare);
        auto outcome = co_await std::move(capture);
        if (!outcome) {
          failed = true;
          event_driven_capture_log()->warn("event capture timed out (trigger={}, monitor={}) — DB pool may be saturated", trigger.name(), id);
          notify(inputs, CaptureEvent{CaptureEvent::Kind::kTimedOut, trigger, false, std::nullopt, {}, {}});
        } else if (!*outcome) {
          failed = true;
          const std::uint32_t n = ++state.consecutive_errors;
          const std::string& message = (*outcome).error().message;
          switch (capture_error_log_level(n)) {
            case ErrorLogLevel::kError:
              event_driven_capture_log()->error("event capture failed (trigger={}, monitor={}): {}", trigger.name(), id, message);
              break;
            case ErrorLogLevel::kWarning:
              event_driven_capture_log()->warn("monitor {} capture still failing ({} consecutive errors): {}", id, n, message);
              break;
            case ErrorLogLevel::kDebug:
              event_driven_capture_log()->debug("monitor {} capture error #{}: {}", id, n, message);
              break;
          }
          notify(inputs, CaptureEvent{CaptureEvent::Kind::kError, trigger, false, std::nullopt, {}, message});
        } else {
          scheduler.capture_completed(clock->now());
          if (inputs.metrics) inputs.metrics->record_capture_attempt();
          if (state.consecutive_errors != 0) {
            event_driven_capture_log()->info("monitor {} capture recovered after {} consecutive errors", id, state.consecutive_errors);
            state.consecutive_errors = 0;
          }
          if (state.comparer) (void)state.comparer->compare(outcome_image(**outcome));
          state.spare = std::move(outcome_image(**outcome));
          if (auto* stored = std::get_if<CaptureStored>(&**outcome)) {
            record_stored(inputs, state, *stored, trigger, clock->now());
            event_driven_capture_log()->debug("event capture: trigger={}, frame_id={}, text_source={}, dur={}ms", trigger.name(),
                         stored->result.frame_id, optional_debug(stored->result.text_source), stored->result.duration_ms);
            notify(inputs, CaptureEvent{CaptureEvent::Kind::kStored, trigger, false, stored->result, stored->timings, {}});
          } else {
            event_driven_capture_log()->debug("capture skipped DB write for monitor {} (trigger={})", id, trigger.name());
            notify(inputs, CaptureEvent{CaptureEvent::Kind::kSkipped, trigger, false, std::nullopt, {}, {}});
          }
        }
      }
    }

    // 7. Wait for the next reason to look again.
    if (failed) {
      // Errors leave the last capture alone, so what failed is due again at once: retry after
      // a pause rather than in a tight loop.
      auto pause = clock->sleep_for(inputs.timing.poll_interval);
      co_await std::move(pause);
      continue;
    }
    if (!backlog.empty()) continue;
    const std::uint64_t last_key = inputs.activity_feed ? inputs.activity_feed->last_key_down_ms() : 0;
    Clock::time_point deadline = scheduler.next_due(clock->now(), clock->unix_ms(), last_key, state.comparer.has_value());
    // An idle capture held back by a minimum interval longer than the idle one stays due until
    // the interval has passed; nothing can change before then.
    if (schedule_debounced) {
      deadline = std::max(deadline, scheduler.last_capture() + milliseconds(scheduler.config().min_capture_interval_ms));
    }
    if (deadline <= clock->now()) continue;
    auto wake = wait_for_wake(inputs, *clock, scheduler.was_typing(), last_key, deadline, backlog, channel_closed,
                              profile_closed);
    co_await std::move(wake);
  }
}

}  // namespace glimmerbox::engine::capture
