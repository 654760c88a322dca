#pragma once
// The desktop shell as the rest of the application sees it: web-view windows by label, the
// `app://` pages and their bridge to the native commands, events to and from pages, monitors
// and dispatch onto the main thread. Two implementations: GTK3 + WebKitGTK (gtk_shell.h) and a
// headless fake for tests (tests/fakes/fake_shell.h). Neither GTK nor WebKit appears here.
//
// Threading. The shell's event loop owns the main thread (the thread that built the shell and
// calls run()). Window operations may be called from any thread: the GTK shell carries them
// out on the main thread and waits for them. Listeners and handlers are called on the main
// thread, except in-process event listeners, which run on the emitting thread.
//
// Which pages reach the commands. Only pages served from `app://` get the bridge (the
// `glimmerbox` object with invoke, listen and emit). A window opened on any other address (a
// pipe's local page, a sign-in page) gets neither the script nor the message handler, and a
// call that still arrives from a window whose page is no longer an `app://` page is refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

// The page scheme of the application's own pages.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Whether `url` is one of the application's own pages, the only pages with a bridge.
[[nodiscard]] bool is_app_page(std::string_view url);

struct WindowOptions {
  std::string label;
  std::string url;    // "app://localhost/<path>" for our pages; any other address is outside
  std::string title;
  int width = 800;    // inner size, logical pixels
  int height = 600;
  std::optional<int> x;  // position of the outer frame, logical pixels; unset: centred
  std::optional<int> y;
  bool visible = true;
  bool focus = true;          // take the focus when first shown
  bool decorations = true;
  bool resizable = true;
  // The window manager's minimise and maximise buttons (and menu entries); off for windows
  // that must stay as they are, such as the onboarding window.
  bool minimizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;   // RGBA visual, page background see-through
  // Where the screen shows no transparency (an X server without a compositing manager draws the
  // see-through parts black): the window is drawn opaque in this colour (0xRRGGBB) instead.
  std::optional<std::uint32_t> opaque_background;
  int min_width = 0;          // size limits, logical pixels; 0: none
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  bool all_workspaces = false;  // shown on every workspace (sticky)
};

// What a window is now, as far as the shell knows.
struct WindowState {
  std::string label;
  std::string url;
  std::string title;
  int x = 0;
  int y = 0;
  int width = 0;   // inner size, logical pixels
  int height = 0;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool decorations = true;
  bool minimizable = true;
  bool maximizable = true;
  bool transparent = false;
  bool click_through = false;  // the window lets pointer input pass to what lies below
  bool bridge = false;         // the page was given the command bridge
  std::size_t page_scripts = 0;  // scripts of add_page_script the page was given beside it
  double scale = 1.0;
  int min_width = 0;           // as created
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  bool all_workspaces = false;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, R G B A, rows top to bottom
};

struct MonitorInfo {
  std::string name;
  int x = 0;  // logical pixels
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  bool primary = false;
};

enum class WindowEventKind {
  kFocused,
  kBlurred,
  kScaleChanged,
  kLoadFinished,  // the page finished loading
  kDestroyed,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::kFocused;
  std::string label;
  double scale = 1.0;  // for kScaleChanged
};

// One file of the embedded pages.
struct Asset {
  std::string mime_type;
  std::string body;
};

// Where `app://` pages come from. find() is called from the main thread.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` is the URL path without its leading '/', query or fragment; "" is the index page.
  [[nodiscard]] virtual std::optional<Asset> find(std::string_view path) const = 0;
};

// A fixed table of assets in memory. Filled before the shell uses it; then read-only.
class MemoryAssetSource : public AssetSource {
 public:
  void add(std::string path, std::string mime_type, std::string body);
  [[nodiscard]] std::optional<Asset> find(std::string_view path) const override;

 private:
  std::vector<std::pair<std::string, Asset>> assets_;
};

// A page's call of a command through the bridge.
struct CommandCall {
  std::string window_label;  // the calling window
  std::string name;          // command name, compared byte for byte
  std::string payload;       // JSON text of the argument object
};

// The answer to one call: JSON text of the value, or the error text the page's promise is
// rejected with.
using CommandAnswer = std::expected<std::string, std::string>;
// Answers a call; call it exactly once, from any thread.
using CommandResponder = std::function<void(CommandAnswer)>;
// Takes a call and returns true when it answers it (now or later); false leaves the call to the
// shell, which rejects it with "Command <name> not found".
using CommandHandler = std::function<bool(const CommandCall&, CommandResponder)>;

using ListenerId = std::uint64_t;

// A global key combination such as "Alt+Shift+U" or "Escape": modifiers (Ctrl, Alt, Shift,
// Super; case-insensitive, with the usual aliases) and one key, joined by '+'.
struct Accelerator {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;  // lower-case key name: "s", "escape", "f5", "space"

