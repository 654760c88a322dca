#pragma once
// What the input listener does with each raw key press, button press, movement and wheel turn:
// the activity feed, the application/window/password filters, the clipboard shortcuts, typed
// text aggregated into words and sentences (redacted before it leaves), and the events sent.
//
// Password fields: keys are judged against the focused element as the accessibility worker last
// reported it. A click or a Tab may move the focus, and the report of that move arrives a little
// after the input that caused it, so keys that follow such an input are held until the focus
// report comes (or kFocusSettle passes) and only then judged. While no focus report has arrived
// at all, typed text is dropped: it could be going into a password field.
//
// Used by the one listener thread; the shared state it reads is locked per access.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/a11y/capture_state.h"
#include "glimmerbox/a11y/input_platform.h"
#include "glimmerbox/a11y/ui_event.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/screen/capture_signals.h"

namespace glimmerbox::a11y {

// The character a key types on a US layout, or nullopt. Shift or Caps Lock selects the shifted
// column for letters, digits and punctuation alike; both together still select it. Backspace
// gives '\b'.
std::optional<char> key_to_char(std::uint16_t key_code, bool shift, bool caps_lock);

class InputProcessor {
 public:
  using Clock = std::chrono::steady_clock;
  using ClipboardReader = std::function<std::optional<std::string>()>;

  // Longest time keys are held after a click or Tab while the focus report is awaited.
  static constexpr std::chrono::milliseconds kFocusSettle{150};

  // `feed` may be null. `session_start` is the instant relative_ms counts from.
  InputProcessor(UiCaptureConfig config, std::shared_ptr<CaptureSharedState> shared, base::Sender<UiEvent> events,
                 std::shared_ptr<screen::ActivityFeed> feed, Clock::time_point session_start, ClipboardReader clipboard);

  void on_input(const RawInput& input, Clock::time_point now);
  // Called at least every 100 ms: releases held keys whose focus is settled, and emits typed
  // text after text_flush_ms without a text key.
  void tick(Clock::time_point now);
  // At the end of capture: judges held keys and emits what remains of the typed text.
  void finish(Clock::time_point now);

  // Whether keys are being held for a focus report (the listener then ticks more often).
  bool holding_keys() const { return !held_keys_.empty(); }
  // Whether typed text waits for its flush, which tick() must see within 100 ms. With neither
  // held keys nor pending text, ticks have nothing to do until the next input.
  bool text_pending() const { return last_text_key_.has_value(); }

 private:
  struct HeldKey {
    RawKeyDown key;
    Clock::time_point at;
  };

  void on_key(const RawKeyDown& key, Clock::time_point now);
  void handle_key(const RawKeyDown& key, Clock::time_point now);
  void on_button(const RawButtonDown& button, Clock::time_point now);
  void on_motion(const RawMotion& motion, Clock::time_point now);
  void on_wheel(const RawWheel& wheel, Clock::time_point now);
  void await_focus(Clock::time_point now);
  void release_held_keys(Clock::time_point now, bool force);
  void flush_typed_text(Clock::time_point now);
  void emit(UiEventData data, Clock::time_point now, std::optional<std::string> app,
            std::optional<std::string> title, std::optional<ElementContext> element);

  UiCaptureConfig config_;
  std::shared_ptr<CaptureSharedState> shared_;
  base::Sender<UiEvent> events_;
  std::shared_ptr<screen::ActivityFeed> feed_;
  Clock::time_point session_start_;
  ClipboardReader clipboard_;

  std::string text_;                             // typed text not yet emitted
  std::optional<Clock::time_point> last_text_key_;  // absent right after an emission
  std::int32_t last_x_ = 0;                      // last reported pointer position
  std::int32_t last_y_ = 0;
  std::optional<std::uint64_t> awaited_generation_;  // set while a focus report is awaited
  Clock::time_point awaiting_since_{};
  std::deque<HeldKey> held_keys_;
};

}  // namespace glimmerbox::a11y
