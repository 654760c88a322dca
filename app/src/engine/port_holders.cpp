// Who holds the engine's port: the kernel's socket tables (<proc>/net/tcp and tcp6) give the
// listening sockets' inodes, and each process's descriptors (<proc>/<pid>/fd) say which process
// has them open. Only a process running our own executable as our user is a leftover of ours;
// any other holder belongs to someone else and is reported, never signalled.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "glimmerbox/app/engine_host.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPortHoldersLogTarget = "brindlewood::recording";
constexpr std::string_view kListenState = "0A";

// Inodes of listening sockets whose local port is `port`, from one table of <proc>/net.
void listening_inodes(const fs::path& table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) continue;
    unsigned value = 0;
    const std::string_view hex = std::string_view(local).substr(colon + 1);
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (ec != std::errc() || end != hex.data() + hex.size() || value != port || inode == "0") continue;
    inodes.insert(inode);
  }
}

std::optional<uid_t> process_owner(const fs::path& status_file) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0;
    if (fields >> real) return static_cast<uid_t>(real);
  }
  return std::nullopt;
}

}  // namespace

std::vector<PortHolder> find_port_holders(std::uint16_t port, const fs::path& proc_root) {
  std::set<std::string> inodes;
  listening_inodes(proc_root / "net" / "tcp", port, inodes);
  listening_inodes(proc_root / "net" / "tcp6", port, inodes);
  std::vector<PortHolder> holders;
  if (inodes.empty()) return holders;

  std::error_code ec;
  const fs::path own_exe = fs::read_symlink(proc_root / "self" / "exe", ec);
  const int own_pid = static_cast<int>(::getpid());
  for (const fs::directory_entry& entry : fs::directory_iterator(proc_root, ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    const auto [end, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_ec != std::errc() || end != name.data() + name.size() || pid <= 0 || pid == own_pid) continue;
    bool holds = false;
    std::error_code fd_ec;
    for (const fs::directory_entry& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      if (inodes.contains(target.substr(8, target.size() - 9))) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    PortHolder holder;
    holder.pid = pid;
    std::error_code exe_ec;
    holder.exe = fs::read_symlink(entry.path() / "exe", exe_ec);
    const std::optional<uid_t> owner = process_owner(entry.path() / "status");
    holder.ours = !exe_ec && !own_exe.empty() && holder.exe == own_exe && owner && *owner == ::getuid();
    holders.push_back(std::move(holder));
  }
  return holders;
}

std::vector<PortHolder> free_port_from_own_leftovers(std::uint16_t port, const fs::path& proc_root,
                                                     std::chrono::milliseconds pause_after_kill) {
  auto log = base::logger(kPortHoldersLogTarget);
  std::vector<PortHolder> holders = find_port_holders(port, proc_root);
  if (holders.empty()) {
    log->debug("No orphaned processes on port {} (only our own PID)", port);
    return holders;
  }
  bool killed = false;
  for (const PortHolder& holder : holders) {
    if (!holder.ours) {
      log->warn("Port {} is held by process {} ({}), which is not ours; leaving it running", port, holder.pid,
                holder.exe.empty() ? std::string("unknown program") : holder.exe.string());
      continue;
    }
    log->warn("Found orphaned process {} of ours on port {}. Killing to free port (our pid: {}).", holder.pid, port,
              ::getpid());
    if (holder.pid > 0 && ::kill(holder.pid, SIGKILL) == 0) killed = true;
  }
  if (killed) {
    std::this_thread::sleep_for(pause_after_kill);
    log->info("Killed orphaned process(es) on port {}", port);
  }
  return holders;
}

}  // namespace glimmerbox::app