  // "Ctrl+Alt+Shift+Super+<key>" with the modifiers present, in that order: one text per
  // combination, whatever the spelling it was parsed from.
  [[nodiscard]] std::string canonical() const;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};
// Fails with kInvalidInput on an empty text, an unknown modifier, or no key or two keys.
[[nodiscard]] base::Result<Accelerator> parse_accelerator(std::string_view text);

// One event on its way to the pages: its name and its payload's JSON text.
struct ShellEvent {
  std::string name;
  std::string payload;
};

// A question for the user in a window of the application's own (not a page): the answer comes
// from the user alone, so no page can give it.
struct ConfirmRequest {
  std::string title;
  std::string message;
  std::string accept_label = "Accept";
  std::string refuse_label = "Refuse";
};

enum class KeyState { kPressed, kReleased };
using ShortcutHandler = std::function<void(KeyState)>;

class Shell {
 public:
  Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  virtual ~Shell();

  // ---- Main thread.
  // Runs `job` on the main thread, after the current event; callable from any thread.
  virtual void dispatch(std::function<void()> job) = 0;
  // Runs `job` on the main thread once `delay` has passed (on the fake's settable clock).
  virtual void dispatch_after(std::chrono::milliseconds delay, std::function<void()> job) = 0;
  [[nodiscard]] virtual bool is_main_thread() const = 0;
  // Runs the event loop until quit(). The fake has no loop: see its run_pending().
  virtual void run() = 0;
  virtual void quit() = 0;
  // Called on the main thread once run() has returned for good: jobs already posted run now,
  // and from then on a call from another thread answers at once as if its window were gone
  // (a Result with kClosed) instead of waiting for a loop that no longer runs.
  virtual void close() = 0;

