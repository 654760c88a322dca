#pragma once
// The application's small commands built on the shell: windows and panels, the window
// shortcut (Escape), pipe windows, the pages' log lines and the fixed status checks; and the
// routines other parts of the application call (tray, shortcuts, second instance).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/shell.h"
#include "glimmerbox/app/tray.h"

namespace glimmerbox::app {

// The Escape shortcut, registered while the main window has the focus. Each registration
// starts a new generation; an unregistration asked for later (close_window's, 10 ms after)
// names the generation it meant and does nothing once a newer registration happened, so a late
// one cannot take away the shortcut a newer focus just registered. Thread-safe.
class EscapeShortcut {
 public:
  explicit EscapeShortcut(Shell& shell) : shell_(shell) {}
  void register_shortcut();
  void unregister_shortcut();
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  // Unregisters only if no registration happened since `generation` was read.
  void unregister_if_still(std::uint64_t generation);

 private:
  Shell& shell_;
  std::atomic<std::uint64_t> generation_{0};
};

void show_main_window(Shell& shell);
void close_main_window(Shell& shell);
void toggle_main_window(Shell& shell);
// The two floating panels: created hidden on first use, then moved into place, given the
// payload (sent as a JSON string) and shown.
[[nodiscard]] base::Result<void> show_shortcut_reminder_window(Shell& shell, const std::string& payload);
[[nodiscard]] base::Result<void> show_notification_panel_window(Shell& shell, const std::string& payload);

// A page log line as written: CR, LF and other control characters escaped, at most this many
// bytes of the message kept, so a page cannot forge or flood the log.
inline constexpr std::size_t kPageLogMessageCap = 8192;
[[nodiscard]] std::string page_log_text(std::string_view message);

// Adds show_window, close_window, reset_main_window, register_window_shortcuts,
// unregister_window_shortcuts, set_window_size, open_search_window, resize_search_window,
// search_navigate_to_timeline, the panel commands, open_pipe_window, show_onboarding_window,
// show_permission_recovery_window, ensure_webview_focus, write_browser_log(s) and the fixed
// permission checks.
void add_app_commands(CommandDispatcher& dispatcher, Shell& shell, std::shared_ptr<EscapeShortcut> escape);

// What the tray commands need: the application's tray (null while there is none) and a picture
// decoder (the GTK side's load_image_file).
struct TrayServices {
  std::function<Tray*()> find_tray;
  std::function<base::Result<RgbaImage>(const std::string& path)> load_image;
};
// Adds set_tray_health_icon and set_tray_unhealth_icon.
void add_tray_commands(CommandDispatcher& dispatcher, Shell& shell, TrayServices services);

// Adds copy_text_to_clipboard, copy_deeplink_to_clipboard ("brindlewood://frame/<id>") and
// copy_frame_to_clipboard, which fetches the frame's picture from the engine on this machine
// (the port of the settings) and decodes it with `decode_image`.
void add_clipboard_commands(CommandDispatcher& dispatcher, Shell& shell,
                            std::function<base::Result<RgbaImage>(std::string_view bytes)> decode_image);

// Adds the pages' store access: store_get, store_keys, store_set, store_delete and store_save,
// each with `path` (a file directly inside the base folder, by name or full path) and, where
// they apply, `key` and `value`. Every change is sent to all windows as "store://change"
// {"path", "key", "value"}.
void add_store_commands(CommandDispatcher& dispatcher, Shell& shell);

// Adds the chat's conversation files, each named by its id (letters, digits, "-", "_") in the
// "chats" folder of the base folder: chat_history_list (every readable record), chat_history_read
// and chat_history_delete with `id`, chat_history_write with `id` and `conversation` (an object,
// written indented, 0600); and chat_export_markdown with `fileName` (a plain .md name, never an
// existing file) and `text`, written to the download folder, answering the file's path;
// save_text_to_downloads likewise for any plain file name (a release note's code block).
void add_chat_history_commands(CommandDispatcher& dispatcher);

// Adds upload_file_to_s3: a file inside the data folder, PUT to an https (or loopback)
// address, three attempts with waits of `first_retry_wait` and twice that between them.
void add_upload_commands(CommandDispatcher& dispatcher,
                         std::chrono::milliseconds first_retry_wait = std::chrono::seconds(1));

// get_env's answer: the variable's value for the few names a page may read ("" for every other
// name, and for unset or non-UTF-8 values).
[[nodiscard]] std::string readable_env(std::string_view name);
// The value of `key` in os-release text, its quotes removed ("" when absent).
[[nodiscard]] std::string os_release_value(const std::string& text, std::string_view key);
// os_version's answer: the os-release PRETTY_NAME and the kernel release, as
// "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"; "Linux <kernel>" without a name.
[[nodiscard]] std::string os_version_text(const std::string& os_release, const std::string& kernel);
[[nodiscard]] std::string os_version();
// get_hardware_capability's object: no GPU, logical processors, memory in GiB, the cloud engine
// recommended.
[[nodiscard]] nlohmann::ordered_json hardware_capability();
// validate_data_dir: "Path cannot be empty", "Path must be absolute", "Cannot create directory:
// ...", "Directory is not writable: ..."; creates the folder's `data` and leaves no probe file.
[[nodiscard]] std::expected<void, std::string> validate_data_dir(const std::string& path);
// get_log_files' answer for `folders`: every entry named "*.log" (extension exactly "log"),
// newest first (stable), as {"name", "path", "modified_at"}; a folder that cannot be listed is
// the error.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> list_log_files(
    const std::vector<std::filesystem::path>& folders);
// Adds enable_overlay_click_through, disable_overlay_click_through, is_overlay_click_through
// (on the overlay window "main"; nothing in window mode), the nine live-text commands with their
// fixed answers (no live-text overlay on this platform), the window plugin's current_monitor
// (the monitor holding the centre of the calling page's window: {name, position {x, y}, size
// {width, height}, scaleFactor}, or null) and cursor_position ({x, y}, the same desktop
// coordinates), and get_log_files.
void add_overlay_commands(CommandDispatcher& dispatcher, Shell& shell);

// Adds minimize_window and hide_window (the calling page's own window) and the window plugin's
// start_dragging (the calling window follows the pointer from the mouse button held on its
// page; "no mouse button is held on window <label>" otherwise).
void add_window_commands(CommandDispatcher& dispatcher, Shell& shell);

// Shows a folder in the desktop's file manager, or says why it cannot.
using FolderOpener = std::function<base::Result<void>(const std::filesystem::path& folder)>;

// Adds the opener's reveal_item_in_dir (a folder inside the data folder, made when missing,
// shown by `open_folder`, whose failure is the answer; a file answers "not a folder: <path>")
// and the file plugin's read_text_file and write_text_file for files inside the data folder or
// the AI tools' configuration files ("~/" is the home folder). Paths outside answer "forbidden
// path: <path>". Without `open_folder` folders cannot be shown, and the answer says so.
void add_opener_file_commands(CommandDispatcher& dispatcher, FolderOpener open_folder = nullptr);

// Adds get_env, os_platform, os_version, plugin:app|version, get_hardware_capability and
// validate_data_dir.
void add_system_commands(CommandDispatcher& dispatcher);

// The permission questions: on Linux nothing gates recording, so every answer is fixed
// ("notNeeded", nothing missing, false for the browser-automation questions); arguments are
// still checked.
void add_permission_commands(CommandDispatcher& dispatcher);

}  // namespace glimmerbox::app
