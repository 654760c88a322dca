#include "glimmerbox/app/app_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "glimmerbox/app/windows.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "brindlewood::commands";
constexpr std::string_view kReminderLabel = "shortcut-reminder";
constexpr std::string_view kPanelLabel = "notification-panel";
// How long after its page loaded a new notification panel that never said it listens waits for
// its first update. Several seconds: on a loaded machine the page's scripts can run that much
// after the load, and an update that comes before them is dropped.
constexpr auto kPanelReadyWait = 5s;

auto app_commands_log() { return base::logger(kLogTarget); }

void ignore(const base::Result<void>&) {}

const Accelerator& escape_key() {
  static const Accelerator escape{.key = "escape"};
  return escape;
}

std::optional<MonitorInfo> marked_primary_monitor(const Shell& shell) {
  for (const MonitorInfo& m : shell.monitors()) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

// Shared by the two panels: they differ in size, place and when their first update goes.
struct Panel {
  std::string_view label;
  std::string_view name;  // for log lines: "shortcut-reminder", "notification-panel"
  std::string_view create_error;
  int width;
  int height;
  int (*x_for)(int monitor_width);
  bool first_update_later;  // the notification panel's page drops updates until its listener is attached
  std::uint32_t opaque_background;  // the page's own colour, where the screen shows no transparency
  // Without transparency the panel is an opaque box: one that would stand over the top of
  // the timeline's controls goes to the bottom of the screen instead.
  bool low_when_opaque;
};

constexpr int kPanelTop = 12;
constexpr int kPanelBottomMargin = 56;  // above a bottom panel or dock

int panel_y(const Shell& shell, const Panel& panel, const MonitorInfo& monitor) {
  if (!panel.low_when_opaque || shell.draws_transparency()) return kPanelTop;
  return std::max(kPanelTop, monitor.height - panel.height - kPanelBottomMargin);
}

base::Result<void> show_panel(Shell& shell, const Panel& panel, const std::string& payload) {
  app_commands_log()->info("show_{} called", panel.name == "shortcut-reminder" ? "shortcut_reminder" : "notification_panel");
  const auto monitor = marked_primary_monitor(shell);
  if (!monitor) return base::fail(base::ErrorCode::kNotFound, "No primary monitor found");
  const int x = panel.x_for(monitor->width);
  const int y = panel_y(shell, panel, *monitor);
  const std::string text = base::dump_json(Json(payload));
  const std::string event = std::string(panel.name) + "-update";
  if (shell.window(panel.label)) {
    app_commands_log()->info("{} window exists, repositioning and showing", panel.name);
    ignore(shell.set_position(panel.label, x, y));
    ignore(shell.emit_to(panel.label, event, text));
    ignore(shell.show(panel.label));
    return {};
  }
  app_commands_log()->info("Creating new {} window", panel.name);
  // The notification panel's page drops an update that comes before its script has attached its
  // listener. The window's load-finished event is no sign of that: on a busy machine it comes
  // while the page's module scripts are still pending. The first update goes once the page says
  // it listens; the listeners are in place before the window exists, so that no word goes unseen.
  // A page that never says so (its script failed to load or threw) still gets the update
  // kPanelReadyWait after its load finished: the user may yet see it, and the wait is bounded.
  std::function<void()> stop_waiting;
  if (panel.first_update_later) {
    struct Waiting {
      std::mutex mutex;
      bool over = false;
      std::optional<ListenerId> ready, window_events;
    };
    auto waiting = std::make_shared<Waiting>();
    // True for the first caller only; removes both listeners (any registered later remove
    // themselves at once).
    auto finish = [&shell, waiting] {
      std::lock_guard lock(waiting->mutex);
      if (waiting->over) return false;
      waiting->over = true;
      if (waiting->ready) shell.unlisten(*waiting->ready);
      if (waiting->window_events) shell.remove_window_listener(*waiting->window_events);
      return true;
    };
    // Sends the first update unless it went already (a reload is no new notification) or the
    // window was closed.
    auto pass_on = [&shell, finish, label = std::string(panel.label), event, text](std::string_view why) {
      if (!finish()) return;
      app_commands_log()->info("Emitting {} event ({})", event, why);
      ignore(shell.emit_to(label, event, text));
    };
    const ListenerId ready =
        shell.listen(std::string(panel.name) + "-ready", [pass_on](const std::string&) { pass_on("the page listens"); });
    const ListenerId window_events =
        shell.on_window_event([&shell, finish, pass_on, label = std::string(panel.label)](const WindowEvent& e) {
          if (e.label != label) return;
          if (e.kind == WindowEventKind::kDestroyed) {
            finish();  // closed before its page listened: nothing to show it in
          } else if (e.kind == WindowEventKind::kLoadFinished) {
            shell.dispatch_after(kPanelReadyWait, [pass_on] { pass_on("its page never said it listens"); });
          }
        });
    {
      std::lock_guard lock(waiting->mutex);
      waiting->ready = ready;
      waiting->window_events = window_events;
      if (waiting->over) {
        shell.unlisten(ready);
        shell.remove_window_listener(window_events);
      }
    }
    stop_waiting = finish;
  }
  WindowOptions options{.label = std::string(panel.label),
                        .url = app_url("/" + std::string(panel.name)),
                        .title = "",
                        .width = panel.width,
                        .height = panel.height,
                        .x = x,
                        .y = y,
                        .visible = false,
                        .focus = false,
                        .decorations = false,
                        // GTK sizes a window that is not resizable to its web view's natural
                        // 200 x 200, not to the panel's size: the reminder was a 200 px square.
                        // Undecorated, it offers the user no handle to resize it by.
                        .resizable = true,
                        .always_on_top = true,
                        .skip_taskbar = true,
                        .transparent = true,
                        .opaque_background = panel.opaque_background};
  if (auto created = shell.create_window(options); !created) {
    if (stop_waiting) stop_waiting();
    return base::fail(created.error().code, std::string(panel.create_error) + created.error().message);
  }
  app_commands_log()->info("{} window created", panel.name);
  ignore(shell.show(panel.label));
  if (!panel.first_update_later) ignore(shell.emit_to(panel.label, event, text));
  return {};
}

const Panel kReminder{kReminderLabel, "shortcut-reminder", "Failed to create shortcut reminder window: ", 160, 40,
                      [](int w) { return (w - 160) / 2; }, false, 0x1c1c1c, true};
const Panel kNotification{kPanelLabel, "notification-panel", "Failed to create notification panel window: ", 320, 180,
                          [](int w) { return w - 320 - 16; }, true, 0xffffff, false};

// Keeps the reminder centred when the display changes under it.
void follow_display_changes(Shell& shell) {
  shell.on_window_event([&shell](const WindowEvent& event) {
    if (event.kind != WindowEventKind::kScaleChanged || event.label != kReminderLabel) return;
    const auto monitor = marked_primary_monitor(shell);
    if (!monitor || !shell.window(kReminderLabel)) return;
    ignore(shell.set_position(kReminderLabel, kReminder.x_for(monitor->width), panel_y(shell, kReminder, *monitor)));
    app_commands_log()->info("Repositioned shortcut-reminder after display change");
  });
}

// "[webview] " + the message, escaped and capped (see kPageLogMessageCap).
void write_page_log(std::string_view level, std::string_view message) {
  const std::string text = page_log_text(message);
  const auto logger = base::logger(kLogTarget);
  if (level == "error") {
    logger->error("[webview] {}", text);
  } else if (level == "warn") {
    logger->warn("[webview] {}", text);
  } else if (level == "debug") {
    logger->debug("[webview] {}", text);
  } else {
    logger->info("[webview] {}", text);
  }
}

struct BrowserLogEntry {
  std::string level;
  std::string message;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("level", &BrowserLogEntry::level),
                                                      glimmerbox::base::json_field("message", &BrowserLogEntry::message));
};

