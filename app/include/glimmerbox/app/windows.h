#pragma once
// The application's own web-view windows, addressed by kind: their labels, routes, sizes and
// the rules for showing and closing them. Everything here goes through Shell, so it works on
// the GTK shell and the fake alike; callable from any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json.h"

namespace glimmerbox::app {

enum class WindowKind { kMain, kHome, kSearch, kOnboarding, kChat, kPermissionRecovery };

// A window kind with its data, as commands receive it. JSON form: a kind without data is its
// name ("Main") or {"Main": null}; Home and Search are {"Home": {"page": ...}} and
// {"Search": {"query": ...}} with the member optional and other members ignored.
struct WindowRequest {
  WindowKind kind = WindowKind::kMain;
  std::optional<std::string> page;   // Home
  std::optional<std::string> query;  // Search
  // Main: created even before onboarding is done, for a frame the user chose in the search
  // window (which onboarding's last step asks for); otherwise onboarding opens in its place.
  bool past_onboarding = false;
  friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};

// The label a kind's window has; for kMain the overlay label "main" (see main_window_label).
[[nodiscard]] std::string_view window_label(WindowKind kind);
// "main-window" when the settings ask for an ordinary window, else "main" (the overlay).
[[nodiscard]] std::string main_window_label();
// The address of a route of the embedded pages: "app://localhost" + route.
[[nodiscard]] std::string app_url(std::string_view route);

// Creates the kind's window or shows and focuses the existing one; returns its label. Errors
// are the shell's (creation) or "no monitor found for overlay".
[[nodiscard]] base::Result<std::string> show_app_window(Shell& shell, const WindowRequest& request);
// Whether the packed pages have an onboarding page (true until told otherwise). Without one, a
// request for the onboarding window opens the home window instead of a "not found" page.
void set_onboarding_page_available(bool available);

// Main: hides "main" and "main-window"; Home: minimises it; others: asks them to close.
// Missing windows are skipped and failures ignored.
void close_app_window(Shell& shell, WindowKind kind);

// What the main window's focus switches: the window-specific shortcuts (Escape).
struct MainWindowHooks {
  std::function<void()> register_shortcuts;
  std::function<void()> unregister_shortcuts;
  std::chrono::milliseconds debounce{300};  // a shorter loss of focus is ignored
};
// The main window's event handling, for both its labels ("main" overlay, "main-window"):
//  - focus gained: shortcuts on, "window-focused" true, at once;
//  - focus lost: after `debounce`, unless the focus came back meanwhile, shortcuts off and
//    "window-focused" false (a loss, a regain and a loss again within it act twice);
//  - "main-window"'s page finished loading: shown, focused, "window-focused" true;
//  - "main" moved to a monitor of another scale: refitted to cover that monitor.
// Install once per shell; the returned listener id removes it.
ListenerId install_main_window_handlers(Shell& shell, MainWindowHooks hooks);

}  // namespace glimmerbox::app

template <>
struct glimmerbox::base::JsonCodec<glimmerbox::app::WindowRequest> {
  static nlohmann::ordered_json write(const glimmerbox::app::WindowRequest& value);
  static Result<glimmerbox::app::WindowRequest> read(const nlohmann::ordered_json& json,
                                                    detail::JsonReadContext& context);
};
