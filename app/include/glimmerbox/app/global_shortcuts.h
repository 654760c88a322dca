#pragma once
// The seven system-wide shortcuts: show or hide the main window, open chat and search, and ask
// the pages to start or stop recording and audio capture. Their combinations come from the
// settings and can be switched off one by one. A registration pass starts from nothing (every
// shortcut of the application is unregistered first) and registers every row it can: a row
// that does not parse or is taken is logged and left out, never the others. A replacement (a
// combination the user recorded) is all or nothing: refused, the previous set stays registered.
// The keys go through the shell's register_shortcut, whatever grabs them (X11 key grabs, or
// another backend behind the same calls). Passes run on any thread, one at a time; the window
// actions run on the main thread.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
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
// One registration pass; the error is the first row's parse error or refusal ("<settings key>:
// <why>"), the rows that could be registered staying registered.
[[nodiscard]] std::expected<void, std::string> register_global_shortcuts(Shell& shell, const ShortcutConfig& config);
[[nodiscard]] std::expected<void, std::string> initialize_global_shortcuts(Shell& shell);
// Registers `config` in place of the set held: a text that does not parse fails before any key
// is released, a combination that is taken restores the previous set; either way the error.
[[nodiscard]] std::expected<void, std::string> replace_global_shortcuts(Shell& shell, const ShortcutConfig& config);
// The rows registered now, as (settings key, text as stored), in row order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> held_global_shortcuts();
// Releases every key and keeps the set, for a resume or a refused replacement to register again.
void suspend_global_shortcuts(Shell& shell);

// Adds update_global_shortcuts, get_global_shortcuts, suspend_global_shortcuts and
// resume_global_shortcuts.
void add_global_shortcut_commands(CommandDispatcher& dispatcher, Shell& shell);

}  // namespace glimmerbox::app
