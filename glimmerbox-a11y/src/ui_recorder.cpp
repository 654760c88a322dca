// The UI recorder's session loop: conversion, triggers, batching with back-off under database
// contention, and the session end.

#include "glimmerbox/a11y/ui_recorder.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/text_position.h"

namespace glimmerbox::a11y {
namespace {

constexpr std::string_view kUiRecorderLogTarget = "glimmerbox_a11y::ui_recorder";
constexpr std::chrono::milliseconds kReceiveWait{100};
constexpr std::chrono::seconds kStaleLimit{30};
constexpr std::uint32_t kContentionFailures = 4;
constexpr std::uint32_t kStaleFailures = 6;

// A JSON number as the stored bounds spell it: shortest form, always with a fraction or an
// exponent ("30.0"), null when not finite.
std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

template <class T>
std::optional<T> some(T value) {
  return std::optional<T>(std::move(value));
}

}  // namespace

std::string element_bounds_json(const ScreenRect& bounds) {
  return "{\"height\":" + json_number(bounds.height) + ",\"width\":" + json_number(bounds.width) +
         ",\"x\":" + json_number(bounds.left) + ",\"y\":" + json_number(bounds.top) + "}";
}

UiCaptureConfig UiRecorderConfig::capture_config() const {
  UiCaptureConfig out;
  out.capture_clicks = capture_clicks;
  out.capture_mouse_moves = capture_mouse_moves;
  out.capture_text = capture_text;
  out.capture_keystrokes = capture_keystrokes;
  out.capture_clipboard = capture_clipboard;
  out.capture_clipboard_content = capture_clipboard_content;
  out.capture_app_switch = capture_app_switch;
  out.capture_window_focus = capture_window_focus;
  out.capture_scroll = capture_scroll;
  out.capture_context = capture_context;
  for (const std::string& entry : ignored_windows) {
    out.excluded_apps.push_back(db::lowercase_text(entry));
    if (auto pattern = WindowPattern::compile(entry)) out.excluded_window_patterns.push_back(std::move(*pattern));
  }
  return out;
}

db::NewUiEvent ui_event_row(const UiEvent& event, const std::string& session_id) {
  db::NewUiEvent row;
  row.timestamp = event.timestamp;
  row.session_id = session_id;
  row.relative_ms = static_cast<std::int64_t>(event.relative_ms);
  row.event_type = static_cast<db::UiEventType>(event.data.index());
  row.app_name = event.app_name;
  row.window_title = event.window_title;
  row.browser_url = event.browser_url;
  row.frame_id = event.frame_id;
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, UiClick>) {
          row.x = data.x;
          row.y = data.y;
          row.button = data.button;
          row.click_count = data.click_count;
          row.modifiers = data.modifiers;
        } else if constexpr (std::is_same_v<T, UiMove>) {
          row.x = data.x;
          row.y = data.y;
        } else if constexpr (std::is_same_v<T, UiScroll>) {
          row.x = data.x;
          row.y = data.y;
          row.delta_x = data.delta_x;
          row.delta_y = data.delta_y;
        } else if constexpr (std::is_same_v<T, UiKey>) {
          row.key_code = data.key_code;
          row.modifiers = data.modifiers;
        } else if constexpr (std::is_same_v<T, UiText>) {
          row.text_content = data.content;
        } else if constexpr (std::is_same_v<T, UiAppSwitch>) {
          row.text_content = data.name;
          row.app_name = data.name;
          row.app_pid = data.pid;
        } else if constexpr (std::is_same_v<T, UiWindowFocus>) {
          row.text_content = data.title ? *data.title : data.app;
          row.app_name = data.app;
          row.window_title = data.title;
        } else if constexpr (std::is_same_v<T, UiClipboard>) {
          row.modifiers = static_cast<std::uint8_t>(data.operation);
          row.text_content = data.content;
        }
      },
      event.data);
  if (event.element) {
    const ElementContext& e = *event.element;
    row.element_role = e.role;
    row.element_name = e.name;
    row.element_value = e.value;
    row.element_description = e.description;
    row.element_automation_id = e.automation_id;
    if (e.bounds) row.element_bounds = element_bounds_json(*e.bounds);
  }
  return row;
}

std::optional<screen::CaptureTrigger> trigger_for_row(const db::NewUiEvent& row) {
  using screen::CaptureTrigger;
  switch (row.event_type) {
    case db::UiEventType::kClick: return CaptureTrigger::of(CaptureTrigger::Kind::kClick);
    case db::UiEventType::kAppSwitch: return CaptureTrigger::app_switch(row.app_name.value_or(""));
    case db::UiEventType::kWindowFocus: return CaptureTrigger::window_focus(row.window_title.value_or(""));
    case db::UiEventType::kClipboard: return CaptureTrigger::of(CaptureTrigger::Kind::kClipboard);
    default: return std::nullopt;
  }
}

std::string new_session_id() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (auto& v : b) v = static_cast<unsigned char>(byte(device));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

UiRecorder::UiRecorder(UiRecorderConfig config, std::shared_ptr<db::DatabaseManager> db,
                       base::Receiver<UiEvent> events, std::function<void()> end_capture,
                       std::optional<base::BroadcastSender<screen::CaptureTrigger>> triggers,
                       std::shared_ptr<std::atomic<bool>> stop, Hooks hooks)
    : config_(std::move(config)),
      db_(std::move(db)),
      events_(std::move(events)),
      end_capture_(std::move(end_capture)),
      triggers_(std::move(triggers)),
      stop_(std::move(stop)),
      hooks_(std::move(hooks)),
      session_id_(new_session_id()) {
  if (config_.batch_size == 0) config_.batch_size = 1;
  if (!hooks_.write) {
    hooks_.write = [db = db_](std::vector<db::NewUiEvent> rows) -> base::Task<base::Result<std::uint64_t>> {
      return db::insert_ui_events_batch(*db, std::move(rows));
    };
  }
  if (!hooks_.sleep) hooks_.sleep = [](std::chrono::milliseconds d) { return base::sleep_for(d); };
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
}

