#pragma once
// The application's XDG desktop entries: the handler of its link scheme (brindlewood://...),
// and the entry that starts it at login. Both name the executable by its absolute path, quoted
// by the Desktop Entry rules, so a path with blanks or quotes stays one argument.

#include <filesystem>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

inline constexpr std::string_view kLinkScheme = "brindlewood";

// One Exec argument, quoted and escaped as the Desktop Entry specification asks.
[[nodiscard]] std::string desktop_exec_argument(std::string_view argument);

[[nodiscard]] std::string link_handler_entry(const std::filesystem::path& executable);
[[nodiscard]] std::string autostart_entry(const std::filesystem::path& executable);

// Writes <data home>/applications/glimmerbox-link.desktop ($XDG_DATA_HOME or ~/.local/share)
// and returns its path. Registering it as the scheme's default handler is the desktop's job
// (xdg-mime); the MimeType line lets it offer the entry.
[[nodiscard]] base::Result<std::filesystem::path> install_link_handler(const std::filesystem::path& executable,
                                                                       const std::filesystem::path& data_home);
// Writes or removes <config home>/autostart/glimmerbox.desktop ($XDG_CONFIG_HOME or ~/.config).
[[nodiscard]] base::Result<void> set_start_at_login(bool enabled, const std::filesystem::path& executable,
                                                    const std::filesystem::path& config_home);

// $XDG_DATA_HOME or ~/.local/share; $XDG_CONFIG_HOME or ~/.config.
[[nodiscard]] std::filesystem::path xdg_data_home();
[[nodiscard]] std::filesystem::path xdg_config_home();

}  // namespace glimmerbox::app
