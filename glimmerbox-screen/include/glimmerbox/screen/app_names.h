#pragma once
// The name of an application for frames, events and filters: the desktop entry's Name= when
// one matches the window's class or the process, else (for a window) the class itself, else the
// executable's file name, else the kernel's command name.
//
// Matching desktop entries (XDG .desktop files): the entry whose StartupWMClass equals the
// window's WM_CLASS class or instance name (ignoring case), else the entry whose Exec program
// has the executable's file name. Entries marked Hidden=true are ignored. The first folder of
// the XDG data folders wins for a file name present in several, as the desktop reads them.
//
// Thread-safe. The entries are read once, on first use, and kept.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/screen/window_source.h"

namespace glimmerbox::screen {

struct AppNameOptions {
  // Folders holding applications/*.desktop, in priority order; from_environment() takes
  // $XDG_DATA_HOME (or ~/.local/share) and then $XDG_DATA_DIRS (or /usr/local/share:/usr/share).
  std::vector<std::filesystem::path> data_dirs;
  std::filesystem::path proc_root = "/proc";

  static AppNameOptions from_environment();
};

class AppNameResolver {
 public:
  explicit AppNameResolver(AppNameOptions options = AppNameOptions::from_environment());
  ~AppNameResolver();

  // The name for a process (and its window's class when known), or nothing when the process
  // is gone and no desktop entry matches the class.
  [[nodiscard]] std::optional<std::string> app_name_for_pid(std::int32_t pid, std::string_view wm_class = {},
                                                            std::string_view wm_instance = {}) const;
  // The name for a top-level window: a desktop entry matching its WM_CLASS (class or instance)
  // or its executable, else the WM_CLASS class (or instance), else the executable's file name,
  // else the command name; nothing when the window names no class and no live process.
  [[nodiscard]] std::optional<std::string> app_name_for_window(const FocusedWindow& window) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::screen

namespace glimmerbox::screen {

// What frames and events are named by: the application and the title of a top-level window.
struct WindowNames {
  std::string app_name;     // empty when nothing names it
  std::string window_name;  // the title; may be empty
  friend bool operator==(const WindowNames&, const WindowNames&) = default;
};

// The names of the window in front: nothing when no window is in front, an error when the
// window source failed (the display is lost or does not answer).
[[nodiscard]] base::Result<std::optional<WindowNames>> focused_window_names(WindowSource& windows,
                                                                           const AppNameResolver& app_names);

}  // namespace glimmerbox::screen