// One entry: an object with level and message, or a [level, message] pair.
std::expected<BrowserLogEntry, std::string> read_log_entry(const Json& entry, std::size_t index) {
  if (entry.is_array()) {
    if (entry.size() != 2) return std::unexpected("[" + std::to_string(index) + "]: invalid length " + std::to_string(entry.size()) + ", expected 2 elements");
    if (!entry[0].is_string() || !entry[1].is_string()) {
      const Json& bad = entry[0].is_string() ? entry[1] : entry[0];
      return std::unexpected("[" + std::to_string(index) + "]: " + base::json_invalid_type(bad, "a string"));
    }
    return BrowserLogEntry{entry[0].get<std::string>(), entry[1].get<std::string>()};
  }
  base::Result<BrowserLogEntry> read = base::read_json<BrowserLogEntry>(entry);
  if (!read) return std::unexpected("[" + std::to_string(index) + "]: " + read.error().message);
  return std::move(*read);
}

CommandResult null_result() { return Json(); }

// One flag per pipe window: set by its first close request, which it holds back. The flag goes
// with its window, so a later window of the same label (one of ours, say) is never held.
struct PipeCloseGuards {
  std::mutex mutex;
  std::map<std::string, bool, std::less<>> handled;  // label -> first close request seen

  void open(const std::string& label) {
    std::lock_guard lock(mutex);
    handled[label] = false;
  }
  void forget(const std::string& label) {
    std::lock_guard lock(mutex);
    handled.erase(label);
  }

