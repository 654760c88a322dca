#include "glimmerbox/app/tray_menu.h"

#include "glimmerbox/app/updates.h"

#include <algorithm>
#include <cctype>
#include <shared_mutex>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/onboarding.h"
#include "glimmerbox/app/recording_controls.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/windows.h"
#include "glimmerbox/base/interval.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> tray_menu_log() { return base::logger("brindlewood::tray"); }

std::shared_mutex translations_mutex;
std::map<std::string, std::string>& translations() {
  static std::map<std::string, std::string> map;
  return map;
}

std::atomic<bool> quit_requested{false};

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A top-level text of the store, or nothing when missing or not a text.
std::optional<std::string> stored_text(const KvStore& store, std::string_view key) {
  std::optional<Json> value = store.get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool onboarding_completed() {
  auto record = get_onboarding();
  return record && *record && (*record)->is_completed;
}

TrayMenuItem item(std::string id, std::string label, bool enabled = true) {
  return TrayMenuItem{.id = std::move(id), .label = std::move(label), .enabled = enabled};
}
TrayMenuItem separator() { return TrayMenuItem{.separator = true}; }

TrayMenuItem with_accelerator(TrayMenuItem entry, std::string_view text) {
  if (auto keys = menu_accelerator_keys(normalize_accelerator_text(text))) entry.shortcut = std::move(*keys);
  return entry;
}

// The byte values of the health snapshot: 0 starting, 1 recording, 2 stopped (no answer),
// 3 error (the engine says it is unhealthy).
std::pair<std::string, std::string_view> status_line(TrayHealthStatus status) {
  switch (status) {
    case TrayHealthStatus::kStarting: return {get_tray_translation("tray.status.starting", "Starting\u2026"), "\u25CB"};
    case TrayHealthStatus::kHealthy: return {get_tray_translation("tray.status.recording", "Recording"), "\u25CF"};
    case TrayHealthStatus::kError: return {get_tray_translation("tray.status.stopped", "Stopped"), "\u25CB"};
    case TrayHealthStatus::kUnhealthy: return {get_tray_translation("tray.status.error", "Error"), "\u25CB"};
  }
  return {"", ""};
}

std::string_view kind_symbol(TrayDeviceKind kind) {
  switch (kind) {
    case TrayDeviceKind::kMonitor: return "\u25A3";
    case TrayDeviceKind::kInput: return "\u266A";
    case TrayDeviceKind::kOutput: return "\u266B";
  }
  return "";
}

}  // namespace

std::string normalize_accelerator_text(std::string_view text) {
  std::string out(text);
  replace_every(out, "CommandOrControl", "CmdOrCtrl");
  // "CmdOrCtrl" holds no "Control", so this touches only the plain modifier.
  replace_every(out, "Control", "Ctrl");
  return out;
}

std::optional<std::vector<std::string>> menu_accelerator_keys(std::string_view text) {
  base::Result<Accelerator> parsed = parse_accelerator(text);
  if (!parsed) return std::nullopt;
  std::vector<std::string> keys;
  if (parsed->ctrl) keys.emplace_back("Control");
  if (parsed->alt) keys.emplace_back("Alt");
  if (parsed->shift) keys.emplace_back("Shift");
  if (parsed->super) keys.emplace_back("Super");
  std::string key = parsed->key;
  key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  keys.push_back(std::move(key));
  return keys;
}

