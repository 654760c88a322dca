#pragma once
// The chat agents we started, written down so that the next start of the application can end
// those a crash left running. A record names the pid, its executable, its owner and its start
// time; a recorded process is killed only while all four still match, so a pid the system has
// given to another program since is never signalled. Thread-safe; the file is rewritten whole.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>

namespace glimmerbox::core::agents {

class AgentProcessRecord {
 public:
  explicit AgentProcessRecord(std::filesystem::path file);

  // Records a running child of ours (nothing when /proc does not describe it).
  void add(int pid);
  void remove(int pid);

  // Ends every recorded process that still matches its record (SIGTERM to its group when it
  // leads one, else to it; SIGKILL after `grace`), forgets all records and returns how many
  // matched.
  std::size_t kill_orphans(std::chrono::milliseconds grace);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace glimmerbox::core::agents
