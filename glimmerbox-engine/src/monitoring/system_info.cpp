#include "glimmerbox/engine/monitoring/system_info.h"
#include "glimmerbox/base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>

namespace glimmerbox::engine::monitoring {

namespace fs = std::filesystem;

namespace {

// The whole of a small file (the /proc files are generated on read and report size 0, so read
// until the end rather than trusting the size). Empty when it cannot be read.
std::string read_small_file(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Blanks around the values of system files and command output.
constexpr std::string_view kValueBlank = " \t\r\n";

std::string_view trim_value(std::string_view text) { return base::trim(text, kValueBlank); }

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls f(line) for each line of text.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// "key<blanks>: value" lines of /proc/cpuinfo and /proc/meminfo.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = line.substr(key.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || !trim_value(rest.substr(0, colon)).empty()) return std::nullopt;
  return trim_value(rest.substr(colon + 1));
}

// The fields of /proc/<pid>/stat that follow the command name, which may itself hold blanks
// and parentheses: everything after the last ')'.
struct StatFields {
  int parent = 0;
  std::uint64_t cpu_ticks = 0;  // utime + stime
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
};

std::optional<StatFields> parse_stat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields counted from the state (field 3 of the file): ppid 4, utime 14, stime 15, vsize 23, rss 24.
  std::string_view fields[22];
  std::size_t count = 0;
  while (count < 22) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields[count++] = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (count < 22) return std::nullopt;
  const auto parent = parse_number<int>(fields[1]);
  const auto utime = parse_number<std::uint64_t>(fields[11]);
  const auto stime = parse_number<std::uint64_t>(fields[12]);
  const auto vsize = parse_number<std::uint64_t>(fields[20]);
  const auto rss = parse_number<std::int64_t>(fields[21]);  // signed in the kernel's format
  if (!parent || !utime || !stime || !vsize || !rss) return std::nullopt;
  return StatFields{*parent, *utime + *stime, *vsize, static_cast<std::uint64_t>(std::max<std::int64_t>(*rss, 0))};
}

// "Vendor Device" from a pci.ids database, when the file and both entries are there.
std::optional<std::string> pci_name(const std::string& database, std::string_view vendor, std::string_view device) {
  std::optional<std::string> vendor_name;
  std::optional<std::string> result;
  bool in_vendor = false;
  for_each_line(database, [&](std::string_view line) {
    if (result || line.empty() || line.front() == '#') return;
    if (line.front() != '\t') {
      in_vendor = line.size() > 6 && line.substr(0, 4) == vendor && line[4] == ' ';
      if (in_vendor) vendor_name = std::string(trim_value(line.substr(4)));
      return;
    }
    if (in_vendor && line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == device && line[5] == ' ') {
      result = *vendor_name + " " + std::string(trim_value(line.substr(5)));
    }
  });
  return result;
}

}  // namespace

SystemInfo::SystemInfo(SystemInfoOptions options)
    : root_(std::move(options.root)),
      self_pid_(options.self_pid != 0 ? options.self_pid : static_cast<int>(::getpid())),
      ticks_per_second_(options.clock_ticks_per_second > 0 ? options.clock_ticks_per_second : ::sysconf(_SC_CLK_TCK)),
      page_size_(options.page_size > 0 ? options.page_size : ::sysconf(_SC_PAGESIZE)),
      clock_(options.clock ? std::move(options.clock) : [] { return base::Clock::now(); }) {}

void SystemInfo::refresh() {
  refresh_processors();
  refresh_memory();
  refresh_processes();
}

void SystemInfo::refresh_processors() {
  cpu_brands_.clear();
  const std::string cpuinfo = read_small_file(root_ / "proc/cpuinfo");
  for_each_line(cpuinfo, [&](std::string_view line) {
    if (value_of(line, "processor")) {
      cpu_brands_.emplace_back();
    } else if (auto brand = value_of(line, "model name"); brand && !cpu_brands_.empty()) {
      cpu_brands_.back() = std::string(*brand);
    }
  });
}

void SystemInfo::refresh_memory() {
  total_memory_bytes_ = 0;
  const std::string meminfo = read_small_file(root_ / "proc/meminfo");
  for_each_line(meminfo, [&](std::string_view line) {
    if (auto value = value_of(line, "MemTotal")) {
      std::string_view number = *value;
      if (number.ends_with("kB")) number = trim_value(number.substr(0, number.size() - 2));
      if (auto kib = parse_number<std::uint64_t>(number)) total_memory_bytes_ = *kib * 1024;
    }
  });
}

