#include "glimmerbox/app/global_shortcuts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/recording_controls.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/windows.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> global_shortcuts_log() { return base::logger("brindlewood::shortcuts"); }

// The identifiers that may also be switched off by their settings key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSettingsKeys = {{
    {"show", "showGlimmerboxShortcut"},
    {"search", "searchShortcut"},
    {"show_chat", "showChatShortcut"},
    {"stop_audio", "stopAudioShortcut"},
    {"lock_vault", "lockVaultShortcut"},
    {"start_audio", "startAudioShortcut"},
    {"stop_recording", "stopRecordingShortcut"},
    {"start_recording", "startRecordingShortcut"},
}};

bool blank(std::string_view text) {
  // ASCII and the common Unicode spaces in UTF-8 (no-break space, ideographic space and the
  // U+2000 block) count as blank.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (text.substr(i, 2) == "\xC2\xA0" || text.substr(i, 2) == "\xC2\x85") {
      i += 2;
    } else if (text.substr(i, 3) == "\xE3\x80\x80" || text.substr(i, 3) == "\xE2\x80\xA8" ||
               text.substr(i, 3) == "\xE2\x80\xA9" || text.substr(i, 3) == "\xE2\x80\xAF" ||
               text.substr(i, 3) == "\xE2\x81\x9F" ||
               (text.size() >= i + 3 && text.substr(i, 2) == "\xE2\x80" &&
                static_cast<unsigned char>(text[i + 2]) >= 0x80 && static_cast<unsigned char>(text[i + 2]) <= 0x8A)) {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void emit_null(Shell& shell, std::string_view event) { shell.emit(event, "null"); }

// Runs a handler body; whatever escapes is logged and the shortcut keeps working.
void guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    global_shortcuts_log()->error("panic in shortcut handler: {}", e.what());
  } catch (...) {
    global_shortcuts_log()->error("panic in shortcut handler: unknown");
  }
}

void toggle_main(Shell& shell) {
  global_shortcuts_log()->info("show shortcut triggered - attempting to show/hide main overlay");
  emit_null(shell, "shortcut-show");
  const SettingsStore settings = get_settings_or_default();
  const std::string label = settings.overlay_mode == "window" ? "main-window" : "main";
  const std::optional<WindowState> window = shell.window(label);
  if (!window) {
    global_shortcuts_log()->info("main window not found for mode '{}', creating it", settings.overlay_mode);
    show_main_window(shell);
  } else if (window->visible && !window->minimized) {
    global_shortcuts_log()->info("window '{}' is visible (not minimized), hiding it", label);
    close_main_window(shell);
  } else {
    global_shortcuts_log()->info("window '{}' not visible or minimized, showing it", label);
    show_main_window(shell);
  }
}

void toggle_chat(Shell& shell) {
  global_shortcuts_log()->info("show chat shortcut triggered");
  emit_null(shell, "shortcut-show-chat");
  if (const auto chat = shell.window("chat"); chat && chat->visible) {
    (void)shell.hide("chat");
    return;
  }
  (void)show_app_window(shell, WindowRequest{.kind = WindowKind::kChat});
}

void open_search(Shell& shell) {
  global_shortcuts_log()->info("search shortcut triggered");
  close_main_window(shell);
  (void)show_app_window(shell, WindowRequest{.kind = WindowKind::kSearch});
}

void set_audio(Shell& shell, bool start) {
  if (auto store = get_store(); store) {
    (*store)->set("disableAudio", !start);
    (void)(*store)->save();
  }
  emit_null(shell, start ? "shortcut-start-audio" : "shortcut-stop-audio");
  global_shortcuts_log()->info(start ? "start audio shortcut triggered" : "stop audio shortcut triggered");
  // The engine reads the setting when it starts.
  run_recording_action(RecordingAction::kRestart);
}

}  // namespace

ShortcutConfig load_shortcut_config() {
  const SettingsStore s = get_settings_or_default();
  return ShortcutConfig{
      .show = s.show_glimmerbox_shortcut,
      .start_recording = s.start_recording_shortcut,
      .stop_recording = s.stop_recording_shortcut,
      .start_audio = blank(s.start_audio_shortcut) ? "Alt+Shift+A" : s.start_audio_shortcut,
      .stop_audio = blank(s.stop_audio_shortcut) ? "Alt+Shift+Z" : s.stop_audio_shortcut,
      .show_chat = s.show_chat_shortcut,
      .search = s.search_shortcut,
      .lock_vault = s.lock_vault_shortcut,
      .disabled = s.disabled_shortcuts,
  };
}

