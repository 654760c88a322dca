#include "glimmerbox/app/app_icons.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/core/desktop_entries.h"
#include "glimmerbox/core/unicode_case.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppIconsLogTarget = "brindlewood::icons";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Sizes tried in the theme, best first: large enough to look sharp, small enough to send.
constexpr std::array<int, 9> kSizes = {128, 256, 96, 64, 48, 32, 24, 22, 16};
// Bytes an icon may have; a bigger file is not an icon we serve.
constexpr std::uintmax_t kMaxIconBytes = 4u << 20;

auto app_icons_log() { return base::logger(kAppIconsLogTarget); }

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<fs::path> split_path(std::string_view path_env) {
  std::vector<fs::path> dirs;
  while (!path_env.empty()) {
    const auto colon = path_env.find(':');
    if (auto part = path_env.substr(0, colon); !part.empty() && part.front() == '/') dirs.emplace_back(part);
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  return dirs;
}

// A program word as the desktop would run it: an absolute path as given, a bare name on PATH.
std::optional<fs::path> resolve_program(const std::string& word, const std::string& path_env) {
  if (word.empty()) return std::nullopt;
  if (word.front() == '/') return is_executable_file(word) ? std::optional<fs::path>(word) : std::nullopt;
  if (word.find('/') != std::string::npos) return std::nullopt;
  for (const fs::path& dir : split_path(path_env)) {
    if (is_executable_file(dir / word)) return dir / word;
  }
  return std::nullopt;
}

fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

KnownApp to_app(core::DesktopEntry entry, const std::string& path_env) {
  KnownApp app{.file = std::move(entry.file), .name = std::move(entry.name), .icon = std::move(entry.icon),
                 .wm_class = std::move(entry.wm_class), .program = std::nullopt};
  app.program = resolve_program(entry.try_exec.empty() ? entry.program : entry.try_exec, path_env);
  if (!app.program && !entry.try_exec.empty()) app.program = resolve_program(entry.program, path_env);
  return app;
}

bool has_png_signature(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  in.read(head, sizeof head);
  return in.gcount() == 8 && std::string_view(head, 8) == kPngSignature;
}

// A regular PNG file of icon size.
bool servable_png(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || path.extension() != ".png") return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size <= kMaxIconBytes && has_png_signature(path);
}

