// The overlay panel's click-through, the live-text commands (no live-text overlay exists on this
// platform: fixed answers), a window's monitor and the pointer position, and the list of log
// files.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/engine_host.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kOverlayLabel = "main";
constexpr std::string_view kNoLiveText = "live text is only available on macOS";

CommandResult set_overlay_click_through(Shell& shell, bool on) {
  if (!shell.window(kOverlayLabel)) return Json();  // window mode: nothing to do
  if (auto set = shell.set_click_through(kOverlayLabel, on); !set) {
    return std::unexpected(std::string(on ? "Failed to enable click-through: " : "Failed to disable click-through: ") +
                           set.error().message);
  }
  base::logger("brindlewood::overlay")->info(on ? "Click-through enabled" : "Click-through disabled");
  return Json();
}

// Each named argument must be present with its type; the value is not used.
template <class T>
std::optional<std::string> require(const CommandContext& context, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto value = context.arg<T>(key);
    if (!value) return value.error();
  }
  return std::nullopt;
}

Command fixed_livetext(std::string name, std::function<std::optional<std::string>(const CommandContext&)> check,
                       CommandResult answer) {
  return sync_command(std::move(name), [check = std::move(check), answer = std::move(answer)](
                                           const CommandContext& context) -> CommandResult {
    if (check) {
      if (std::optional<std::string> bad = check(context)) return std::unexpected(*bad);
    }
    return answer;
  });
}

std::optional<std::string> rect(const CommandContext& context) { return require<double>(context, {"x", "y", "w", "h"}); }

// The monitor that holds the centre of the calling page's window, in the desktop coordinates of
// the pointer position; null when the window or such a monitor is unknown.
Json window_monitor(const Shell& shell, const std::string& label) {
  const std::optional<WindowState> window = shell.window(label);
  if (!window) return Json();
  const int cx = window->x + window->width / 2;
  const int cy = window->y + window->height / 2;
  for (const MonitorInfo& m : shell.monitors()) {
    if (cx < m.x || cy < m.y || cx >= m.x + m.width || cy >= m.y + m.height) continue;
    return Json{{"name", m.name},
                {"position", Json{{"x", m.x}, {"y", m.y}}},
                {"size", Json{{"width", m.width}, {"height", m.height}}},
                {"scaleFactor", m.scale}};
  }
  return Json();
}

}  // namespace

std::expected<Json, std::string> list_log_files(const std::vector<fs::path>& folders) {
  struct Entry {
    fs::path path;
    std::int64_t modified = 0;  // seconds since 1970; negative before
  };
  std::vector<Entry> entries;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(ec.message());
      struct stat info {};
      if (::stat(it->path().c_str(), &info) != 0) continue;  // unreadable metadata: skipped
      entries.push_back(Entry{it->path(), static_cast<std::int64_t>(info.st_mtim.tv_sec)});
    }
    if (ec) return std::unexpected(ec.message());
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::max<std::int64_t>(a.modified, 0) > std::max<std::int64_t>(b.modified, 0);
  });
  Json files = Json::array();
  for (const Entry& entry : entries) {
    const std::string name = entry.path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
    if (entry.modified < 0) return std::unexpected(std::string("second time provided was later than self"));
    files.push_back(Json{{"name", base::utf8_lossy(name)},
                         {"path", base::utf8_lossy(entry.path.string())},
                         {"modified_at", static_cast<std::uint64_t>(entry.modified)}});
  }
  return files;
}

void add_overlay_commands(CommandDispatcher& dispatcher, Shell& shell) {
  dispatcher.add(sync_command("enable_overlay_click_through", [&shell](const CommandContext&) {
    return set_overlay_click_through(shell, true);
  }));
  dispatcher.add(sync_command("disable_overlay_click_through", [&shell](const CommandContext&) {
    return set_overlay_click_through(shell, false);
  }));
  dispatcher.add(sync_command("is_overlay_click_through", [&shell](const CommandContext&) -> CommandResult {
    const std::optional<WindowState> main = shell.window(kOverlayLabel);
    return Json(main && main->click_through);
  }));

  const CommandResult no_overlay = std::unexpected(std::string(kNoLiveText));
  dispatcher.add(fixed_livetext("livetext_is_available", {}, Json(false)));
  dispatcher.add(fixed_livetext(
      "livetext_init", [](const CommandContext& c) { return require<std::string>(c, {"windowLabel"}); }, no_overlay));
  dispatcher.add(fixed_livetext(
      "livetext_analyze",
      [](const CommandContext& c) {
        if (auto bad = require<std::string>(c, {"imagePath", "frameId"})) return bad;
        return rect(c);
      },
      no_overlay));
  dispatcher.add(fixed_livetext(
      "livetext_prefetch", [](const CommandContext& c) { return require<std::vector<std::string>>(c, {"paths"}); },
      Json()));
  dispatcher.add(fixed_livetext(
      "livetext_update_position",
      [](const CommandContext& c) {
        if (auto bad = require<std::string>(c, {"frameId"})) return bad;
        return rect(c);
      },
      no_overlay));
  dispatcher.add(fixed_livetext(
      "livetext_highlight", [](const CommandContext& c) { return require<std::vector<std::string>>(c, {"terms"}); },
      Json(-1)));
  dispatcher.add(fixed_livetext("livetext_clear_highlights", {}, Json()));
  dispatcher.add(fixed_livetext(
      "livetext_set_guard_rect",
      [](const CommandContext& c) {
        if (auto bad = require<std::string>(c, {"key"})) return bad;
        return rect(c);
      },
      Json()));
  dispatcher.add(fixed_livetext("livetext_hide", {}, Json()));

  // Where a page's window is and where the pointer is: the full-page timeline closes once the
  // pointer leaves its monitor.
  dispatcher.add(sync_command("plugin:window|current_monitor",
                              [&shell](const CommandContext& context) -> CommandResult {
                                return window_monitor(shell, context.window_label());
                              }));
  dispatcher.add(sync_command("plugin:window|cursor_position", [&shell](const CommandContext&) -> CommandResult {
    const std::optional<std::pair<int, int>> pointer = shell.pointer_position();
    if (!pointer) return std::unexpected(std::string("failed to get cursor position: no pointer device"));
    return Json{{"x", pointer->first}, {"y", pointer->second}};
  }));

  dispatcher.add(task_command("get_log_files", [](const CommandContext&) -> CommandResult {
    std::expected<std::string, std::string> data_dir = data_dir_command();
    if (!data_dir) return std::unexpected(data_dir.error());
    std::expected<Json, std::string> files = list_log_files({default_data_dir(), fs::path(*data_dir)});
    if (!files) return std::unexpected(files.error());
    return std::move(*files);
  }));
}

}  // namespace glimmerbox::app