  // ---- Windows. Errors name the label: "window not found: <label>".
  [[nodiscard]] virtual base::Result<void> create_window(const WindowOptions& options) = 0;
  [[nodiscard]] virtual std::optional<WindowState> window(std::string_view label) const = 0;
  [[nodiscard]] virtual std::vector<std::string> window_labels() const = 0;
  [[nodiscard]] virtual base::Result<void> show(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> hide(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> minimize(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> focus(std::string_view label) = 0;
  // Hands the window to the window manager to move with the pointer, from the mouse button
  // press the window last received while that button is still held (a page marks the part of
  // itself that drags the window). Fails when no button is held on the window.
  [[nodiscard]] virtual base::Result<void> start_drag(std::string_view label) = 0;
  // Asks the window to close: the close-request handler may keep it open; otherwise it is
  // destroyed.
  [[nodiscard]] virtual base::Result<void> request_close(std::string_view label) = 0;
  // Destroys the window without asking.
  [[nodiscard]] virtual base::Result<void> destroy(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> set_size(std::string_view label, int width, int height) = 0;
  [[nodiscard]] virtual base::Result<void> set_position(std::string_view label, int x, int y) = 0;
  [[nodiscard]] virtual base::Result<void> set_always_on_top(std::string_view label, bool on) = 0;
  [[nodiscard]] virtual base::Result<void> set_skip_taskbar(std::string_view label, bool on) = 0;
  [[nodiscard]] virtual base::Result<void> set_decorations(std::string_view label, bool on) = 0;
  // An empty input region: pointer events pass through to the windows below.
  [[nodiscard]] virtual base::Result<void> set_click_through(std::string_view label, bool on) = 0;
  [[nodiscard]] virtual std::vector<MonitorInfo> monitors() const = 0;
  // Whether transparent windows are shown as such (a compositing manager runs).
  [[nodiscard]] virtual bool draws_transparency() const { return true; }
  // Whether the desktop shows every window's title itself, undecorated windows' too (a Wayland
  // compositor's own title bars and window lists), so that an empty title reads as a broken window.
  [[nodiscard]] virtual bool shows_every_title() const { return false; }
  // Where the mouse pointer is, in the monitors' coordinates; nothing when it cannot be read.
  [[nodiscard]] virtual std::optional<std::pair<int, int>> pointer_position() const { return std::nullopt; }

  // ---- Clipboard (CLIPBOARD selection). The shell keeps serving it while it runs.
  [[nodiscard]] virtual base::Result<void> set_clipboard_text(const std::string& text) = 0;
  [[nodiscard]] virtual base::Result<void> set_clipboard_image(const RgbaImage& image) = 0;

  // ---- Questions. Shows `request` and calls `answer` once on the main thread: true when the
  // user accepted, false when they refused or closed the question. Callable from any thread.
  virtual void confirm(ConfirmRequest request, std::function<void(bool accepted)> answer) = 0;

  // ---- Global shortcuts. The handler runs on the main thread. Registering a combination
  // that is taken (by us or by another program) fails with a text containing "already
  // registered"; unregistering one that is not registered fails with kNotFound.
  [[nodiscard]] virtual base::Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) = 0;
  [[nodiscard]] virtual base::Result<void> unregister_shortcut(const Accelerator& accelerator) = 0;
  virtual void unregister_all_shortcuts() = 0;

  // Called on the main thread when a window is asked to close (by the user or by
  // request_close); returning true keeps it open. One handler; a later one replaces it.
  void on_close_requested(std::function<bool(const std::string& label)> handler);
  ListenerId on_window_event(std::function<void(const WindowEvent&)> listener);
  void remove_window_listener(ListenerId id);

  // ---- Commands.
  void set_command_handler(CommandHandler handler);
  // A script that runs at document start in the application's own pages, after the bridge
  // (so it may use `window.glimmerbox`), in every window created from now on. Pages outside
  // `app://` never get it. Returns the script's index for replace_page_script.
  std::size_t add_page_script(std::string script);
  // Windows created from now on get `script` in place of the one added as `index`; pages
  // already open keep what they ran.
  void replace_page_script(std::size_t index, std::string script);
  [[nodiscard]] std::vector<std::string> page_scripts() const;

  // ---- Events. Payloads are JSON text.
  // To every page and to the in-process listeners of `name`.
  void emit(std::string_view name, std::string_view payload);
  // Several events at once, in order, as if emitted one after the other: each page gets them
  // in one delivery, so a burst costs one trip to a page instead of one per event.
  void emit_batch(std::vector<ShellEvent> events);
  // The same for events whose payloads already went through prepare_page_payload (on the
  // emitter's own thread, so the main thread only delivers).
  void emit_prepared_batch(const std::vector<ShellEvent>& events);
  // To one window's page only; fails when there is no such window.
  [[nodiscard]] base::Result<void> emit_to(std::string_view label, std::string_view name, std::string_view payload);
  // In-process listener of one event name; called on the emitting thread.
  ListenerId listen(std::string name, std::function<void(const std::string& payload)> listener);
  void unlisten(ListenerId id);

 protected:
  // Delivers an event to one page (the implementation's part of emit and emit_to).
  // `payload` is JSON text as emit() made it: pure ASCII and valid.
  virtual void post_to_page(std::string_view label, std::string_view name, std::string_view payload) = 0;
  // Delivers several events to one page, in order; payloads as for post_to_page. The default
  // posts them one by one.
  virtual void post_batch_to_page(std::string_view label, const std::vector<ShellEvent>& events);
  // The script that hands `events` (payloads as for post_to_page, not checked again) to a page's
  // bridge listeners, in order.
  [[nodiscard]] static std::string page_events_script(const std::vector<ShellEvent>& events);

  // The implementations pass every bridge message of a page here: `message` is the JSON text
  // the page's bridge sent ({"cmd": name, "args": {...}} or {"event": name, "payload": ...}),
  // `page_url` the address the window shows now.
  // `reply` takes the bridge's reply text (see encode in shell.cpp) and is called exactly once,
  // from any thread.
  void handle_page_message(const std::string& label, std::string_view page_url, std::string_view message,
                           std::function<void(std::string reply)> reply);
  void notify_window_event(const WindowEvent& event);
  // True when the close-request handler keeps the window open.
  bool close_vetoed(const std::string& label);

 private:
  struct Registry;  // listeners and handlers, in shell.cpp
  std::unique_ptr<Registry> registry_;
};

// Whether `url` may be handed to the desktop: only what the opener's scope admits
// (opener_url_allowed: web addresses with a host, mailto:, tel:, LM Studio's add-MCP link), with
// no blanks or control characters. Anything else (file:, javascript:, other schemes, relative
// text) is refused with "url not allowed on the configured scope: <url>", so a page cannot make
// the desktop open local files or other programs.
[[nodiscard]] base::Result<void> check_openable_url(std::string_view url);

// The JSON text pages get for an event payload: `payload` itself when it is valid pure-ASCII
// JSON (only checked, which costs a fraction of parsing and writing it out again); otherwise
// re-serialised as pure ASCII, so U+2028 and U+2029 cannot end a line inside a page's script;
// "null" when it is not JSON at all. Thread-safe.
[[nodiscard]] std::string prepare_page_payload(std::string_view payload);

// The bridge's document-start script: defines `window.glimmerbox` with
//   invoke(cmd, args) -> Promise (resolves with the value, rejects with the error text),
//   listen(name, callback) -> unlisten function, emit(name, payload).
[[nodiscard]] std::string_view bridge_script();
// What a page's invoke() makes of the bridge's reply text: the value's JSON text, or the
// rejection's text.
[[nodiscard]] CommandAnswer decode_bridge_reply(std::string_view reply);
// The script that hands one event to a page's bridge listeners.
[[nodiscard]] std::string page_event_script(std::string_view name, std::string_view payload);

}  // namespace glimmerbox::app
