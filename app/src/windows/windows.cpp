#include "glimmerbox/app/windows.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "glimmerbox/app/onboarding.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/percent_decode.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kWindowsLogTarget = "brindlewood::window";
constexpr std::string_view kAppTitle = "青梧阁";

constexpr std::array<std::pair<std::string_view, WindowKind>, 6> kKinds = {{
    {"Main", WindowKind::kMain},
    {"Home", WindowKind::kHome},
    {"Search", WindowKind::kSearch},
    {"Onboarding", WindowKind::kOnboarding},
    {"Chat", WindowKind::kChat},
    {"PermissionRecovery", WindowKind::kPermissionRecovery},
}};

std::optional<MonitorInfo> primary_monitor(const Shell& shell) {
  const std::vector<MonitorInfo> monitors = shell.monitors();
  for (const MonitorInfo& m : monitors) {
    if (m.primary) return m;
  }
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

// 85 % of the primary monitor, the width capped at 1200 and the height at `height_cap`.
std::pair<int, int> default_window_size(const Shell& shell, int height_cap) {
  const auto monitor = primary_monitor(shell);
  if (!monitor) return {1200, height_cap};
  return {std::min(static_cast<int>(monitor->width * 0.85), 1200), std::min(static_cast<int>(monitor->height * 0.85), height_cap)};
}

void log_if_failed(const base::Result<void>& result, std::string_view what) {
  if (!result) base::logger(kWindowsLogTarget)->debug("{} failed: {}", what, result.error().message);
}

// "/home", or "/home?section=<page>" with the page percent-encoded.
std::string home_route(const std::optional<std::string>& page) {
  return page ? "/home?section=" + base::percent_encode(*page) : std::string("/home");
}

std::string navigate_payload(std::string_view route) {
  Json payload = Json::object();
  payload["url"] = std::string(route);
  return base::dump_json(payload);
}

base::Result<std::string> show_existing(Shell& shell, const WindowRequest& request, const std::string& label) {
  switch (request.kind) {
    case WindowKind::kHome:
      if (request.page) log_if_failed(shell.emit_to(label, "navigate", navigate_payload(home_route(request.page))), "navigate");
      break;
    case WindowKind::kSearch: {
      log_if_failed(shell.emit_to(label, "navigate", navigate_payload("/search/" + base::percent_encode(request.query.value_or("")))),
             "navigate");
      if (const auto monitor = primary_monitor(shell)) {
        const int width = std::min(monitor->width - 40, 680);
        log_if_failed(shell.set_size(label, width, 80), "size");
        log_if_failed(shell.set_position(label, (monitor->width - width) / 2 + monitor->x,
                                  static_cast<int>(monitor->height * 0.22) + monitor->y),
               "position");
      }
      break;
    }
    case WindowKind::kChat:
      log_if_failed(shell.set_always_on_top(label, get_settings_or_default().chat_always_on_top), "always on top");
      break;
    case WindowKind::kPermissionRecovery:
    case WindowKind::kOnboarding:
      base::logger(kWindowsLogTarget)->info("showing window: {}", label);
      log_if_failed(shell.show(label), "show");
      return label;  // shown, not focused
    case WindowKind::kMain:
      if (label == "main") {
        // The overlay panel is raised above everything but not activated.
        base::logger(kWindowsLogTarget)->info("showing existing panel (overlay mode)");
        log_if_failed(shell.show(label), "show");
        if (auto raised = shell.set_always_on_top(label, true); !raised) {
          base::logger(kWindowsLogTarget)->error("Failed to bring window to front: {}", raised.error().message);
        }
      } else {
        base::logger(kWindowsLogTarget)->info("showing existing main window (window mode)");
        log_if_failed(shell.show(label), "show");
        log_if_failed(shell.focus(label), "focus");
      }
      shell.emit("window-focused", "true");
      return label;
  }
  log_if_failed(shell.show(label), "show");
  log_if_failed(shell.focus(label), "focus");
  return label;
}

// The monitor under the pointer, else the primary one.
std::optional<MonitorInfo> overlay_monitor(const Shell& shell) {
  if (const auto pointer = shell.pointer_position()) {
    for (const MonitorInfo& m : shell.monitors()) {
      if (pointer->first >= m.x && pointer->first < m.x + m.width && pointer->second >= m.y &&
          pointer->second < m.y + m.height) {
        return m;
      }
    }
  }
  return primary_monitor(shell);
}

base::Result<WindowOptions> new_window_options(Shell& shell, const WindowRequest& request, const std::string& label) {
  WindowOptions o;
  o.label = label;
  o.title = std::string(kAppTitle);
  const auto monitor = primary_monitor(shell);
  switch (request.kind) {
    case WindowKind::kMain:
      o.url = app_url("/");
      if (label == "main-window") {
        // Shown once its page has loaded (see the page-load handler).
        const auto [w, h] = default_window_size(shell, 800);
        o.width = w;
        o.height = h;
        o.min_width = 800;
        o.min_height = 600;
        o.visible = false;
        o.focus = false;
        break;
      }
      {
        const auto under_pointer = overlay_monitor(shell);
        if (!under_pointer) return base::fail(base::ErrorCode::kUnavailable, "no monitor found for overlay");
        o.width = o.max_width = under_pointer->width;
        o.height = o.max_height = under_pointer->height;
        o.min_width = std::min(under_pointer->width, 800);
        o.min_height = std::min(under_pointer->height, 600);
        o.x = under_pointer->x;
        o.y = under_pointer->y;
      }
      o.decorations = false;
      o.resizable = false;
      o.minimizable = false;
      o.maximizable = false;
      o.transparent = true;
      o.always_on_top = true;
      o.skip_taskbar = true;
      o.all_workspaces = true;
      o.visible = false;  // shown by the overlay set-up, without taking the focus
      o.focus = false;
      break;
    case WindowKind::kHome: {
      const auto [w, h] = default_window_size(shell, 850);
      o.url = app_url(home_route(request.page));
      o.width = std::max(800, w);
      o.height = std::max(600, h);
      o.min_width = 800;
      o.min_height = 600;
      break;
    }
    case WindowKind::kSearch: {
      base::logger(kWindowsLogTarget)->info("query: {}", request.query ? "Some(\"" + *request.query + "\")" : "None");
      o.url = app_url("/search" + (request.query ? "/" + base::percent_encode(*request.query) : std::string()));
      // The bar draws no title of its own; a desktop that shows every window's title (a Wayland
      // compositor: sway's title bar and window lists) shows the application's.
      if (!shell.shows_every_title()) o.title.clear();
      o.width = monitor ? std::min(monitor->width - 40, 680) : 680;
      o.height = 80;
      o.min_width = 400;
      o.min_height = 56;
      o.x = monitor ? (monitor->width - o.width) / 2 + monitor->x : 200;
      o.y = monitor ? static_cast<int>(monitor->height * 0.22) + monitor->y : 140;
      o.decorations = false;
      o.transparent = true;
      o.opaque_background = 0xffffff;  // the card's: no black corners without a compositor
      o.always_on_top = true;
      o.all_workspaces = true;
      break;
    }
    case WindowKind::kOnboarding:
      o.url = app_url("/onboarding");
      o.width = monitor ? std::min(monitor->width, 500) : 500;
      o.height = monitor ? std::min(monitor->height, 560) : 560;
      o.min_width = std::min(o.width, 450);
      o.min_height = std::min(o.height, 500);
      o.all_workspaces = true;
      // Onboarding is a small fixed step the user finishes or closes, never parks.
      o.minimizable = false;
      o.maximizable = false;
      o.title = "欢迎使用青梧阁";
      break;
    case WindowKind::kChat:
      o.url = app_url("/chat");
      o.width = 650;
      o.height = 800;
      o.min_width = 500;
      o.min_height = 600;
      o.always_on_top = get_settings_or_default().chat_always_on_top;
      o.title = "AI 助手";
      break;
    case WindowKind::kPermissionRecovery:
      o.url = app_url("/permission-recovery");
      o.width = 420;
      o.height = 420;
      o.min_width = 400;
      o.min_height = 350;
      o.resizable = false;
      o.always_on_top = true;
      o.title = "权限设置";
      break;
  }
  return o;
}

// The overlay panel's set-up: frameless, above every window, out of the taskbar and pager,
// shown without taking the focus; click-through starts off.
void setup_overlay_window(Shell& shell, const std::string& label) {
  log_if_failed(shell.set_decorations(label, false), "decorations");
  log_if_failed(shell.set_always_on_top(label, true), "always on top");
  log_if_failed(shell.set_skip_taskbar(label, true), "skip taskbar");
  log_if_failed(shell.set_click_through(label, false), "click-through");
  if (auto shown = shell.show(label); !shown) {
    base::logger(kWindowsLogTarget)->error("Failed to setup Windows overlay: {}", shown.error().message);
    return;
  }
  base::logger(kWindowsLogTarget)->info("Overlay setup complete - click_through: false");
}

}  // namespace

