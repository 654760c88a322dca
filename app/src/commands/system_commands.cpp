// Commands about the machine and the process: an allow-listed environment read, the hardware
// summary the settings show, and the check of a data folder the user picked.

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/utf8.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

// Variables a page may read. Anything else reads as unset (""), so a page cannot tell a secret
// held in the environment (tokens, keys) from a missing variable. login_url, the sign-in page's
// address, lets the account section say up front that sign-in is not configured.
constexpr std::array<std::string_view, 7> kReadableEnv = {"GLIMMERBOX_DATA_DIR", "LANG", "LC_ALL", "LC_MESSAGES",
                                                          "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "login_url"};

std::uint64_t total_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
}

}  // namespace

std::string os_release_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(std::string(key) + "=")) continue;
    std::string_view value = base::trim(std::string_view(line).substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

std::string os_version_text(const std::string& os_release, const std::string& kernel) {
  std::string name = os_release_value(os_release, "PRETTY_NAME");
  if (!base::is_valid_utf8(name)) name.clear();
  if (name.empty()) return kernel.empty() ? "Linux" : "Linux " + kernel;
  return kernel.empty() ? name : name + ", kernel " + kernel;
}

std::string os_version() {
  std::string release;
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    release = text.str();
    break;
  }
  struct utsname names {};
  const std::string kernel = ::uname(&names) == 0 ? names.release : "";
  return os_version_text(release, kernel);
}

std::string readable_env(std::string_view name) {
  if (std::find(kReadableEnv.begin(), kReadableEnv.end(), name) == kReadableEnv.end()) return "";
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) return "";
  return value;
}

Json hardware_capability() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const double memory_gb = static_cast<double>(total_memory_bytes()) / static_cast<double>(1ULL << 30);
  char reason[256];
  std::snprintf(reason, sizeof(reason),
                "This build has no GPU acceleration for local transcription (%ld cores, %.1f GB RAM). Cloud engines "
                "are recommended for speed and accuracy.",
                cores, memory_gb);
  return Json{{"hasGpu", false},
              {"cpuCores", static_cast<std::uint64_t>(cores > 0 ? cores : 0)},
              {"totalMemoryGb", memory_gb},
              {"isWeakForLargeModel", true},
              {"recommendedEngine", "glimmerbox-cloud"},
              {"reason", reason}};
}

std::expected<void, std::string> validate_data_dir(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("Path cannot be empty"));
  const std::filesystem::path folder(path);
  if (!folder.is_absolute()) return std::unexpected(std::string("Path must be absolute"));
  if (auto made = create_private_dirs(folder / "data"); !made) {
    return std::unexpected("Cannot create directory: " + made.error().message);
  }
  const std::filesystem::path probe = folder / ".brindlewood_probe";
  if (auto written = base::replace_file(probe, "ok"); !written) {
    return std::unexpected("Directory is not writable: " + written.error().message);
  }
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return {};
}

void add_system_commands(CommandDispatcher& dispatcher) {
  dispatcher.add(sync_command("get_env", [](const CommandContext& context) -> CommandResult {
    auto name = context.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    return Json(readable_env(*name));
  }));
  // The pages' platform question; this build runs on Linux only.
  dispatcher.add(sync_command("os_platform", [](const CommandContext&) -> CommandResult { return Json("linux"); }));
  // The system's name and kernel release, sent with the user's feedback.
  dispatcher.add(task_command("os_version", [](const CommandContext&) -> CommandResult { return Json(os_version()); }));
  // The app plugin's version, which the pages show and send with their reports.
  dispatcher.add(sync_command("plugin:app|version", [](const CommandContext&) -> CommandResult {
    return Json(std::string(kAppVersion));
  }));
  dispatcher.add(task_command("get_hardware_capability", [](const CommandContext&) -> CommandResult {
    return hardware_capability();
  }));
  dispatcher.add(task_command("validate_data_dir", [](const CommandContext& context) -> CommandResult {
    auto path = context.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    if (auto valid = validate_data_dir(*path); !valid) return std::unexpected(valid.error());
    return Json();
  }));
}

}  // namespace glimmerbox::app
