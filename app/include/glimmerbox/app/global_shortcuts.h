#pragma once
// The seven system-wide shortcuts: show or hide the main window, open chat and search, and ask
// the pages to start or stop recording and audio capture. Their combinations come from the
// settings and can be switched off one by one. A registration pass starts from nothing (every
// shortcut of the application is unregistered first) and stops at the first text that does not
// parse or combination that is taken. Passes run on any thread; the window actions run on the
// main thread.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/app/shell.h"

namespace glimmerbox::app {

class CommandDispatcher;

struct ShortcutConfig {
  std::string show;             // showGlimmerboxShortcut
  std::string start_recording;  // startRecordingShortcut
  std::string stop_recording;   // stopRecordingShortcut
  std::string start_audio;      // startAudioShortcut ("Alt+Shift+A" when blank in the settings)
  std::string stop_audio;       // stopAudioShortcut ("Alt+Shift+Z" when blank in the settings)
  std::string show_chat;        // showChatShortcut
  std::string search;           // searchShortcut
  std::string lock_vault;       // lockVaultShortcut: carried, never registered here
  std::vector<std::string> disabled;  // identifiers or settings keys switched off
};

// From the stored settings, or their defaults when they cannot be read.
[[nodiscard]] ShortcutConfig load_shortcut_config();
// Whether `id` or the settings key it stands for is in `disabled` (exact, case-sensitive).
[[nodiscard]] bool is_shortcut_disabled(const std::vector<std::string>& disabled, std::string_view id);
// "Ctrl+Shift+K": modifiers (Ctrl, Control, Shift, Alt, Option, Super, Cmd, Command; any case)
// then one key (a digit, a letter, F1 to F12, Space, Enter, Tab, Esc, Escape, arrows). Parts are
// not trimmed. Errors: "Unknown modifier: <part>", "Unsupported key: <part>".
[[nodiscard]] std::expected<Accelerator, std::string> parse_shortcut(std::string_view text);
// One registration pass; the error is the first parse error or refusal.
[[nodiscard]] std::expected<void, std::string> register_global_shortcuts(Shell& shell, const ShortcutConfig& config);
[[nodiscard]] std::expected<void, std::string> initialize_global_shortcuts(Shell& shell);

// Adds update_global_shortcuts, suspend_global_shortcuts and resume_global_shortcuts.
void add_global_shortcut_commands(CommandDispatcher& dispatcher, Shell& shell);

}  // namespace glimmerbox::app