std::string_view window_label(WindowKind kind) {
  switch (kind) {
    case WindowKind::kMain: return "main";
    case WindowKind::kHome: return "home";
    case WindowKind::kSearch: return "search";
    case WindowKind::kOnboarding: return "onboarding";
    case WindowKind::kChat: return "chat";
    case WindowKind::kPermissionRecovery: return "permission-recovery";
  }
  return "main";
}

std::string main_window_label() { return get_settings_or_default().overlay_mode == "window" ? "main-window" : "main"; }

std::string app_url(std::string_view route) { return std::string(kAppOrigin) + std::string(route); }

namespace {
std::atomic<bool> onboarding_page_available{true};
}  // namespace

void set_onboarding_page_available(bool available) { onboarding_page_available = available; }

base::Result<std::string> show_app_window(Shell& shell, const WindowRequest& request) {
  if (request.kind == WindowKind::kOnboarding && !onboarding_page_available) {
    return show_app_window(shell, WindowRequest{.kind = WindowKind::kHome});
  }
  const std::string label = request.kind == WindowKind::kMain ? main_window_label() : std::string(window_label(request.kind));
  // Onboarding gates the main window only when it is created; once onboarding is done, asking
  // for its window shows the main window instead (an existing onboarding window stays as it
  // is). An unreadable record counts as not done.
  const auto completed = [] {
    const auto onboarding = get_onboarding();
    return onboarding && *onboarding && (*onboarding)->is_completed;
  };
  if (request.kind == WindowKind::kOnboarding && completed()) {
    return show_app_window(shell, WindowRequest{.kind = WindowKind::kMain});
  }
  if (shell.window(label)) return show_existing(shell, request, label);
  base::logger(kWindowsLogTarget)->debug("showing window: {} (not found)", label);
  if (request.kind == WindowKind::kMain && !request.past_onboarding && !completed()) {
    return show_app_window(shell, WindowRequest{.kind = WindowKind::kOnboarding});
  }
  base::Result<WindowOptions> options = new_window_options(shell, request, label);
  if (!options) return std::unexpected(options.error());
  if (auto created = shell.create_window(*options); !created) return std::unexpected(created.error());
  if (request.kind == WindowKind::kMain && label == "main") setup_overlay_window(shell, label);
  return label;
}