  // True keeps the window open for now. Runs on the main thread; the repeated request (or the
  // destroy) is queued behind it, so the shell's close handling never re-enters itself.
  bool on_close_request(Shell& shell, const std::string& label) {
    std::lock_guard lock(mutex);
    const auto it = handled.find(label);
    if (it == handled.end() || it->second) return false;
    it->second = true;
    const std::optional<WindowState> window = shell.window(label);
    if (window && window->fullscreen) {
      shell.dispatch([&shell, label] { ignore(shell.destroy(label)); });
    } else {
      shell.dispatch([&shell, label] { ignore(shell.request_close(label)); });
    }
    return true;
  }
};

// A coroutine with its inputs as parameters: they live in its frame for the whole call.
base::Task<CommandResult> open_pipe_window(Shell& shell, std::shared_ptr<PipeCloseGuards> guards, CommandContext ctx) {
  auto port = ctx.arg<std::uint16_t>("port");
  if (!port) co_return std::unexpected(port.error());
  auto title = ctx.arg<std::string>("title");
  if (!title) co_return std::unexpected(title.error());
  if (const std::optional<WindowState> existing = shell.window(*title)) {
    // A pipe's title never takes the place of one of the application's own windows (the
    // settings window, the timeline): only an earlier outside page is replaced.
    if (existing->bridge) {
      app_commands_log()->error("failed to create window: the label {} belongs to an application window", *title);
      co_return std::unexpected("failed to create window: the label " + *title + " belongs to an application window");
    }
    if (auto destroyed = shell.destroy(*title); !destroyed) {
      app_commands_log()->error("failed to destroy existing window: {}", destroyed.error().message);
    }
    // A timer, not a sleep: the command's runtime thread serves other tasks meanwhile.
    auto pause = base::sleep_for(100ms);
    co_await std::move(pause);
  }
  // An outside page on a loopback port: the shell gives it no bridge (is_app_page is false).
  WindowOptions options{.label = *title, .url = "http://localhost:" + std::to_string(*port) + "/", .title = *title,
                        .width = 1200, .height = 850};
  options.min_width = 600;
  options.min_height = 400;
  if (auto created = shell.create_window(options); !created) {
    app_commands_log()->error("failed to create window: {}", created.error().message);
    co_return std::unexpected("failed to create window: " + created.error().message);
  }
  guards->open(*title);
  if (auto focused = shell.focus(*title); !focused) app_commands_log()->error("failed to set window focus: {}", focused.error().message);
  if (auto shown = shell.show(*title); !shown) app_commands_log()->error("failed to show window: {}", shown.error().message);
  co_return null_result();
}

}  // namespace

void EscapeShortcut::register_shortcut() {
  ++generation_;
  auto registered = shell_.register_shortcut(escape_key(), [this](KeyState state) {
    if (state != KeyState::kPressed) return;
    try {
      app_commands_log()->info("Escape pressed, emitting escape-pressed event");
      shell_.emit("escape-pressed", "null");
    } catch (const std::exception& e) {
      app_commands_log()->error("panic in escape handler: {}", e.what());
    }
  });
  if (!registered && registered.error().message.find("already registered") == std::string::npos) {
    app_commands_log()->error("Failed to register Escape shortcut: {}", registered.error().message);
  }
  app_commands_log()->info("Window-specific shortcuts registered (Escape)");
}