UiRecorder UiRecorder::for_capture(UiCaptureHandle capture, UiRecorderConfig config,
                                   std::shared_ptr<db::DatabaseManager> db,
                                   std::optional<base::BroadcastSender<screen::CaptureTrigger>> triggers,
                                   std::shared_ptr<std::atomic<bool>> stop) {
  auto events = capture.take_events();
  auto handle = std::make_shared<UiCaptureHandle>(std::move(capture));
  auto end_capture = [handle] {
    handle->request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handle->join();
    handle->close();
  };
  UiRecorder recorder(std::move(config), std::move(db), std::move(events), std::move(end_capture),
                      std::move(triggers), std::move(stop));
  // Stopping the capture threads drops the event stream's senders, which wakes a waiting
  // session: it reads what is still queued, then finds the stream closed and the flag set.
  recorder.wake_ = [handle] { handle->request_stop(); };
  return recorder;
}

std::function<void()> UiRecorder::stopper() const {
  return [stop = stop_, wake = wake_] {
    stop->store(true);
    if (wake) wake();
  };
}

base::Task<void> UiRecorder::flush() {
  const auto log = base::logger(kUiRecorderLogTarget);
  const std::size_t count = batch_.size();
  if (config_.disk_space && config_.disk_space->low()) {
    if (dropped_for_disk_ == 0) {
      log->warn("UI event recording paused: the data folder's disk is nearly full ({} bytes free); events are dropped "
                "until space is freed",
                config_.disk_space->free_bytes().value_or(0));
    }
    dropped_for_disk_ += count;
    batch_.clear();
    co_return;
  }
  if (dropped_for_disk_ != 0) {
    log->info("UI event recording resumed: disk space is back; {} events were dropped while it was full",
              dropped_for_disk_);
    dropped_for_disk_ = 0;
  }
  auto write = hooks_.write(std::move(batch_));
  batch_.clear();
  auto written = co_await std::move(write);
  if (written) {
    log->debug("Flushed {} UI events to database", count);
    failures_ = 0;
  } else {
    ++failures_;
    if (failures_ < kContentionFailures) {
      log->error("Failed to insert UI events batch: {}", written.error().message);
    } else {
      log->debug("Failed to insert UI events batch (failure #{}): {}", failures_, written.error().message);
    }
  }
  // The events of a failed batch are not retried: under contention they would only pile up.
  batch_.clear();
  batch_.reserve(config_.batch_size);
}

base::Task<void> UiRecorder::run() {
  const auto log = base::logger(kUiRecorderLogTarget);
  log->info("UI recording session started: {}", session_id_);
  batch_.reserve(config_.batch_size);
  auto last_flush = hooks_.now();
  const auto flush_interval = std::chrono::milliseconds(config_.flush_interval_ms);

  for (;;) {
    if (stop_->load()) {
      if (!batch_.empty()) co_await flush();
      break;
    }
    std::optional<UiEvent> event;
    // With nothing to write, a round only looks at the stop flag, and a stop asked through
    // stopper() wakes the session anyway: the longer wait keeps an idle session from waking the
    // runtime ten times a second all day.
    const auto wait = batch_.empty() ? std::chrono::milliseconds(config_.idle_wait_ms) : kReceiveWait;
    auto received = co_await events_.recv_until(base::deadline_after(wait));
    if (received && *received) {
      event = std::move(**received);
    } else if (received) {
      // The capture is gone: wait out the round instead of spinning on the closed channel.
      co_await hooks_.sleep(kReceiveWait);
    }

    if (!event) {
      if (!batch_.empty() && hooks_.now() - last_flush >= flush_interval) {
        if (failures_ >= kContentionFailures && batch_.size() > 2 * config_.batch_size) {
          const std::size_t dropped = batch_.size() - config_.batch_size;
          batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(dropped));
          log->warn("UI recorder: dropped {} old events during DB contention (kept {})", dropped, batch_.size());
        }
        co_await flush();
        last_flush = hooks_.now();
        if (failures_ != 0) {
          const auto backoff = std::chrono::milliseconds(500 << std::min<std::uint32_t>(failures_, 5));
          log->debug("UI recorder: backing off {}ms after {} failures", backoff.count(), failures_);
          co_await hooks_.sleep(backoff);
        }
      }
    } else {
      db::NewUiEvent row = ui_event_row(*event, session_id_);
      if (auto trigger = trigger_for_row(row); trigger && triggers_ && triggers_->receiver_count() > 0) {
        triggers_->send(std::move(*trigger));
      }
      if (config_.enable_input_capture) {
        batch_.push_back(std::move(row));
        if (batch_.size() >= config_.batch_size) {
          co_await flush();
          last_flush = hooks_.now();
        }
      }
    }

    const auto since_flush = hooks_.now() - last_flush;
    if (!batch_.empty() && since_flush > kStaleLimit && failures_ >= kStaleFailures) {
      log->warn("UI recorder: dropping {} stale events (last flush {}s ago, {} consecutive failures)", batch_.size(),
                std::chrono::duration_cast<std::chrono::seconds>(since_flush).count(), failures_);
      batch_.clear();
      last_flush = hooks_.now();
    }
  }

  if (end_capture_) {
    auto end = base::spawn_blocking(end_capture_);
    co_await std::move(end);
  }
  log->info("UI recording session ended: {}", session_id_);
}

}  // namespace glimmerbox::a11y
