#pragma once
// What the tray menu shows and does: its two layouts (onboarding and full) built from the
// settings store, the onboarding record, the pages' translations and the engine's health; the
// translations the pages push; the facts whose change makes the menu rebuild; and the actions of
// its items. Building reads process-wide state only and may run on any thread; the actions run
// on the main thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/app/engine_health.h"
#include "glimmerbox/app/tray.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::app {

class CommandDispatcher;

// The application's version and identifier: the one version the menu's version line, the update
// check, product analytics and crash reports all give.
inline constexpr std::string_view kAppVersion = "2.2.166";
// The product's name where the application names itself with its version (the tray's version
// line, --version): one name in both.
inline constexpr std::string_view kAppProductName = "glimmerbox";
inline constexpr std::string_view kAppIdentifier = "com.brindlewood.app";

struct TrayMenuContext {
  std::string version{kAppVersion};
  std::string identifier{kAppIdentifier};  // "beta" in it marks the version line "(Beta)"
  std::optional<TrayMenuItem> extra_item;   // the update item, inserted as it is
};

// "CommandOrControl" becomes "CmdOrCtrl", then any other "Control" becomes "Ctrl".
[[nodiscard]] std::string normalize_accelerator_text(std::string_view text);
// The keys of an accelerator text ("Alt+Shift+U", "CmdOrCtrl+,") as the menu protocol names
// them: modifiers "Control", "Alt", "Shift", "Super", then the key ("U", ",", "F5", "Escape").
// Nothing when the shell's shortcut parser refuses the text: the item then has no accelerator.
[[nodiscard]] std::optional<std::vector<std::string>> menu_accelerator_keys(std::string_view text);

// The menu for the current state: the onboarding layout until onboarding is completed (a
// missing or unreadable record counts as not completed), else the full layout. Fails only when
// the settings store cannot be opened.
[[nodiscard]] base::Result<std::vector<TrayMenuItem>> build_tray_menu(const TrayMenuContext& context);

// ---- Translations pushed by the pages. Process-wide; thread-safe.

// Flattens `value` below `prefix` (texts at dotted key paths; other kinds add nothing) and
// replaces every known translation with the result; returns the number of keys.
std::size_t update_tray_translations(const nlohmann::ordered_json& value);
// The translation of `key`, or `fallback` when there is none (an empty translation counts).
[[nodiscard]] std::string get_tray_translation(std::string_view key, std::string_view fallback);
void flatten_translations(std::map<std::string, std::string>& out, const std::string& prefix,
                          const nlohmann::ordered_json& value);

// ---- The facts the menu shows, compared between the updater's ticks.
struct TrayMenuState {
  std::vector<std::pair<std::string, bool>> devices;  // name and active flag, in snapshot order
  std::map<std::string, std::string> shortcuts;       // "show", "search", "chat" when stored as text
  bool onboarding_completed = false;
  std::uint8_t status = 4;  // the health byte; 4 (never published) makes the first tick rebuild
  std::string agent_problem;
  std::vector<std::string> speech;     // the speech lines shown
  std::vector<std::string> recording;  // why recordings cannot be saved
  friend bool operator==(const TrayMenuState&, const TrayMenuState&) = default;
};
// The current facts; fails when the settings store cannot be opened.
[[nodiscard]] base::Result<TrayMenuState> read_tray_menu_state();

// Remembers the last applied state; changed() says whether `now` differs and, if so, records it
// as applied. Thread-safe.
class TrayMenuUpdater {
 public:
  [[nodiscard]] bool changed(const TrayMenuState& now);

 private:
  std::mutex mutex_;
  TrayMenuState applied_;
};

// Every `period` (first tick at once) until the tray quit is requested: reads the facts and,
// when they changed, asks `rebuild` (which hands the work to the main thread). A store that
// cannot be opened is logged each tick and leaves the menu as it is.
base::Task<void> run_tray_menu_updater(std::function<void()> rebuild, std::chrono::milliseconds period);

// ---- Clicks.
// What the items do beyond windows and events; each may be empty (then nothing happens).
struct TrayActionHooks {
  std::function<void()> quit;                             // stops the engine, then ends the process
  std::function<void(const std::string& url)> open_url;   // the browser opener
  std::function<void()> rebuild_menu;                     // after the pages' translations changed
  std::string changelog_url;  // settings of the application (addresses of the maker's pages)
  std::string booking_url;
  std::string download_url;   // the source-build notice: its confirming button opens this,
  std::string releases_url;   // any other answer (closing it too) this
  // The update item's click (updates.h); empty: the source-build notice above.
  std::function<void()> update_now;
};

// Set once by the quit item (and by an updater restarting into a new version); never reset.
[[nodiscard]] bool tray_quit_requested();
void request_tray_quit();

// Runs the action of a menu item (called on the main thread). Window and store actions are
// queued to run after the handler returns; unknown ids are logged at debug level only.
void handle_tray_menu_event(Shell& shell, const TrayActionHooks& hooks, const std::string& id);

// Adds update_tray_translations and get_tray_translation.
void add_tray_menu_commands(CommandDispatcher& dispatcher, std::function<void()> rebuild_menu);

}  // namespace glimmerbox::app
