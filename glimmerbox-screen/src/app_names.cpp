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
};

AppNameResolver::AppNameResolver(AppNameOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

AppNameResolver::~AppNameResolver() = default;

std::optional<std::string> AppNameResolver::app_name_for_pid(std::int32_t pid, std::string_view wm_class,
                                                             std::string_view wm_instance) const {
  std::call_once(impl_->loaded, [this] { impl_->load(); });
  const std::string cls = lower(wm_class), inst = lower(wm_instance);
  if (!cls.empty() || !inst.empty()) {
    for (const auto& entry : impl_->entries) {
      if (!entry.wm_class_lower.empty() && (entry.wm_class_lower == cls || entry.wm_class_lower == inst)) {
        return entry.name;
      }
    }
  }
  if (pid <= 0) return std::nullopt;
  const fs::path proc = impl_->options.proc_root / std::to_string(pid);
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (!ec) {
    // A replaced executable reads as "/usr/bin/foo (deleted)".
    std::string file = exe.filename().string();
    if (constexpr std::string_view kDeleted = " (deleted)"; file.ends_with(kDeleted)) {
      file.resize(file.size() - kDeleted.size());
    }
    for (const auto& entry : impl_->entries) {
      if (!entry.exec_program.empty() && entry.exec_program == file) return entry.name;
    }
    if (!file.empty()) return file;
  }
  if (auto comm = read_first_line(proc / "comm"); comm && !comm->empty()) return comm;
  return std::nullopt;
}

}  // namespace glimmerbox::screen
