// The listener's handling of raw input; see input_processor.h for the password-field rule.

#include "glimmerbox/a11y/input_processor.h"

#include <cstdlib>

#include "glimmerbox/core/pii_removal.h"

namespace glimmerbox::a11y {
namespace {

constexpr std::uint16_t kVkTab = 9;
constexpr std::uint16_t kVkC = 'C';
constexpr std::uint16_t kVkV = 'V';
constexpr std::uint16_t kVkX = 'X';
// Movements up to this many pixels on both axes are not worth an event.
constexpr std::int32_t kMoveThreshold = 10;

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void pop_last_char(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

// The window in front and the focused element, copied under the lock.
struct SharedView {
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<FocusedElement> focused;
};
SharedView read_shared(CaptureSharedState& shared) {
  std::lock_guard lock(shared.mutex);
  return SharedView{shared.app_name, shared.window_title, shared.focused};
}

}  // namespace

std::optional<char> key_to_char(std::uint16_t key_code, bool shift, bool caps_lock) {
  const bool shifted = shift || caps_lock;
  if (key_code >= 'A' && key_code <= 'Z') {
    return shifted ? static_cast<char>(key_code) : static_cast<char>(key_code - 'A' + 'a');
  }
  if (key_code >= '0' && key_code <= '9') {
    static constexpr char kShiftedDigits[] = ")!@#$%^&*(";
    return shifted ? kShiftedDigits[key_code - '0'] : static_cast<char>(key_code);
  }
  struct Punct {
    std::uint16_t key;
    char plain;
    char shifted;
  };
  static constexpr Punct kTable[] = {
      {8, '\b', '\b'},  {9, '\t', '\t'},  {13, '\n', '\n'}, {32, ' ', ' '},   {186, ';', ':'},
      {187, '=', '+'},  {188, ',', '<'},  {189, '-', '_'},  {190, '.', '>'},  {191, '/', '?'},
      {192, '`', '~'},  {219, '[', '{'},  {220, '\\', '|'}, {221, ']', '}'},  {222, '\'', '"'},
  };
  for (const Punct& p : kTable) {
    if (p.key == key_code) return shifted ? p.shifted : p.plain;
  }
  return std::nullopt;
}

InputProcessor::InputProcessor(UiCaptureConfig config, std::shared_ptr<CaptureSharedState> shared,
                               base::Sender<UiEvent> events, std::shared_ptr<screen::ActivityFeed> feed,
                               Clock::time_point session_start, ClipboardReader clipboard)
    : config_(std::move(config)),
      shared_(std::move(shared)),
      events_(std::move(events)),
      feed_(std::move(feed)),
      session_start_(session_start),
      clipboard_(std::move(clipboard)) {}

void InputProcessor::on_input(const RawInput& input, Clock::time_point now) {
  if (const auto* key = std::get_if<RawKeyDown>(&input)) {
    on_key(*key, now);
  } else if (const auto* button = std::get_if<RawButtonDown>(&input)) {
    on_button(*button, now);
  } else if (const auto* motion = std::get_if<RawMotion>(&input)) {
    on_motion(*motion, now);
  } else if (const auto* wheel = std::get_if<RawWheel>(&input)) {
    on_wheel(*wheel, now);
  }
}

void InputProcessor::tick(Clock::time_point now) {
  release_held_keys(now, false);
  if (last_text_key_ && now - *last_text_key_ >= std::chrono::milliseconds(config_.text_flush_ms)) {
    flush_typed_text(now);
  }
}

void InputProcessor::finish(Clock::time_point now) {
  release_held_keys(now, true);
  flush_typed_text(now);
}

void InputProcessor::on_key(const RawKeyDown& key, Clock::time_point now) {
  // Every key press counts as typing activity, whatever the filters decide below.
  if (feed_) feed_->record_key_down(screen::now_unix_ms());
  held_keys_.push_back(HeldKey{key, now});
  release_held_keys(now, false);
}

void InputProcessor::await_focus(Clock::time_point now) {
  std::lock_guard lock(shared_->mutex);
  awaited_generation_ = shared_->focus_generation;
  awaiting_since_ = now;
}

void InputProcessor::release_held_keys(Clock::time_point now, bool force) {
  while (!held_keys_.empty()) {
    if (awaited_generation_ && !force) {
      std::uint64_t generation;
      {
        std::lock_guard lock(shared_->mutex);
        generation = shared_->focus_generation;
      }
      if (generation == *awaited_generation_ && now - awaiting_since_ < kFocusSettle) return;
    }
    awaited_generation_.reset();
    const HeldKey held = held_keys_.front();
    held_keys_.pop_front();
    handle_key(held.key, held.at);
  }
}

void InputProcessor::handle_key(const RawKeyDown& key, Clock::time_point now) {
  auto [app, title, focused] = read_shared(*shared_);
  // Tab moves the focus: what follows it is judged against the next focus report.
  if (key.key_code == kVkTab) await_focus(now);

  if (app && is_app_excluded(config_, *app)) return;
  if (title && is_title_excluded(config_, *title)) return;
  if (focused && focused->is_password) return;

  const bool ctrl = key.modifiers & kModCtrl;
  if (ctrl && config_.capture_clipboard && (key.key_code == kVkC || key.key_code == kVkX || key.key_code == kVkV)) {
    UiClipboard clip;
    clip.operation = key.key_code == kVkC ? 'c' : key.key_code == kVkX ? 'x' : 'v';
    if (config_.capture_clipboard_content && clipboard_) {
      clip.content = clipboard_();
      if (clip.content && config_.redact_pii) clip.content = core::remove_pii(*clip.content);
    }
    emit(std::move(clip), now, std::move(app), std::move(title), std::nullopt);
    return;
  }
  if (key.modifiers & (kModCtrl | kModWin)) {
    emit(UiKey{key.key_code, key.modifiers}, now, std::move(app), std::move(title), std::nullopt);
    return;
  }
  if (!config_.capture_text) return;
  const auto ch = key_to_char(key.key_code, key.modifiers & kModShift, key.caps_lock);
  if (!ch) {
    if (config_.capture_keystrokes) {
      emit(UiKey{key.key_code, key.modifiers}, now, std::move(app), std::move(title), std::nullopt);
    }
    return;
  }
  if (!focused) return;  // focus target unknown: it could be a password field
  if (*ch == '\b') {
    pop_last_char(text_);
  } else {
    text_.push_back(*ch);
  }
  last_text_key_ = now;
}

void InputProcessor::on_button(const RawButtonDown& button, Clock::time_point now) {
  // A click may move the focus, whichever application it lands in.
  await_focus(now);
  auto [app, title, focused] = read_shared(*shared_);
  if (app && is_app_excluded(config_, *app)) return;
  if (config_.capture_clicks) {
    std::optional<ElementContext> element;
    if (config_.capture_context && focused) element = focused->context;
    const std::uint8_t code = button.button <= 2 ? button.button : 0;
    emit(UiClick{button.x, button.y, code, 1, button.modifiers}, now, std::move(app), std::move(title),
         std::move(element));
  }
  if (config_.capture_context) {
    std::lock_guard lock(shared_->mutex);
    shared_->pending_clicks.push_back(PendingClick{base::now_utc(), button.x, button.y});
  }
}

void InputProcessor::on_motion(const RawMotion& motion, Clock::time_point now) {
  if (std::abs(motion.x - last_x_) <= kMoveThreshold && std::abs(motion.y - last_y_) <= kMoveThreshold) return;
  last_x_ = motion.x;
  last_y_ = motion.y;
  if (!config_.capture_mouse_moves) return;
  std::optional<std::string> app;
  std::optional<std::string> title;
  // Movements come in floods: never wait for the shared state for them.
  if (std::unique_lock lock(shared_->mutex, std::try_to_lock); lock.owns_lock()) {
    app = shared_->app_name;
    title = shared_->window_title;
  }
  emit(UiMove{motion.x, motion.y}, now, std::move(app), std::move(title), std::nullopt);
}

void InputProcessor::on_wheel(const RawWheel& wheel, Clock::time_point now) {
  auto [app, title, focused] = read_shared(*shared_);
  if (app && is_app_excluded(config_, *app)) return;
  if (!config_.capture_scroll) return;
  emit(UiScroll{wheel.x, wheel.y, 0, wheel.delta}, now, std::move(app), std::move(title), std::nullopt);
}

void InputProcessor::flush_typed_text(Clock::time_point now) {
  last_text_key_.reset();
  if (text_.empty()) return;
  std::string content = std::move(text_);
  text_.clear();
  if (config_.redact_pii) content = core::remove_pii(content);
  UiText text{utf8_char_count(content), std::move(content)};
  emit(std::move(text), now, std::nullopt, std::nullopt, std::nullopt);
}

void InputProcessor::emit(UiEventData data, Clock::time_point now, std::optional<std::string> app,
                          std::optional<std::string> title, std::optional<ElementContext> element) {
  UiEvent event;
  event.element = std::move(element);
  event.app_name = std::move(app);
  event.window_title = std::move(title);
  event.data = std::move(data);
  const auto since = now - session_start_;
  event.relative_ms = since.count() > 0
                          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count())
                          : 0;
  event.timestamp = base::now_utc();
  // Never wait: a full or closed channel drops the event.
  (void)events_.try_send(std::move(event));
}

}  // namespace glimmerbox::a11y