base::Result<std::vector<TrayMenuItem>> build_tray_menu(const TrayMenuContext& context) {
  base::Result<std::shared_ptr<KvStore>> store = get_store();
  if (!store) return std::unexpected(store.error());
  const KvStore& kv = **store;
  std::vector<TrayMenuItem> menu;
  if (!onboarding_completed()) {
    menu.push_back(item("version", "version " + context.version, false));
    menu.push_back(separator());
    menu.push_back(item("skip_onboarding", get_tray_translation("tray.skipOnboarding", "Skip onboarding")));
    menu.push_back(separator());
    menu.push_back(item("quit", get_tray_translation("tray.quit", "Quit glimmerbox")));
    return menu;
  }
  const auto shortcut = [&kv](std::string_view key, std::string_view fallback) {
    return stored_text(kv, key).value_or(std::string(fallback));
  };
  menu.push_back(item("settings_top", get_tray_translation("tray.openGlimmerbox", "Open glimmerbox")));
  menu.push_back(separator());
  menu.push_back(with_accelerator(item("show_chat", get_tray_translation("tray.chat", "Chat")),
                                  shortcut("showChatShortcut", "Alt+L")));
  menu.push_back(with_accelerator(item("show_search", get_tray_translation("tray.search", "Search")),
                                  shortcut("searchShortcut", "Alt+K")));
  menu.push_back(with_accelerator(item("show", get_tray_translation("tray.timeline", "Timeline")),
                                  shortcut("showGlimmerboxShortcut", "Alt+S")));

  menu.push_back(separator());
  const TrayHealthSnapshot health = get_tray_health_snapshot();
  const auto [status_text, mark] = status_line(health.status);
  menu.push_back(item("recording_status", std::string(mark) + " " + status_text, false));
  // Nothing is saved, whatever the status says: the engine's sentence (what is wrong, where,
  // what to do) right under it, whose click opens Settings -> Recording with the same sentence.
  for (std::size_t i = 0; i < health.recording.size(); ++i) {
    menu.push_back(item("recording_problem_" + std::to_string(i), "\u26A0 " + health.recording[i]));
  }
  if (health.status == TrayHealthStatus::kStarting || health.status == TrayHealthStatus::kHealthy) {
    for (std::size_t i = 0; i < health.devices.size(); ++i) {
      const TrayDeviceHealth& device = health.devices[i];
      menu.push_back(item("device_" + std::to_string(i),
                          "  " + std::string(device.active ? "\u25CF" : "\u25CB") + " " +
                              std::string(kind_symbol(device.kind)) + " " + device.name,
                          false));
    }
    // Short labels: the whole story (addresses, the download's error) is in Settings ->
    // Recording, which a click opens.
    for (std::size_t i = 0; i < health.speech.size(); ++i) {
      menu.push_back(item("speech_status_" + std::to_string(i), "  " + health.speech[i]));
    }
  }

  if (!health.agent_problem.empty()) {
    // Pipes and the chat cannot run: the tray says so in a few words, where the user looks when
    // nothing happens; a click opens the settings that say why and retry.
    menu.push_back(item("agent_status", "\u26A0 " + health.agent_problem));
  }

  menu.push_back(separator());
  if (context.extra_item) menu.push_back(*context.extra_item);
  const bool beta = context.identifier.find("beta") != std::string::npos;
  menu.push_back(item("version", std::string(kAppProductName) + " v" + context.version + (beta ? " (Beta)" : ""), false));

  menu.push_back(separator());
  // An empty stored text means "no accelerator": the parser refuses it.
  menu.push_back(with_accelerator(item("start_recording", get_tray_translation("tray.startRecording", "Start recording")),
                                  shortcut("startRecordingShortcut", "Alt+Shift+U")));
  menu.push_back(with_accelerator(item("stop_recording", get_tray_translation("tray.stopRecording", "Stop recording")),
                                  shortcut("stopRecordingShortcut", "Alt+Shift+X")));

  menu.push_back(separator());
  menu.push_back(with_accelerator(item("settings", get_tray_translation("tray.settings", "Settings...")), "CmdOrCtrl+,"));
  menu.push_back(with_accelerator(item("quit", get_tray_translation("tray.quit", "Quit glimmerbox")), "CmdOrCtrl+Q"));
  return menu;
}

// ---- Translations.

void flatten_translations(std::map<std::string, std::string>& out, const std::string& prefix, const Json& value) {
  if (value.is_string()) {
    out[prefix] = value.get<std::string>();
    return;
  }
  if (!value.is_object()) return;
  // Members in byte order of their keys, so a later duplicate path wins the same way each time.
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, member] : members) flatten_translations(out, prefix.empty() ? key : prefix + "." + key, *member);
}

std::size_t update_tray_translations(const Json& value) {
  std::map<std::string, std::string> next;
  flatten_translations(next, "tray", value);
  const std::size_t keys = next.size();
  tray_menu_log()->debug("update_tray_translations: {} keys received", keys);
  std::unique_lock lock(translations_mutex);
  translations() = std::move(next);
  return keys;
}

std::string get_tray_translation(std::string_view key, std::string_view fallback) {
  std::shared_lock lock(translations_mutex);
  const auto& map = translations();
  auto found = map.find(std::string(key));
  return found == map.end() ? std::string(fallback) : found->second;
}

// ---- State between the updater's ticks.

base::Result<TrayMenuState> read_tray_menu_state() {
  base::Result<std::shared_ptr<KvStore>> store = get_store();
  if (!store) return std::unexpected(store.error());
  TrayMenuState state;
  for (const auto& [key, name] : {std::pair{"showGlimmerboxShortcut", "show"}, std::pair{"searchShortcut", "search"},
                                  std::pair{"showChatShortcut", "chat"}}) {
    if (auto text = stored_text(**store, key)) state.shortcuts[name] = std::move(*text);
  }
  state.onboarding_completed = onboarding_completed();
  const TrayHealthSnapshot health = get_tray_health_snapshot();
  state.status = static_cast<std::uint8_t>(health.status);
  for (const TrayDeviceHealth& device : health.devices) state.devices.emplace_back(device.name, device.active);
  state.agent_problem = health.agent_problem;
  state.speech = health.speech;
  state.recording = health.recording;
  return state;
}

bool TrayMenuUpdater::changed(const TrayMenuState& now) {
  std::lock_guard lock(mutex_);
  if (applied_ == now) return false;
  applied_ = now;
  return true;
}