void EscapeShortcut::unregister_shortcut() {
  ignore(shell_.unregister_shortcut(escape_key()));
  app_commands_log()->info("Window-specific shortcuts unregistered");
}

void EscapeShortcut::unregister_if_still(std::uint64_t generation) {
  if (generation_.load() != generation) return;
  unregister_shortcut();
}

void show_main_window(Shell& shell) {
  app_commands_log()->info("show_main_window called");
  base::Result<std::string> label = show_app_window(shell, WindowRequest{.kind = WindowKind::kMain});
  if (!label) {
    app_commands_log()->error("ShowRewindWindow::Main.show failed: {}", label.error().message);
    return;
  }
  app_commands_log()->info("show_main_window succeeded, window label: {}", *label);
  if (auto focused = shell.focus(*label); !focused) {
    app_commands_log()->error("Failed to set focus on main window: {}", focused.error().message);
  }
  shell.emit("window-focused", "true");
}

void close_main_window(Shell& shell) { close_app_window(shell, WindowKind::kMain); }

void toggle_main_window(Shell& shell) {
  const std::optional<WindowState> home = shell.window("home");
  if (home && home->visible) {
    close_main_window(shell);
  } else {
    show_main_window(shell);
  }
}

base::Result<void> show_shortcut_reminder_window(Shell& shell, const std::string& payload) {
  return show_panel(shell, kReminder, payload);
}

base::Result<void> show_notification_panel_window(Shell& shell, const std::string& payload) {
  return show_panel(shell, kNotification, payload);
}

std::string page_log_text(std::string_view message) {
  std::string out;
  const std::size_t kept = std::min(message.size(), kPageLogMessageCap);
  out.reserve(kept + 16);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (kept < message.size()) out += "… [" + std::to_string(message.size() - kept) + " more bytes]";
  return out;
}