// The entry for an executable found outside the entries: one whose program is that file.
std::optional<KnownApp> entry_for_program(const std::vector<KnownApp>& apps, const fs::path& program) {
  const fs::path wanted = canonical_or_self(program);
  for (const KnownApp& app : apps) {
    if (app.program && canonical_or_self(*app.program) == wanted) return app;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(const std::string& stem_lower, const std::string& path_env) {
  for (const fs::path& dir : split_path(path_env)) {
    if (is_executable_file(dir / stem_lower)) return dir / stem_lower;
  }
  return std::nullopt;
}

// The executable of a running process whose program name matches, in /proc order.
std::optional<fs::path> find_in_processes(std::string_view app_name, const fs::path& proc_root) {
  const std::string wanted = normalize_name(app_name);
  if (wanted.empty()) return std::nullopt;
  std::error_code ec;
  std::vector<std::pair<long, fs::path>> processes;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    processes.emplace_back(std::atol(pid.c_str()), it->path());
  }
  std::sort(processes.begin(), processes.end());
  for (const auto& [pid, dir] : processes) {
    std::error_code link_ec;
    fs::path exe = fs::read_symlink(dir / "exe", link_ec);
    if (link_ec || exe.empty()) continue;
    std::string file = exe.filename().string();
    if (constexpr std::string_view kDeleted = " (deleted)"; file.ends_with(kDeleted)) continue;
    const std::string stem = normalize_name(exe.stem().string());
    if (stem.empty()) continue;
    if (stem.find(wanted) != std::string::npos || wanted.find(stem) != std::string::npos) {
      app_icons_log()->info("[icon] process scan matched '{}' -> exe '{}'", app_name, exe.string());
      return exe;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

IconLookupRoots IconLookupRoots::from_environment() {
  IconLookupRoots roots;
  roots.data_dirs = core::xdg_data_dirs_from_environment();
  roots.pixmap_dirs = {"/usr/share/pixmaps"};
  if (const char* path = std::getenv("PATH")) roots.path_env = path;
  return roots;
}

std::vector<KnownApp> read_desktop_apps(const IconLookupRoots& roots) {
  std::vector<KnownApp> apps;
  for (core::DesktopEntry& entry : core::read_desktop_entries(roots.data_dirs)) {
    apps.push_back(to_app(std::move(entry), roots.path_env));
  }
  return apps;
}

std::string normalize_name(std::string_view text) { return core::alphanumeric_lower(text); }

bool names_match(std::string_view a, std::string_view b) {
  const std::string la = core::to_lower_unicode(a), lb = core::to_lower_unicode(b);
  if (la.find(lb) != std::string::npos || lb.find(la) != std::string::npos) return true;
  const std::string na = normalize_name(a), nb = normalize_name(b);
  return na.find(nb) != std::string::npos || nb.find(na) != std::string::npos;
}

std::optional<FoundApp> find_app(std::string_view app_name, const IconLookupRoots& roots) {
  std::string stem(app_name);
  if (stem.ends_with(".exe")) stem.resize(stem.size() - 4);
  // An empty name (or one of punctuation only) would match every entry.
  if (normalize_name(stem).empty()) {
    app_icons_log()->warn("[icon] could not find exe for app_name '{}'", app_name);
    return std::nullopt;
  }
  const std::vector<KnownApp> apps = read_desktop_apps(roots);
  for (const KnownApp& app : apps) {
    const std::string file_stem = app.file.stem().string();
    const std::string program = app.program ? app.program->filename().string() : std::string();
    if (names_match(app.name, stem) || names_match(file_stem, stem) ||
        (!app.wm_class.empty() && names_match(app.wm_class, stem)) || (!program.empty() && names_match(program, stem))) {
      app_icons_log()->info("[icon] found app by desktop entry for '{}': {}", app_name, app.file.string());
      return FoundApp{.entry = app, .program = app.program};
    }
  }
  if (auto program = find_on_path(core::to_lower_unicode(stem), roots.path_env)) {
    app_icons_log()->info("[icon] found exe by PATH for '{}': {}", app_name, program->string());
    return FoundApp{.entry = entry_for_program(apps, *program), .program = program};
  }
  if (auto program = find_in_processes(stem, roots.proc_root)) {
    app_icons_log()->info("[icon] found exe by running process scan for '{}': {}", app_name, program->string());
    return FoundApp{.entry = entry_for_program(apps, *program), .program = program};
  }
  app_icons_log()->warn("[icon] could not find exe for app_name '{}'", app_name);
  return std::nullopt;
}

std::optional<fs::path> find_icon_png(std::string_view icon, const IconLookupRoots& roots) {
  if (icon.empty()) return std::nullopt;
  if (icon.front() == '/') {
    // Named by a desktop entry: taken as it is, but only a PNG.
    const fs::path path(icon);
    return servable_png(path) ? std::optional<fs::path>(path) : std::nullopt;
  }
  // A theme name is one plain file name: nothing that climbs or leaves the icon folders.
  if (icon.find('/') != std::string_view::npos || icon == "." || icon == ".." || icon.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string name(icon);
  if (name.ends_with(".png")) name.resize(name.size() - 4);
  for (const char* theme : {"hicolor", "Adwaita"}) {
    for (const int size : kSizes) {
      const std::string folder = std::to_string(size) + "x" + std::to_string(size);
      for (const fs::path& dir : roots.data_dirs) {
        for (const char* kind : {"apps", "legacy"}) {
          const fs::path candidate = dir / "icons" / theme / folder / kind / (name + ".png");
          if (servable_png(candidate)) return candidate;
        }
      }
    }
  }
  for (const fs::path& dir : roots.pixmap_dirs) {
    if (const fs::path candidate = dir / (name + ".png"); servable_png(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string_view placeholder_png() {
  static constexpr unsigned char kBytes[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
      0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
      0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};
}

AppIconService::AppIconService(std::function<IconLookupRoots()> roots, Clock clock)
    : roots_(std::move(roots)), clock_(std::move(clock)) {}

std::size_t AppIconService::remembered_failures() const {
  std::lock_guard lock(mutex_);
  return failures_.size();
}

std::optional<std::string> AppIconService::lookup(const std::string& name, const std::optional<std::string>& path) const {
  const IconLookupRoots roots = roots_();
  std::optional<KnownApp> entry;
  std::optional<fs::path> program;
  if (path) {
    // The caller's path only picks among the programs the entries know; it is never read.
    if (path->empty() || path->front() != '/') return std::nullopt;
    entry = entry_for_program(read_desktop_apps(roots), *path);
    if (!entry) return std::nullopt;
    program = entry->program;
  } else {
    std::optional<FoundApp> found = find_app(name, roots);
    if (!found) return std::nullopt;
    entry = std::move(found->entry);
    program = std::move(found->program);
  }
  std::optional<fs::path> png;
  if (entry) png = find_icon_png(entry->icon, roots);
  if (!png && program) png = find_icon_png(program->filename().string(), roots);
  if (!png) return std::nullopt;
  return read_file(*png);
}

void AppIconService::remember_failure(const std::string& key) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  failures_[key] = now;
  if (failures_.size() > kPruneAbove) {
    std::erase_if(failures_, [&](const auto& entry) { return now - entry.second >= kFailureMemory; });
  }
  // Many distinct failing requests within five minutes: forget the oldest, so a caller cannot
  // grow the memory without bound.
  while (failures_.size() > kHardCap) {
    auto oldest = std::min_element(failures_.begin(), failures_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    failures_.erase(oldest);
  }
}

AppIconService::Answer AppIconService::icon(const std::string& name, const std::optional<std::string>& path) {
  // The query comes from any local caller: escaped so it cannot forge log lines.
  app_icons_log()->info("received app icon request: AppIconQuery {{ name: \"{}\", path: {} }}", page_log_text(name),
              path ? "Some(\"" + page_log_text(*path) + "\")" : std::string("None"));
  const std::string key = name + ":" + path.value_or("");
  const Answer placeholder{std::string(placeholder_png()), "public, max-age=300", true};
  {
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(key);
    if (it != failures_.end() && clock_() - it->second < kFailureMemory) return placeholder;
  }
  if (std::optional<std::string> png = lookup(name, path)) return Answer{std::move(*png), "public, max-age=604800", false};
  remember_failure(key);
  return placeholder;
}

}  // namespace glimmerbox::app