base::Task<void> run_tray_menu_updater(std::function<void()> rebuild, std::chrono::milliseconds period) {
  base::Interval ticker(period);
  TrayMenuUpdater updater;
  while (true) {
    auto tick = ticker.tick();
    co_await std::move(tick);
    if (tray_quit_requested()) {
      tray_menu_log()->info("Tray menu updater received quit request, shutting down.");
      co_return;
    }
    base::Result<TrayMenuState> now = read_tray_menu_state();
    if (!now) {
      tray_menu_log()->error("Failed to update tray menu: {}", now.error().message);
      continue;
    }
    if (updater.changed(*now) && rebuild) rebuild();
  }
}

// ---- Clicks.

bool tray_quit_requested() { return quit_requested.load(); }
void request_tray_quit() { quit_requested.store(true); }

void handle_tray_menu_event(Shell& shell, const TrayActionHooks& hooks, const std::string& id) {
  const auto show = [&shell](WindowRequest request) {
    shell.dispatch([&shell, request = std::move(request)] { (void)show_app_window(shell, request); });
  };
  const auto open = [&shell, &hooks](const std::string& url) {
    if (!hooks.open_url || url.empty()) return;
    shell.dispatch([open_url = hooks.open_url, url] { open_url(url); });
  };
  if (id == "start_recording") {
    // One start per click, run here; the event only tells the pages the item was used.
    run_recording_action(RecordingAction::kStart);
    shell.emit("shortcut-start-recording", "null");
  } else if (id == "stop_recording") {
    run_recording_action(RecordingAction::kStop);
    shell.emit("shortcut-stop-recording", "null");
  } else if (id == "lock_vault") {
    shell.emit("vault-lock-requested", "null");
  } else if (id == "quit") {
    tray_menu_log()->debug("Quit requested");
    request_tray_quit();
    if (hooks.quit) hooks.quit();
  } else if (id == "show") {
    shell.dispatch([&shell] {
      show_main_window(shell);
      shell.emit("tray-show-timeline", "null");
    });
  } else if (id == "show_search") {
    shell.dispatch([&shell] {
      close_main_window(shell);
      (void)show_app_window(shell, WindowRequest{.kind = WindowKind::kSearch});
      shell.emit("tray-show-search", "null");
    });
  } else if (id == "show_chat") {
    shell.dispatch([&shell] {
      (void)show_app_window(shell, WindowRequest{.kind = WindowKind::kChat});
      shell.emit("tray-show-chat", "null");
    });
  } else if (id == "settings" || id == "settings_top") {
    show(WindowRequest{.kind = WindowKind::kHome, .page = "general"});
  } else if (id == "agent_status") {
    show(WindowRequest{.kind = WindowKind::kHome, .page = "ai"});
  } else if (id.starts_with("speech_status_") || id.starts_with("recording_problem_")) {
    show(WindowRequest{.kind = WindowKind::kHome, .page = "recording"});
  } else if (id == "feedback") {
    show(WindowRequest{.kind = WindowKind::kHome, .page = "help"});
  } else if (id == "check_permissions" || id == "fix_permissions") {
    show(WindowRequest{.kind = WindowKind::kPermissionRecovery});
  } else if (id == "skip_onboarding") {
    shell.dispatch([&shell, rebuild = hooks.rebuild_menu] {
      tray_menu_log()->info("skip onboarding requested from tray menu");
      (void)complete_stored_onboarding();
      if (shell.window("onboarding")) (void)shell.request_close("onboarding");
      show_main_window(shell);
    });
  } else if (id == "onboarding") {
    shell.dispatch([&shell] {
      (void)reset_stored_onboarding();
      (void)show_app_window(shell, WindowRequest{.kind = WindowKind::kOnboarding});
    });
  } else if (id == "update_now") {
    if (hooks.update_now) {
      hooks.update_now();
    } else {
      show_source_build_dialog(shell, hooks.open_url, hooks.download_url, hooks.releases_url);
    }
  } else if (id == "book_call") {
    open(hooks.booking_url);
  } else if (id == "releases") {
    open(hooks.changelog_url);
  } else {
    tray_menu_log()->debug("Unhandled menu event: {}", id);
  }
}

void add_tray_menu_commands(CommandDispatcher& dispatcher, std::function<void()> rebuild_menu) {
  dispatcher.add(sync_command("update_tray_translations", [rebuild_menu](const CommandContext& context) -> CommandResult {
    auto value = context.arg<Json>("translations");
    if (!value) return std::unexpected(value.error());
    (void)update_tray_translations(*value);
    if (auto store = get_store(); !store) {
      tray_menu_log()->error("Failed to rebuild tray after translation update: {}", store.error().message);
      return Json();
    }
    if (rebuild_menu) rebuild_menu();
    return Json();
  }));
  dispatcher.add(sync_command("get_tray_translation", [](const CommandContext& context) -> CommandResult {
    auto key = context.arg<std::string>("key");
    if (!key) return std::unexpected(key.error());
    auto fallback = context.arg<std::string>("default");
    if (!fallback) return std::unexpected(fallback.error());
    return Json(get_tray_translation(*key, *fallback));
  }));
}

}  // namespace glimmerbox::app
