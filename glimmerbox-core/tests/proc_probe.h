#pragma once
// Whether a process still runs, read from /proc: a zombie (exited, not yet reaped by its new
// parent) no longer runs.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace glimmerbox::core::agents::testing {

inline bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  const char state = content[close + 2];
  return state != 'Z' && state != 'X';
}

// True once `pid` no longer runs, waiting up to `limit`.
inline bool process_gone_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace glimmerbox::core::agents::testing
