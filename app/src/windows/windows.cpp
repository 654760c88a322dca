#include "glimmerbox/app/windows.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <utility>

#include "glimmerbox/app/onboarding.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "brindlewood::window";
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

void ignore(const base::Result<void>& result, std::string_view what) {
  if (!result) base::logger(kLogTarget)->debug("{} failed: {}", what, result.error().message);
}

std::string navigate_payload(std::string_view route) {
  Json payload = Json::object();
  payload["url"] = std::string(route);
  return base::dump_json(payload);
}

base::Result<std::string> show_existing(Shell& shell, const WindowRequest& request, const std::string& label) {
  switch (request.kind) {
    case WindowKind::kHome:
      if (request.page) ignore(shell.emit_to(label, "navigate", navigate_payload("/home?section=" + *request.page)), "navigate");
      break;
    case WindowKind::kSearch: {
      ignore(shell.emit_to(label, "navigate", navigate_payload("/search/" + request.query.value_or(""))), "navigate");
      if (const auto monitor = primary_monitor(shell)) {
        const int width = std::min(monitor->width - 40, 680);
        ignore(shell.set_size(label, width, 80), "size");
        ignore(shell.set_position(label, (monitor->width - width) / 2 + monitor->x,
                                  static_cast<int>(monitor->height * 0.22) + monitor->y),
               "position");
      }
      break;
    }
    case WindowKind::kPermissionRecovery:
      base::logger(kLogTarget)->info("showing window: {}", label);
      ignore(shell.show(label), "show");
      return label;  // shown, not focused
    default:
      break;
  }
  ignore(shell.show(label), "show");
  ignore(shell.focus(label), "focus");
  return label;
}

base::Result<WindowOptions> new_window_options(Shell& shell, const WindowRequest& request, const std::string& label) {
  WindowOptions o;
  o.label = label;
  o.title = std::string(kAppTitle);
  const auto monitor = primary_monitor(shell);
  switch (request.kind) {
    case WindowKind::kMain:
      if (label == "main-window") {
        const auto [w, h] = default_window_size(shell, 800);
        o.url = app_url("/");
        o.width = w;
        o.height = h;
        break;
      }
      // The overlay covers the whole primary monitor.
      if (!monitor) return base::fail(base::ErrorCode::kUnavailable, "no monitor found for overlay");
      o.url = app_url("/");
      o.width = monitor->width;
      o.height = monitor->height;
      o.x = monitor->x;
      o.y = monitor->y;
      o.decorations = false;
      o.resizable = false;
      o.transparent = true;
      o.always_on_top = true;
      o.skip_taskbar = true;
      break;
    case WindowKind::kHome: {
      const auto [w, h] = default_window_size(shell, 850);
      o.url = app_url(request.page ? "/home?section=" + *request.page : "/home");
      o.width = std::max(800, w);
      o.height = std::max(600, h);
      break;
    }
    case WindowKind::kSearch: {
      base::logger(kLogTarget)->info("query: {}", request.query ? "Some(\"" + *request.query + "\")" : "None");
      o.url = app_url("/search" + (request.query ? "/" + *request.query : std::string()));
      o.title.clear();
      o.width = monitor ? std::min(monitor->width - 40, 680) : 680;
      o.height = 80;
      o.x = monitor ? (monitor->width - o.width) / 2 + monitor->x : 200;
      o.y = monitor ? static_cast<int>(monitor->height * 0.22) + monitor->y : 140;
      o.decorations = false;
      o.transparent = true;
      o.always_on_top = true;
      break;
    }
    case WindowKind::kOnboarding:
      o.url = app_url("/onboarding");
      o.width = monitor ? std::min(monitor->width, 500) : 500;
      o.height = monitor ? std::min(monitor->height, 560) : 560;
      break;
    case WindowKind::kChat:
      o.url = app_url("/chat");
      o.width = 650;
      o.height = 800;
      o.always_on_top = get_settings_or_default().chat_always_on_top;
      break;
    case WindowKind::kPermissionRecovery:
      o.url = app_url("/permission-recovery");
      o.width = 420;
      o.height = 420;
      o.resizable = false;
      o.always_on_top = true;
      break;
  }
  return o;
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
  if (shell.window(label)) return show_existing(shell, request, label);
  base::logger(kLogTarget)->debug("showing window: {} (not found)", label);
  // Until onboarding is done, asking for the main window opens onboarding, and the other way
  // round once it is done. An unreadable record counts as not done.
  if (request.kind == WindowKind::kMain || request.kind == WindowKind::kOnboarding) {
    const auto onboarding = get_onboarding();
    const bool completed = onboarding && *onboarding && (*onboarding)->is_completed;
    if (request.kind == WindowKind::kMain && !completed) {
      return show_app_window(shell, WindowRequest{.kind = WindowKind::kOnboarding});
    }
    if (request.kind == WindowKind::kOnboarding && completed) {
      return show_app_window(shell, WindowRequest{.kind = WindowKind::kMain});
    }
  }
  base::Result<WindowOptions> options = new_window_options(shell, request, label);
  if (!options) return std::unexpected(options.error());
  if (auto created = shell.create_window(*options); !created) return std::unexpected(created.error());
  return label;
}

void close_app_window(Shell& shell, WindowKind kind) {
  switch (kind) {
    case WindowKind::kMain:
      for (const char* label : {"main", "main-window"}) {
        if (shell.window(label)) ignore(shell.hide(label), "hide");
      }
      return;
    case WindowKind::kHome:
      if (shell.window("home")) ignore(shell.minimize("home"), "minimize");
      return;
    default: {
      const std::string_view label = window_label(kind);
      if (shell.window(label)) ignore(shell.request_close(label), "close");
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