ListenerId install_main_window_handlers(Shell& shell, MainWindowHooks hooks) {
  struct State {
    std::mutex mutex;
    std::map<std::string, bool, std::less<>> has_focus;  // per main label; false when created
    MainWindowHooks hooks;
  };
  auto state = std::make_shared<State>();
  state->hooks = std::move(hooks);
  Shell* s = &shell;
  return shell.on_window_event([s, state](const WindowEvent& event) {
    const bool overlay = event.label == "main";
    if (!overlay && event.label != "main-window") return;
    const auto log = base::logger(kWindowsLogTarget);
    const auto set_focus = [&](bool on) {
      std::lock_guard lock(state->mutex);
      state->has_focus[event.label] = on;
    };
    switch (event.kind) {
      case WindowEventKind::kFocused:
        set_focus(true);
        if (state->hooks.register_shortcuts) state->hooks.register_shortcuts();
        s->emit("window-focused", "true");
        return;
      case WindowEventKind::kBlurred:
        if (overlay) log->info("Main window lost focus, scheduling hide (300ms debounce)");
        set_focus(false);
        // Decided by the flag alone when the wait ends: a regain meanwhile cancels this one.
        s->dispatch_after(state->hooks.debounce, [s, state, label = event.label, overlay] {
          {
            std::lock_guard lock(state->mutex);
            if (state->has_focus[label]) {
              if (overlay) base::logger(kWindowsLogTarget)->info("Focus-loss hide cancelled (panel regained focus)");
              return;
            }
          }
          if (overlay) base::logger(kWindowsLogTarget)->info("Main window hiding after debounce");
          if (state->hooks.unregister_shortcuts) state->hooks.unregister_shortcuts();
          s->emit("window-focused", "false");
        });
        return;
      case WindowEventKind::kLoadFinished:
        if (overlay) return;
        log_if_failed(s->show(event.label), "show");
        log_if_failed(s->focus(event.label), "focus");
        s->emit("window-focused", "true");
        return;
      case WindowEventKind::kScaleChanged: {
        if (!overlay) return;
        // The monitor holding the panel's top-left corner, else the primary one.
        std::optional<MonitorInfo> monitor;
        if (const auto window = s->window(event.label)) {
          for (const MonitorInfo& m : s->monitors()) {
            if (window->x >= m.x && window->x < m.x + m.width && window->y >= m.y && window->y < m.y + m.height) {
              monitor = m;
              break;
            }
          }
        }
        if (!monitor) monitor = primary_monitor(*s);
        if (!monitor) {
          log->error("failed to get monitor for scale factor change");
          return;
        }
        log->info("Display scale factor changed, updating window size {}x{} position ({}, {})", monitor->width,
                  monitor->height, monitor->x, monitor->y);
        log_if_failed(s->set_size(event.label, monitor->width, monitor->height), "size");
        log_if_failed(s->set_position(event.label, monitor->x, monitor->y), "position");
        return;
      }
      case WindowEventKind::kDestroyed: {
        std::lock_guard lock(state->mutex);
        state->has_focus.erase(event.label);
        return;
      }
    }
  });
}

