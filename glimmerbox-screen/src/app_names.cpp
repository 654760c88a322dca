#include "glimmerbox/screen/app_names.h"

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

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// The program's file name from an Exec value: the first word (quotes removed), after an
// "env VAR=..." prefix.
std::string exec_program(std::string_view exec) {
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
  return i < words.size() ? fs::path(words[i]).filename().string() : std::string();
}

std::optional<DesktopEntry> read_entry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  bool in_main = false, hidden = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      in_main = t == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(t).substr(0, eq));
    const std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "Name" && entry.name.empty()) entry.name = value;
    else if (key == "StartupWMClass") entry.wm_class_lower = lower(value);
    else if (key == "Exec") entry.exec_program = exec_program(value);
    else if (key == "Hidden" && value == "true") hidden = true;
  }
  if (hidden || entry.name.empty()) return std::nullopt;
  return entry;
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
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && *data_home != '\0') options.data_dirs.emplace_back(data_home);
  else if (home != nullptr && *home != '\0') options.data_dirs.push_back(fs::path(home) / ".local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = (dirs != nullptr && *dirs != '\0') ? dirs : "/usr/local/share:/usr/share";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (auto part = rest.substr(0, colon); !part.empty()) options.data_dirs.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return options;
}

struct AppNameResolver::Impl {
  AppNameOptions options;
  std::once_flag loaded;
  std::vector<DesktopEntry> entries;  // in priority order; written once under `loaded`

  void load() {
    std::set<std::string> seen;  // a file name in an earlier folder hides later ones
    for (const auto& dir : options.data_dirs) {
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
