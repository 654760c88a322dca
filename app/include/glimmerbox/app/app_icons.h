#pragma once
// Application icons for the companion server's /app-icon: from an application's name (or an
// executable path) to a PNG of its icon.
//
// The lookup knows applications three ways, in this order: the XDG desktop entries (Name=,
// the file's stem, StartupWMClass and the Exec program), executables on PATH, and the
// executables of running processes (/proc). No shell and no other program is run. The icon is
// the matching entry's Icon= looked up in the icon themes (hicolor, then pixmaps), else an
// icon named like the executable.
//
// Which files may be read: only PNG files inside the icon folders, or a PNG that a desktop
// entry names by absolute path. A caller's `path` is never opened; it only selects among the
// executables the lookup knows (an entry whose program is that file). So the endpoint cannot
// be used to read arbitrary files.
//
// Thread-safe: the entries are read anew for each lookup (a few hundred small files), and
// AppIconService guards its failure cache.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox::app {

struct IconLookupRoots {
  std::vector<std::filesystem::path> data_dirs;  // each holding applications/ and icons/
  std::vector<std::filesystem::path> pixmap_dirs;
  std::string path_env;                           // PATH's value
  std::filesystem::path proc_root = "/proc";

  // $XDG_DATA_HOME (or ~/.local/share), $XDG_DATA_DIRS (or /usr/local/share:/usr/share),
  // /usr/share/pixmaps, $PATH.
  static IconLookupRoots from_environment();
};

// What a desktop entry tells about an application.
struct KnownApp {
  std::filesystem::path file;
  std::string name;        // Name=
  std::string icon;        // Icon=: a theme name or an absolute path
  std::string wm_class;    // StartupWMClass=
  std::optional<std::filesystem::path> program;  // TryExec=, else Exec='s program, resolved on PATH
};

// The entries of every applications/ folder (one level and its subfolders), earlier folders
// winning for the same relative name; Hidden=true entries skipped.
[[nodiscard]] std::vector<KnownApp> read_desktop_apps(const IconLookupRoots& roots);

// Only the letters and digits, lower-cased ("Google-Chrome" -> "googlechrome").
[[nodiscard]] std::string normalize_name(std::string_view text);
// Lower-cased containment either way, then the same on normalize_name forms. An empty text
// is contained in every text, so it matches everything: callers guard empty names.
[[nodiscard]] bool names_match(std::string_view a, std::string_view b);

// An application found by name.
struct FoundApp {
  std::optional<KnownApp> entry;        // when a desktop entry matched
  std::optional<std::filesystem::path> program;
};
// Desktop entries, then PATH, then running processes; nothing (and a warning) otherwise.
[[nodiscard]] std::optional<FoundApp> find_app(std::string_view app_name, const IconLookupRoots& roots);

// The PNG to serve for an icon name of a theme or an entry (see the file comment for what may
// be read); nothing when there is none.
[[nodiscard]] std::optional<std::filesystem::path> find_icon_png(std::string_view icon, const IconLookupRoots& roots);

// The /app-icon endpoint behind the HTTP layer: the query's `name` and optional `path` in,
// PNG bytes out. Failures answer a transparent 1x1 PNG and are remembered per (name, path) for
// five minutes; the memory is bounded (entries older than five minutes are dropped once it
// holds more than 100, and the oldest ones beyond a hard cap of 1000).
class AppIconService {
 public:
  struct Answer {
    std::string png;
    std::string cache_control;  // "public, max-age=604800" for an icon, 300 s for the placeholder
    bool placeholder = false;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit AppIconService(std::function<IconLookupRoots()> roots = IconLookupRoots::from_environment,
                          Clock clock = std::chrono::steady_clock::now);

  [[nodiscard]] Answer icon(const std::string& name, const std::optional<std::string>& path);
  [[nodiscard]] std::size_t remembered_failures() const;

  static constexpr std::size_t kPruneAbove = 100;
  static constexpr std::size_t kHardCap = 1000;
  static constexpr std::chrono::seconds kFailureMemory{300};

 private:
  [[nodiscard]] std::optional<std::string> lookup(const std::string& name, const std::optional<std::string>& path) const;
  void remember_failure(const std::string& key);

  std::function<IconLookupRoots()> roots_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> failures_;
};

// The 67-byte transparent 1x1 RGBA PNG.
[[nodiscard]] std::string_view placeholder_png();

}  // namespace glimmerbox::app