void close_app_window(Shell& shell, WindowKind kind) {
  switch (kind) {
    case WindowKind::kMain:
      for (const char* label : {"main", "main-window"}) {
        if (shell.window(label)) log_if_failed(shell.hide(label), "hide");
      }
      return;
    case WindowKind::kHome:
      if (shell.window("home")) log_if_failed(shell.minimize("home"), "minimize");
      return;
    default: {
      const std::string_view label = window_label(kind);
      if (shell.window(label)) log_if_failed(shell.request_close(label), "close");
      return;
    }
  }
}

}  // namespace glimmerbox::app

namespace glimmerbox::base {

nlohmann::ordered_json JsonCodec<app::WindowRequest>::write(const app::WindowRequest& value) {
  std::string_view name;
  for (const auto& [n, kind] : app::kKinds) {
    if (kind == value.kind) name = n;
  }
  if (value.kind == app::WindowKind::kHome || value.kind == app::WindowKind::kSearch) {
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    const auto& field = value.kind == app::WindowKind::kHome ? value.page : value.query;
    inner[value.kind == app::WindowKind::kHome ? "page" : "query"] =
        field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json();
    return nlohmann::ordered_json::object({{std::string(name), inner}});
  }
  return std::string(name);
}

Result<app::WindowRequest> JsonCodec<app::WindowRequest>::read(const nlohmann::ordered_json& json,
                                                              detail::JsonReadContext& context) {
  std::string name;
  const nlohmann::ordered_json* content = nullptr;
  if (json.is_string()) {
    name = json.get<std::string>();
  } else if (json.is_object() && json.size() == 1) {
    name = json.begin().key();
    content = &json.begin().value();
  } else {
    return fail(context.invalid_type(json, "enum WindowRequest"));
  }
  std::optional<app::WindowKind> kind;
  for (const auto& [n, k] : app::kKinds) {
    if (n == name) kind = k;
  }
  if (!kind) {
    std::vector<std::string_view> names;
    for (const auto& [n, k] : app::kKinds) names.push_back(n);
    return fail(ErrorCode::kInvalidInput, json_unknown_variant(name, names));
  }
  app::WindowRequest out;
  out.kind = *kind;
  const bool has_data = *kind == app::WindowKind::kHome || *kind == app::WindowKind::kSearch;
  if (!has_data) {
    if (content != nullptr && !content->is_null()) return fail(context.invalid_type(*content, "unit variant"));
    return out;
  }
  if (content == nullptr || !content->is_object()) {
    return fail(context.invalid_type(content == nullptr ? nlohmann::ordered_json() : *content, "struct variant"));
  }
  const char* member = *kind == app::WindowKind::kHome ? "page" : "query";
  Result<std::optional<std::string>> field = read_json<std::optional<std::string>>(content->value(member, nlohmann::ordered_json()));
  if (!field) return fail(field.error().prefixed(std::string(member) + ": "));
  (*kind == app::WindowKind::kHome ? out.page : out.query) = std::move(*field);
  return out;
}

}  // namespace glimmerbox::base
