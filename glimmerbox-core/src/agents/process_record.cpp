#include "glimmerbox/core/agents/process_record.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/core/agents/agent_paths.h"
#include "json_file.h"

namespace glimmerbox::core::agents {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Identity {
  std::string exe;
  unsigned uid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot: unique per pid incarnation
  int pgid = 0;
  bool operator==(const Identity& o) const { return exe == o.exe && uid == o.uid && start_time == o.start_time; }
};

std::optional<Identity> identify(int pid) {
  if (pid <= 0) return std::nullopt;
  const fs::path proc = "/proc/" + std::to_string(pid);
  Identity id;
  std::error_code ec;
  id.exe = fs::read_symlink(proc / "exe", ec).string();
  if (ec) return std::nullopt;
  struct stat info {};
  if (::stat(proc.c_str(), &info) != 0) return std::nullopt;
  id.uid = info.st_uid;
  std::ifstream stat_file(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields after it start past the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X")) return std::nullopt;  // exited already
    if (index == 5) id.pgid = std::stoi(field);
    if (index == 22) {
      id.start_time = std::stoull(field);
      return id;
    }
  }
  return std::nullopt;
}

json load(const fs::path& file) {
  auto value = parse_json_lenient(read_text_file(file).value_or("[]"));
  return value && value->is_array() ? *value : json::array();
}

}  // namespace

AgentProcessRecord::AgentProcessRecord(fs::path file) : file_(std::move(file)) {}

void AgentProcessRecord::add(int pid) {
  const auto id = identify(pid);
  if (!id) return;
  std::lock_guard lock(mutex_);
  json records = load(file_);
  records.push_back({{"pid", pid}, {"exe", id->exe}, {"uid", id->uid}, {"start_time", id->start_time}});
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  (void)write_json_file(file_, records, 0600);
}

void AgentProcessRecord::remove(int pid) {
  std::lock_guard lock(mutex_);
  json records = load(file_);
  json kept = json::array();
  for (const auto& r : records) {
    if (!(r.is_object() && r.value("pid", 0) == pid)) kept.push_back(r);
  }
  (void)write_json_file(file_, kept, 0600);
}

std::size_t AgentProcessRecord::kill_orphans(std::chrono::milliseconds grace) {
  const auto log = base::logger(kAgentLogTarget);
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(file_, ec)) return 0;
  std::vector<std::pair<int, Identity>> matched;
  for (const auto& r : load(file_)) {
    if (!r.is_object()) continue;
    const int pid = r.value("pid", 0);
    const auto now = identify(pid);
    const Identity recorded{r.value("exe", std::string()), r.value("uid", 0u), r.value("start_time", 0ULL), 0};
    if (!now || !(*now == recorded) || now->uid != ::getuid()) continue;
    matched.emplace_back(pid, *now);
  }
  // Each signal is sent right after the process was seen to match; pid > 0 was checked by
  // identify(), and a group leader's group id is its own pid.
  auto still_ours = [](int pid, const Identity& id) {
    const auto now = identify(pid);
    return now && *now == id;
  };
  for (const auto& [pid, id] : matched) (void)::kill(id.pgid == pid ? -pid : pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& [pid, id] : matched) {
    while (still_ours(pid, id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (still_ours(pid, id)) (void)::kill(id.pgid == pid ? -pid : pid, SIGKILL);
  }
  (void)write_json_file(file_, json::array(), 0600);
  if (!matched.empty()) log->info("Killed {} orphan Pi RPC process(es)", matched.size());
  return matched.size();
}

}  // namespace glimmerbox::core::agents
