#include "glimmerbox/screen/app_names.h"

#include "glimmerbox/core/desktop_entries.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

namespace glimmerbox::screen {
namespace {

namespace fs = std::filesystem;

struct DesktopEntry {
  std::string name;
  std::string wm_class_lower;  // StartupWMClass, lower-cased
  std::string exec_program;    // file name of the Exec program
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string> read_first_line(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

AppNameOptions AppNameOptions::from_environment() {
  AppNameOptions options;
  options.data_dirs = core::xdg_data_dirs_from_environment();
  return options;
}

struct AppNameResolver::Impl {
  AppNameOptions options;
  std::once_flag loaded;
  std::vector<DesktopEntry> entries;  // in priority order; written once under `loaded`

  void load() {
    for (core::DesktopEntry& entry : core::read_desktop_entries(options.data_dirs)) {
      entries.push_back(DesktopEntry{std::move(entry.name), lower(entry.wm_class),
                                     fs::path(entry.program).filename().string()});
    }
  }

  // The executable's file name of a live process ("" when unreadable).
  std::string executable(std::int32_t pid) const {
    if (pid <= 0) return {};
    std::error_code ec;
    const fs::path exe = fs::read_symlink(options.proc_root / std::to_string(pid) / "exe", ec);
    if (ec) return {};
    // A replaced executable reads as "/usr/bin/foo (deleted)".
    std::string file = exe.filename().string();
    if (constexpr std::string_view kDeleted = " (deleted)"; file.ends_with(kDeleted)) {
      file.resize(file.size() - kDeleted.size());
    }
    return file;
  }

  // The desktop entry whose StartupWMClass is the class or instance, else whose Exec program
  // is the process's executable.
  std::optional<std::string> entry_for(std::string_view wm_class, std::string_view wm_instance, std::int32_t pid) {
    std::call_once(loaded, [this] { load(); });
    const std::string cls = lower(wm_class), inst = lower(wm_instance);
    if (!cls.empty() || !inst.empty()) {
      for (const auto& entry : entries) {
        if (!entry.wm_class_lower.empty() && (entry.wm_class_lower == cls || entry.wm_class_lower == inst)) {
          return entry.name;
        }
      }
    }
    if (const std::string file = executable(pid); !file.empty()) {
      for (const auto& entry : entries) {
        if (!entry.exec_program.empty() && entry.exec_program == file) return entry.name;
      }
    }
    return std::nullopt;
  }

  // The executable's file name, else the kernel's command name.
  std::optional<std::string> process_name(std::int32_t pid) const {
    if (pid <= 0) return std::nullopt;
    if (std::string file = executable(pid); !file.empty()) return file;
    if (auto comm = read_first_line(options.proc_root / std::to_string(pid) / "comm"); comm && !comm->empty()) {
      return comm;
    }
    return std::nullopt;
  }
};

AppNameResolver::AppNameResolver(AppNameOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

AppNameResolver::~AppNameResolver() = default;

std::optional<std::string> AppNameResolver::app_name_for_pid(std::int32_t pid, std::string_view wm_class,
                                                             std::string_view wm_instance) const {
  if (auto entry = impl_->entry_for(wm_class, wm_instance, pid)) return entry;
  return impl_->process_name(pid);
}

std::optional<std::string> AppNameResolver::app_name_for_window(const FocusedWindow& window) const {
  const std::int32_t pid = window.pid.value_or(0);
  if (auto entry = impl_->entry_for(window.wm_class, window.wm_instance, pid)) return entry;
  if (!window.wm_class.empty()) return window.wm_class;
  if (!window.wm_instance.empty()) return window.wm_instance;
  return impl_->process_name(pid);
}

base::Result<std::optional<WindowNames>> focused_window_names(WindowSource& windows, const AppNameResolver& app_names) {
  auto focused = windows.focused_window();
  if (!focused) return base::fail(focused.error());
  if (!*focused) return std::optional<WindowNames>();
  const FocusedWindow& window = **focused;
  return std::optional<WindowNames>(WindowNames{app_names.app_name_for_window(window).value_or(""), window.title});
}

}  // namespace glimmerbox::screen
