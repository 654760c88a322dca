#include "glimmerbox/app/xdg_entries.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/base/file_replace.h"

namespace glimmerbox::app {
namespace {

std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return h != nullptr && *h != '\0' ? h : "/tmp";
}

// Replaces the file through a temporary one, so a reader never sees half an entry.
base::Result<void> write_entry(const std::filesystem::path& path, const std::string& text) {
  if (auto made = create_private_dirs(path.parent_path()); !made) return made;
  return base::replace_file(path, text);
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
  // Without reserved characters the argument stays bare: simple launchers (xdg-open's own
  // fallback among them) take the first word of Exec as the program without unquoting it.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string_view::npos) {
    std::string bare;
    for (const char c : argument) {
      if (c == '%') bare += '%';  // a field code otherwise
      bare += c;
    }
    return bare;
  }
  // Inside double quotes, " ` $ and \ take a backslash; then the whole value is a string of
  // the entry file, where a backslash itself is written twice.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string link_handler_entry(const std::filesystem::path& executable) {
  const std::string program = desktop_exec_argument(executable.string());
  // The actions reach the home window and its settings without a tray (a second start with
  // the link brings them forward); the packaged entry has the same two.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Glimmerbox\n"
         "Comment=Open Glimmerbox links\n"
         "Exec=" + program + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" + std::string(kLinkScheme) + ";\n"
         "Actions=home;settings;\n"
         "\n"
         "[Desktop Action home]\n"
         "Name=Home\n"
         "Exec=" + program + " " + std::string(kLinkScheme) + "://home\n"
         "\n"
         "[Desktop Action settings]\n"
         "Name=Settings\n"
         "Exec=" + program + " " + std::string(kLinkScheme) + "://settings\n";
}

std::string autostart_entry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Glimmerbox\n"
         "Comment=Start Glimmerbox at login\n"
         "Exec=" + desktop_exec_argument(executable.string()) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Result<std::filesystem::path> install_link_handler(const std::filesystem::path& executable,
                                                         const std::filesystem::path& data_home) {
  const std::filesystem::path path = data_home / "applications" / "glimmerbox-link.desktop";
  if (auto written = write_entry(path, link_handler_entry(executable)); !written) return std::unexpected(written.error());
  return path;
}

base::Result<void> set_start_at_login(bool enabled, const std::filesystem::path& executable,
                                      const std::filesystem::path& config_home) {
  const std::filesystem::path path = config_home / "autostart" / "glimmerbox.desktop";
  if (enabled) return write_entry(path, autostart_entry(executable));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return base::fail(base::ErrorCode::kIo, "failed to remove " + path.string() + ": " + ec.message());
  return {};
}

std::filesystem::path xdg_data_home() {
  const char* dir = std::getenv("XDG_DATA_HOME");
  return dir != nullptr && *dir == '/' ? std::filesystem::path(dir) : home() / ".local" / "share";
}

std::filesystem::path xdg_config_home() {
  const char* dir = std::getenv("XDG_CONFIG_HOME");
  return dir != nullptr && *dir == '/' ? std::filesystem::path(dir) : home() / ".config";
}

}  // namespace glimmerbox::app
