#include "glimmerbox/app/command_permissions.h"

#include <algorithm>
#include <array>

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;

// Allowed commands by plugin, each list sorted.
struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

const std::vector<PluginCommands>& allowed_table() {
  static const std::vector<PluginCommands> table = {
      {"app", {"version"}},
      {"cli", {"cli_matches"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"copy_file", "create", "exists", "fstat", "lstat", "mkdir", "open", "read", "read_dir", "read_file",
              "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "stat", "watch",
              "write", "write_file", "write_text_file"}},
      {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"sentry", {"breadcrumb", "envelope"}},
      {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
                 "save", "set", "values"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"create_webview_window", "internal_toggle_devtools"}},
      {"window", {"available_monitors", "close", "current_monitor", "cursor_position", "destroy", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "start_dragging", "theme",
                  "title"}},
  };
  return table;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  const auto [folder_end, path_it] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  // An empty path has no absolute form: it names nothing, and must not throw.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return {};
  // weakly_canonical resolves the links of the part that exists and normalises the rest.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? fs::path() : resolved;
}

}  // namespace

bool plugin_command_allowed(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return false;
  key.remove_prefix(kPluginPrefix.size());
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view plugin = key.substr(0, bar);
  const std::string_view command = key.substr(bar + 1);
  for (const PluginCommands& entry : allowed_table()) {
    if (entry.plugin != plugin) continue;
    return std::find(entry.commands.begin(), entry.commands.end(), command) != entry.commands.end();
  }
  return false;
}

std::string acl_refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

bool fs_path_allowed(const fs::path& path, const fs::path& data_dir, const std::vector<fs::path>& named_files) {
  const fs::path wanted = canonical_form(path);
  if (wanted.empty()) return false;
  const fs::path data = canonical_form(data_dir);
  if (!data.empty() && is_inside(wanted, data)) return true;
  return std::any_of(named_files.begin(), named_files.end(),
                     [&](const fs::path& named) { return canonical_form(named) == wanted; });
}

bool opener_url_allowed(std::string_view url) {
  // LM Studio's own link adds our MCP server to it (the connections panel's button); the
  // desktop hands it to LM Studio, or fails when it is not installed.
  constexpr std::array<std::string_view, 5> kSchemes = {"http://", "https://", "mailto:", "tel:", "lmstudio://add_mcp?"};
  return std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view scheme) { return url.starts_with(scheme); });
}

}  // namespace glimmerbox::app
