#pragma once
// XDG desktop entries (applications/*.desktop in the XDG data folders), as far as the
// application-name and icon lookups need them. Reading only: nothing is run.
//
// Folders are read in priority order; a file whose path relative to applications/ was seen in
// an earlier folder is hidden, as the desktop reads them. Entries with Hidden=true or without
// Name= are left out. Thread-safe (no state).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox::core {

struct DesktopEntry {
  std::filesystem::path file;
  std::string name;      // Name= (the untranslated one)
  std::string icon;      // Icon=
  std::string wm_class;  // StartupWMClass=
  std::string program;   // the Exec program as written (quotes removed, "env VAR=..." skipped)
  std::string try_exec;  // TryExec=
};

// $XDG_DATA_HOME (or ~/.local/share), then $XDG_DATA_DIRS (or /usr/local/share:/usr/share).
[[nodiscard]] std::vector<std::filesystem::path> xdg_data_dirs_from_environment();

// The program word of an Exec value.
[[nodiscard]] std::string desktop_exec_program(std::string_view exec);

// Every entry below <dir>/applications of each folder, in priority order, files of one folder
// in name order.
[[nodiscard]] std::vector<DesktopEntry> read_desktop_entries(const std::vector<std::filesystem::path>& data_dirs);

}  // namespace glimmerbox::core
