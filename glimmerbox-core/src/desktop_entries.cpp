#include "glimmerbox/core/desktop_entries.h"
#include "glimmerbox/base/text.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

namespace glimmerbox::core {
namespace {

namespace fs = std::filesystem;

// Blanks around entry lines, keys and values (a CR is left by files written on Windows).
constexpr std::string_view kLineBlank = " \t\r";

std::optional<DesktopEntry> read_entry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  entry.file = file;
  bool in_main = false, hidden = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t(base::trim(line, kLineBlank));
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      in_main = t == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(base::trim(std::string_view(t).substr(0, eq), kLineBlank));
    const std::string value(base::trim(std::string_view(t).substr(eq + 1), kLineBlank));
    if (key == "Name" && entry.name.empty()) entry.name = value;
    else if (key == "StartupWMClass") entry.wm_class = value;
    else if (key == "Exec") entry.program = desktop_exec_program(value);
    else if (key == "TryExec") entry.try_exec = value;
    else if (key == "Icon") entry.icon = value;
    else if (key == "Hidden" && value == "true") hidden = true;
  }
  if (hidden || entry.name.empty()) return std::nullopt;
  return entry;
}

}  // namespace

std::vector<fs::path> xdg_data_dirs_from_environment() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && *data_home != '\0') dirs.emplace_back(data_home);
  else if (home != nullptr && *home != '\0') dirs.push_back(fs::path(home) / ".local/share");
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = (env != nullptr && *env != '\0') ? env : "/usr/local/share:/usr/share";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (auto part = rest.substr(0, colon); !part.empty()) dirs.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::string desktop_exec_program(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char c : exec) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::size_t i = 0;
  if (i < words.size() && fs::path(words[i]).filename() == "env") {
    ++i;
    while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
  }
  return i < words.size() ? words[i] : std::string();
}

std::vector<DesktopEntry> read_desktop_entries(const std::vector<fs::path>& data_dirs) {
  std::vector<DesktopEntry> entries;
  std::set<std::string> seen;  // a relative name in an earlier folder hides later ones
  for (const auto& dir : data_dirs) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(dir / "applications", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (!seen.insert(file.lexically_relative(dir / "applications").string()).second) continue;
      if (auto entry = read_entry(file)) entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

}  // namespace glimmerbox::core