void add_app_commands(CommandDispatcher& dispatcher, Shell& shell, std::shared_ptr<EscapeShortcut> escape) {
  Shell* s = &shell;
  follow_display_changes(shell);
  install_main_window_handlers(shell, MainWindowHooks{.register_shortcuts = [escape] { escape->register_shortcut(); },
                                                      .unregister_shortcuts = [escape] { escape->unregister_shortcut(); },
                                                      .debounce = std::chrono::milliseconds(300)});

  dispatcher.add(task_command("show_window", [s](const CommandContext& ctx) -> CommandResult {
    auto window = ctx.arg<WindowRequest>("window");
    if (!window) return std::unexpected(window.error());
    switch (window->kind) {
      case WindowKind::kHome:
      case WindowKind::kOnboarding:
      case WindowKind::kPermissionRecovery:
      case WindowKind::kSearch:
        close_main_window(*s);
        break;
      default:
        break;
    }
    auto shown = show_app_window(*s, *window);
    if (!shown) return std::unexpected(shown.error().message);
    return null_result();
  }));

  dispatcher.add(task_command("close_window", [s, escape](const CommandContext& ctx) -> CommandResult {
    auto window = ctx.arg<WindowRequest>("window");
    if (!window) return std::unexpected(window.error());
    s->emit("window-hidden", "null");
    if (window->kind == WindowKind::kMain) {
      const std::uint64_t generation = escape->generation();
      s->dispatch_after(10ms, [escape, generation] { escape->unregister_if_still(generation); });
    }
    close_app_window(*s, window->kind);
    return null_result();
  }));

  dispatcher.add(sync_command("reset_main_window", [s](const CommandContext&) -> CommandResult {
    app_commands_log()->info("reset_main_window: hiding all Main panels for mode switch");
    for (const char* label : {"main", "main-window"}) {
      if (s->window(label)) ignore(s->destroy(label));
    }
    return null_result();
  }));

  dispatcher.add(sync_command("register_window_shortcuts", [escape](const CommandContext&) -> CommandResult {
    escape->register_shortcut();
    return null_result();
  }));
  dispatcher.add(sync_command("unregister_window_shortcuts", [escape](const CommandContext&) -> CommandResult {
    escape->unregister_shortcut();
    return null_result();
  }));

  // Snake-case keys, unlike the other commands.
  dispatcher.add(sync_command("update_show_glimmerbox_shortcut", [s](const CommandContext& ctx) -> CommandResult {
    auto text = ctx.arg<std::string>("new_shortcut");
    if (!text) return std::unexpected(text.error());
    auto enabled = ctx.arg<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    s->unregister_all_shortcuts();
    base::Result<Accelerator> chosen = parse_accelerator(*text);
    if (!chosen) {
      app_commands_log()->info("invalid shortcut '{}': {}, falling back to default", *text, chosen.error().message);
      chosen = parse_accelerator("Alt+S");
      if (!chosen) return std::unexpected("failed to parse shortcut: " + chosen.error().message);
    }
    if (!*enabled) {
      ignore(s->unregister_shortcut(*chosen));
      return null_result();
    }
    if (auto registered = s->register_shortcut(*chosen, [s](KeyState) { toggle_main_window(*s); }); !registered) {
      app_commands_log()->info("failed to register shortcut: {}", registered.error().message);
      if (auto fallback = parse_accelerator("Alt+S")) {
        ignore(s->register_shortcut(*fallback, [s](KeyState) { show_main_window(*s); }));
      }
      return std::unexpected(std::string("failed to set shortcut, reverted to default"));
    }
    return null_result();
  }));

  dispatcher.add(task_command("set_window_size", [s](const CommandContext& ctx) -> CommandResult {
    auto window = ctx.arg<WindowRequest>("window");
    if (!window) return std::unexpected(window.error());
    auto width = ctx.arg<double>("width");
    if (!width) return std::unexpected(width.error());
    auto height = ctx.arg<double>("height");
    if (!height) return std::unexpected(height.error());
    const std::string_view label = window_label(window->kind);
    if (s->window(label)) ignore(s->set_size(label, static_cast<int>(*width), static_cast<int>(*height)));
    return null_result();
  }));

  dispatcher.add(task_command("open_search_window", [s](const CommandContext& ctx) -> CommandResult {
    auto query = ctx.optional_arg<std::string>("query");
    if (!query) return std::unexpected(query.error());
    close_main_window(*s);
    auto shown = show_app_window(*s, WindowRequest{.kind = WindowKind::kSearch, .query = *query});
    if (!shown) return std::unexpected(shown.error().message);
    return null_result();
  }));

  dispatcher.add(task_command("resize_search_window", [s](const CommandContext& ctx) -> CommandResult {
    auto width = ctx.arg<double>("width");
    if (!width) return std::unexpected(width.error());
    auto height = ctx.arg<double>("height");
    if (!height) return std::unexpected(height.error());
    if (s->window("search")) ignore(s->set_size("search", static_cast<int>(*width), static_cast<int>(*height)));
    return null_result();
  }));

  dispatcher.add(task_command("search_navigate_to_timeline", [s](const CommandContext& ctx) -> CommandResult {
    auto timestamp = ctx.arg<std::string>("timestamp");
    if (!timestamp) return std::unexpected(timestamp.error());
    auto frame_id = ctx.optional_arg<std::int64_t>("frameId");
    if (!frame_id) return std::unexpected(frame_id.error());
    auto terms = ctx.optional_arg<std::vector<std::string>>("searchTerms");
    if (!terms) return std::unexpected(terms.error());
    auto results = ctx.optional_arg<std::string>("searchResultsJson");
    if (!results) return std::unexpected(results.error());
    auto query = ctx.optional_arg<std::string>("searchQuery");
    if (!query) return std::unexpected(query.error());
    // Also during onboarding: the frame the user chose is shown, not the onboarding window.
    auto shown = show_app_window(*s, WindowRequest{.kind = WindowKind::kMain, .past_onboarding = true});
    if (!shown) return std::unexpected(shown.error().message);
    Json payload = Json::object();
    payload["timestamp"] = *timestamp;
    payload["frame_id"] = *frame_id ? Json(**frame_id) : Json();
    payload["search_terms"] = *terms ? Json(**terms) : Json();
    payload["search_results_json"] = *results ? Json(**results) : Json();
    payload["search_query"] = *query ? Json(**query) : Json();
    const std::string text = base::dump_json(payload);
    // Five sends 200 ms apart: the main page may still be loading its listener.
    for (int i = 1; i <= 5; ++i) {
      s->dispatch_after(std::chrono::milliseconds(200 * i), [s, text] { s->emit("search-navigate-to-timestamp", text); });
    }
    s->dispatch_after(1100ms, [s] { close_app_window(*s, WindowKind::kSearch); });
    return null_result();
  }));

  dispatcher.add(task_command("show_shortcut_reminder", [s](const CommandContext& ctx) -> CommandResult {
    auto shortcut = ctx.arg<std::string>("shortcut");
    if (!shortcut) return std::unexpected(shortcut.error());
    if (auto shown = show_shortcut_reminder_window(*s, *shortcut); !shown) return std::unexpected(shown.error().message);
    return null_result();
  }));
  dispatcher.add(task_command("show_notification_panel", [s](const CommandContext& ctx) -> CommandResult {
    auto payload = ctx.arg<std::string>("payload");
    if (!payload) return std::unexpected(payload.error());
    if (auto shown = show_notification_panel_window(*s, *payload); !shown) return std::unexpected(shown.error().message);
    return null_result();
  }));
  for (const std::string_view label : {kReminderLabel, kPanelLabel}) {
    const std::string name = label == kReminderLabel ? "hide_shortcut_reminder" : "hide_notification_panel";
    dispatcher.add(task_command(name, [s, label](const CommandContext&) -> CommandResult {
      if (s->window(label)) ignore(s->hide(label));
      return null_result();
    }));
  }

  // The pipe windows' close guard: the first close request of each is held and asked again
  // from the main loop (one in full screen is destroyed at once), so the window always goes away
  // and nothing waits inside the shell's close handling.
  auto guards = std::make_shared<PipeCloseGuards>();
  shell.on_close_requested([s, guards](const std::string& label) { return guards->on_close_request(*s, label); });
  shell.on_window_event([guards](const WindowEvent& event) {
    if (event.kind == WindowEventKind::kDestroyed) guards->forget(event.label);
  });
  Command pipe_window;
  pipe_window.name = "open_pipe_window";
  pipe_window.async = [s, guards](CommandContext ctx) { return open_pipe_window(*s, guards, std::move(ctx)); };
  dispatcher.add(std::move(pipe_window));

  for (const auto& [name, kind] : {std::pair{"show_onboarding_window", WindowKind::kOnboarding},
                                   std::pair{"show_permission_recovery_window", WindowKind::kPermissionRecovery}}) {
    dispatcher.add(task_command(name, [s, kind](const CommandContext&) -> CommandResult {
      auto shown = show_app_window(*s, WindowRequest{.kind = kind});
      if (!shown) return std::unexpected(shown.error().message);
      return null_result();
    }));
  }
  dispatcher.add(task_command("ensure_webview_focus", [](const CommandContext&) -> CommandResult { return null_result(); }));

  dispatcher.add(sync_command("write_browser_log", [](const CommandContext& ctx) -> CommandResult {
    auto level = ctx.arg<std::string>("level");
    if (!level) return std::unexpected(level.error());
    auto message = ctx.arg<std::string>("message");
    if (!message) return std::unexpected(message.error());
    write_page_log(*level, *message);
    return null_result();
  }));
  dispatcher.add(sync_command("write_browser_logs", [](const CommandContext& ctx) -> CommandResult {
    auto entries = ctx.arg<Json>("entries");
    if (!entries) return std::unexpected(entries.error());
    if (!entries->is_array()) return std::unexpected(ctx.invalid("entries", base::json_invalid_type(*entries, "a sequence")));
    // Every entry is read before any is written: one bad entry writes none.
    std::vector<BrowserLogEntry> read;
    for (std::size_t i = 0; i < entries->size(); ++i) {
      auto entry = read_log_entry((*entries)[i], i);
      if (!entry) return std::unexpected(ctx.invalid("entries", entry.error()));
      read.push_back(std::move(*entry));
    }
    for (const BrowserLogEntry& entry : read) write_page_log(entry.level, entry.message);
    return null_result();
  }));
}

}  // namespace glimmerbox::app