bool is_shortcut_disabled(const std::vector<std::string>& disabled, std::string_view id) {
  std::string_view key;
  for (const auto& [name, settings_key] : kSettingsKeys) {
    if (name == id) key = settings_key;
  }
  return std::any_of(disabled.begin(), disabled.end(),
                     [&](const std::string& entry) { return entry == id || (!key.empty() && entry == key); });
}

std::expected<Accelerator, std::string> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = upper(parts[i]);
    if (m == "CTRL" || m == "CONTROL") {
      out.ctrl = true;
    } else if (m == "SHIFT") {
      out.shift = true;
    } else if (m == "ALT" || m == "OPTION") {
      out.alt = true;
    } else if (m == "SUPER" || m == "CMD" || m == "COMMAND") {
      out.super = true;
    } else {
      return std::unexpected("Unknown modifier: " + std::string(parts[i]));
    }
  }
  const std::string key = upper(parts.back());
  const bool single = key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]));
  const bool function = key.size() >= 2 && key[0] == 'F' && key.size() <= 3 &&
                        std::all_of(key.begin() + 1, key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
                        std::stoi(key.substr(1)) >= 1 && std::stoi(key.substr(1)) <= 12;
  static const std::array<std::pair<std::string_view, std::string_view>, 10> kNamed = {{
      {"SPACE", "space"}, {"ENTER", "enter"}, {"TAB", "tab"}, {"ESC", "escape"}, {"ESCAPE", "escape"},
      {"UP", "up"}, {"DOWN", "down"}, {"LEFT", "left"}, {"RIGHT", "right"}, {"", ""}}};
  if (single || function) {
    out.key = key;
    for (char& c : out.key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  for (const auto& [name, shell_name] : kNamed) {
    if (!name.empty() && key == name) {
      out.key = std::string(shell_name);
      return out;
    }
  }
  return std::unexpected("Unsupported key: " + std::string(parts.back()));
}

namespace {

struct Row {
  std::string_view id;        // the identifier a row is switched off by
  std::string_view settings;  // its settings key, which the pages name it by
  std::string text;
  std::function<void()> action;
};

std::vector<Row> rows_of(Shell& shell, const ShortcutConfig& config) {
  Shell* s = &shell;
  return {
      {"show", "showGlimmerboxShortcut", config.show, [s] { s->dispatch([s] { toggle_main(*s); }); }},
      {"start_recording", "startRecordingShortcut", config.start_recording,
       [s] {
         run_recording_action(RecordingAction::kStart);
         emit_null(*s, "shortcut-start-recording");
       }},
      {"stop_recording", "stopRecordingShortcut", config.stop_recording,
       [s] {
         run_recording_action(RecordingAction::kStop);
         emit_null(*s, "shortcut-stop-recording");
       }},
      {"start_audio", "startAudioShortcut", config.start_audio, [s] { set_audio(*s, true); }},
      {"stop_audio", "stopAudioShortcut", config.stop_audio, [s] { set_audio(*s, false); }},
      {"show_chat", "showChatShortcut", config.show_chat, [s] { s->dispatch([s] { toggle_chat(*s); }); }},
      {"search", "searchShortcut", config.search, [s] { s->dispatch([s] { open_search(*s); }); }},
  };
}

// What the application holds: the configuration of the last registration that was kept, and
// the rows of it that are registered (settings key, text). A suspension (while the pages record
// a combination) releases the keys and keeps the configuration, which a resume or a refused
// replacement registers again.
struct HeldShortcuts {
  std::mutex mutex;  // one pass at a time: passes come from the start, commands and resumes
  std::optional<ShortcutConfig> config;
  std::vector<std::pair<std::string, std::string>> rows;
};
HeldShortcuts& held() {
  static HeldShortcuts h;
  return h;
}

// Registers each enabled row that parses and is free; a row that fails is logged and left out,
// the others stay. Returns the rows registered and the first failure. Under held().mutex.
std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>> register_rows(
    Shell& shell, const ShortcutConfig& config) {
  std::vector<std::pair<std::string, std::string>> registered;
  std::optional<std::string> first_error;
  for (Row& row : rows_of(shell, config)) {
    if (row.text.empty() || is_shortcut_disabled(config.disabled, row.id)) continue;
    auto parsed = parse_shortcut(row.text);
    std::optional<std::string> error;
    if (!parsed) {
      error = parsed.error();
    } else if (auto done = shell.register_shortcut(*parsed, [action = row.action](KeyState state) {
                 if (state == KeyState::kPressed) guarded(action);
               });
               !done) {
      error = done.error().message;
    }
    if (error) {
      global_shortcuts_log()->warn("shortcut {} ({}) not registered: {}", row.settings, row.text, *error);
      if (!first_error) first_error = std::string(row.settings) + ": " + *error;
      continue;
    }
    registered.emplace_back(row.settings, row.text);
  }
  return {std::move(registered), std::move(first_error)};
}

}  // namespace

std::expected<void, std::string> register_global_shortcuts(Shell& shell, const ShortcutConfig& config) {
  HeldShortcuts& h = held();
  std::lock_guard lock(h.mutex);
  shell.unregister_all_shortcuts();
  auto [rows, error] = register_rows(shell, config);
  h.config = config;
  h.rows = std::move(rows);
  if (error) return std::unexpected(*error);
  return {};
}

std::expected<void, std::string> replace_global_shortcuts(Shell& shell, const ShortcutConfig& config) {
  HeldShortcuts& h = held();
  std::lock_guard lock(h.mutex);
  // Every text is checked before a key is let go, so a text the shell cannot read changes nothing.
  for (const Row& row : rows_of(shell, config)) {
    if (row.text.empty() || is_shortcut_disabled(config.disabled, row.id)) continue;
    if (auto parsed = parse_shortcut(row.text); !parsed) {
      return std::unexpected(std::string(row.settings) + ": " + parsed.error());
    }
  }
  shell.unregister_all_shortcuts();
  auto [rows, error] = register_rows(shell, config);
  if (!error) {
    h.config = config;
    h.rows = std::move(rows);
    return {};
  }
  // Refused (taken by another program): the previous set comes back as it was.
  shell.unregister_all_shortcuts();
  h.rows.clear();
  if (h.config) h.rows = register_rows(shell, *h.config).first;
  return std::unexpected(*error);
}

std::vector<std::pair<std::string, std::string>> held_global_shortcuts() {
  HeldShortcuts& h = held();
  std::lock_guard lock(h.mutex);
  return h.rows;
}

void suspend_global_shortcuts(Shell& shell) {
  HeldShortcuts& h = held();
  std::lock_guard lock(h.mutex);
  shell.unregister_all_shortcuts();
  h.rows.clear();
}

std::expected<void, std::string> initialize_global_shortcuts(Shell& shell) {
  return register_global_shortcuts(shell, load_shortcut_config());
}

void add_global_shortcut_commands(CommandDispatcher& dispatcher, Shell& shell) {
  Shell* s = &shell;
  dispatcher.add(task_command("update_global_shortcuts", [s](const CommandContext& ctx) -> CommandResult {
    ShortcutConfig config = load_shortcut_config();
    for (const auto& [key, field] : {std::pair{"showShortcut", &ShortcutConfig::show},
                                     std::pair{"startShortcut", &ShortcutConfig::start_recording},
                                     std::pair{"stopShortcut", &ShortcutConfig::stop_recording},
                                     std::pair{"startAudioShortcut", &ShortcutConfig::start_audio},
                                     std::pair{"stopAudioShortcut", &ShortcutConfig::stop_audio}}) {
      auto text = ctx.arg<std::string>(key);
      if (!text) return std::unexpected(text.error());
      config.*field = std::move(*text);
    }
    // The settings' chat and search rows and switched-off list, when the page names them (the
    // recorder registers a record before it saves it); else the stored ones.
    for (const auto& [key, field] : {std::pair{"showChatShortcut", &ShortcutConfig::show_chat},
                                     std::pair{"searchShortcut", &ShortcutConfig::search}}) {
      auto text = ctx.optional_arg<std::string>(key);
      if (!text) return std::unexpected(text.error());
      if (*text) config.*field = std::move(**text);
    }
    auto disabled = ctx.optional_arg<std::vector<std::string>>("disabledShortcuts");
    if (!disabled) return std::unexpected(disabled.error());
    if (*disabled) config.disabled = std::move(**disabled);
    // Accepted and, as the pages use it today, without effect.
    if (auto profiles = ctx.arg<std::map<std::string, std::string>>("profileShortcuts"); !profiles) {
      return std::unexpected(profiles.error());
    }
    if (auto done = replace_global_shortcuts(*s, config); !done) return std::unexpected(done.error());
    return Json();
  }));
  dispatcher.add(task_command("get_global_shortcuts", [](const CommandContext&) -> CommandResult {
    Json out = Json::object();
    for (const auto& [key, text] : held_global_shortcuts()) out[key] = text;
    return out;
  }));
  dispatcher.add(task_command("suspend_global_shortcuts", [s](const CommandContext&) -> CommandResult {
    suspend_global_shortcuts(*s);
    global_shortcuts_log()->info("global shortcuts suspended for recording");
    return Json();
  }));
  dispatcher.add(task_command("resume_global_shortcuts", [s](const CommandContext&) -> CommandResult {
    if (auto done = initialize_global_shortcuts(*s); !done) return std::unexpected(done.error());
    global_shortcuts_log()->info("global shortcuts resumed after recording");
    return Json();
  }));
}

}  // namespace glimmerbox::app
