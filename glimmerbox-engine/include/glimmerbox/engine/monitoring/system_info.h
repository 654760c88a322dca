#pragma once
// What the resource monitor knows of the machine and of the engine's processes, read from the
// Linux /proc and /sys trees under a root folder (the real "/" in the engine, a fixture folder in
// tests):
//   <root>/proc/cpuinfo                     processor brand ("model name") and logical count
//   <root>/proc/meminfo                     MemTotal
//   <root>/proc/<pid>/stat                  parent, processor ticks, virtual size, resident pages
//   <root>/proc/<self>/task/*/children      the engine's direct children (when the kernel lists
//                                           them; otherwise every <root>/proc/<pid> is read)
//   <root>/proc/sys/kernel/osrelease        kernel version
//   <root>/etc/os-release (or usr/lib/)     NAME and VERSION_ID
//   <root>/sys/bus/pci/devices/*/{class,vendor,device}   display controllers (class 0x03xxxx),
//                                           named from pci.ids under <root>/usr/share when present
//
// A snapshot is refreshed in place; processor usage of a process is measured between two
// refreshes (0 at its first sighting). Not thread-safe: one task owns a snapshot.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/deadline.h"

namespace glimmerbox::engine::monitoring {

struct ProcessUsage {
  int pid = 0;
  std::optional<int> parent;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  float cpu_percent = 0;  // 100 is one logical processor fully used since the previous refresh
};

struct OsDescription {
  std::string name;            // empty when the system does not say
  std::string version;
  std::string kernel_version;
};

struct SystemInfoOptions {
  std::filesystem::path root = "/";
  int self_pid = 0;                  // 0: this process
  long clock_ticks_per_second = 0;   // 0: sysconf(_SC_CLK_TCK)
  long page_size = 0;                // 0: sysconf(_SC_PAGESIZE)
  std::function<base::Clock::time_point()> clock;  // empty: the steady clock
};

class SystemInfo {
 public:
  explicit SystemInfo(SystemInfoOptions options = {});

  // Re-reads the processors, the memory total and the process table (everything below).
  void refresh();
  // Re-reads only the processor list (brands and count).
  void refresh_processors();
  void refresh_memory();
  // Re-reads the process table; processor usage covers the time since the previous call.
  void refresh_processes();

  int self_pid() const { return self_pid_; }
  const std::vector<std::string>& cpu_brands() const { return cpu_brands_; }  // one per logical processor
  std::uint64_t total_memory_bytes() const { return total_memory_bytes_; }
  const std::map<int, ProcessUsage>& processes() const { return processes_; }

  // Read on demand: they change rarely and are asked for rarely.
  OsDescription os_description() const;
  std::vector<std::string> gpu_names() const;

 private:
  std::optional<std::vector<int>> listed_children() const;

  struct Ticks {
    std::uint64_t cpu_ticks = 0;
    base::Clock::time_point at;
  };

  std::filesystem::path root_;
  int self_pid_;
  long ticks_per_second_;
  long page_size_;
  std::function<base::Clock::time_point()> clock_;
  std::vector<std::string> cpu_brands_;
  std::uint64_t total_memory_bytes_ = 0;
  std::map<int, ProcessUsage> processes_;
  std::map<int, Ticks> previous_ticks_;
};

}  // namespace glimmerbox::engine::monitoring