// The engine's direct children as the kernel lists them per thread in
// /proc/<pid>/task/<tid>/children; none when the kernel does not provide those files, and the
// caller then scans the whole table.
std::optional<std::vector<int>> SystemInfo::listed_children() const {
  std::vector<int> children;
  bool any_file = false;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "proc" / std::to_string(self_pid_) / "task", ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path file = it->path() / "children";
    if (!fs::exists(file)) continue;
    any_file = true;
    const std::string list = read_small_file(file);
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto stop = rest.find_first_of(" \n");
      if (auto pid = parse_number<int>(rest.substr(0, stop))) children.push_back(*pid);
      if (stop == std::string_view::npos) break;
      rest.remove_prefix(stop);
    }
  }
  if (!any_file) return std::nullopt;
  return children;
}

void SystemInfo::refresh_processes() {
  const base::Clock::time_point now = clock_();
  std::map<int, ProcessUsage> found;
  std::map<int, Ticks> ticks;
  const auto read_process = [&](int pid) {
    const std::optional<StatFields> fields = parse_stat(read_small_file(root_ / "proc" / std::to_string(pid) / "stat"));
    // Only the engine and its direct children matter.
    if (!fields || (pid != self_pid_ && fields->parent != self_pid_)) return;
    ProcessUsage usage;
    usage.pid = pid;
    if (fields->parent > 0) usage.parent = fields->parent;
    usage.resident_bytes = fields->resident_pages * static_cast<std::uint64_t>(page_size_);
    usage.virtual_bytes = fields->virtual_bytes;
    if (auto prev = previous_ticks_.find(pid); prev != previous_ticks_.end() && fields->cpu_ticks >= prev->second.cpu_ticks) {
      const double seconds = std::chrono::duration<double>(now - prev->second.at).count();
      if (seconds > 0) {
        const double used = static_cast<double>(fields->cpu_ticks - prev->second.cpu_ticks) /
                            static_cast<double>(ticks_per_second_);
        usage.cpu_percent = static_cast<float>(used / seconds * 100.0);
      }
    }
    ticks[pid] = Ticks{fields->cpu_ticks, now};
    found.emplace(pid, usage);
  };

  if (std::optional<std::vector<int>> children = listed_children()) {
    // A few reads instead of one per process of the machine.
    read_process(self_pid_);
    for (int pid : *children) read_process(pid);
  } else {
    std::error_code ec;
    for (fs::directory_iterator it(root_ / "proc", ec), end; !ec && it != end; it.increment(ec)) {
      if (auto pid = parse_number<int>(it->path().filename().string())) read_process(*pid);
    }
  }
  processes_ = std::move(found);
  previous_ticks_ = std::move(ticks);
}

OsDescription SystemInfo::os_description() const {
  OsDescription out;
  std::string release = read_small_file(root_ / "etc/os-release");
  if (release.empty()) release = read_small_file(root_ / "usr/lib/os-release");
  for_each_line(release, [&](std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view value = trim_value(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    const std::string_view key = line.substr(0, eq);
    if (key == "NAME") out.name = std::string(value);
    if (key == "VERSION_ID") out.version = std::string(value);
  });
  out.kernel_version = std::string(trim_value(read_small_file(root_ / "proc/sys/kernel/osrelease")));
  return out;
}

std::vector<std::string> SystemInfo::gpu_names() const {
  std::vector<fs::path> devices;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "sys/bus/pci/devices", ec), end; !ec && it != end; it.increment(ec)) {
    devices.push_back(it->path());
  }
  std::sort(devices.begin(), devices.end());  // bus order, as the system lists them

  std::optional<std::string> database;
  std::vector<std::string> names;
  for (const fs::path& device : devices) {
    // Display controllers: base class 0x03 (VGA, XGA, 3D, other display).
    const std::string pci_class(trim_value(read_small_file(device / "class")));
    if (!pci_class.starts_with("0x03")) continue;
    std::string vendor(trim_value(read_small_file(device / "vendor")));
    std::string model(trim_value(read_small_file(device / "device")));
    if (vendor.starts_with("0x")) vendor.erase(0, 2);
    if (model.starts_with("0x")) model.erase(0, 2);
    if (!database) {
      database = read_small_file(root_ / "usr/share/misc/pci.ids");
      if (database->empty()) database = read_small_file(root_ / "usr/share/hwdata/pci.ids");
    }
    names.push_back(pci_name(*database, vendor, model).value_or("PCI device " + vendor + ":" + model));
  }
  return names;
}

}  // namespace glimmerbox::engine::monitoring
