#include "glimmerbox/core/agents/installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/agents/agent_status.h"
#include "json_file.h"

namespace glimmerbox::core::agents {
namespace fs = std::filesystem;
using base::ErrorCode;

namespace {

// bun may download for a while, but an install that hangs must not hold the folder's lock for
// ever.
constexpr std::chrono::minutes kBunTimeout{10};
constexpr const char* kBunSite = "https://bun.sh";
constexpr std::chrono::milliseconds kLockPoll{50};

nlohmann::json override_object() { return {{"hosted-git-info", {{"lru-cache", "^10.0.0"}}}}; }

// Holds an exclusive flock on <agent_dir>/.install.lock. flock locks belong to the open file,
// so two threads of this process exclude each other as two processes do.
class FolderLock {
 public:
  // Waits for the lock; with `stop`, asks again every kLockPoll and gives up with kCancelled
  // once the stop is requested (another process's install may hold the lock for minutes).
  static base::Result<FolderLock> acquire(const fs::path& dir, const InstallStop* stop = nullptr) {
    const fs::path file = dir / ".install.lock";
    // Opened as a log would be (never through a link, never a file with another name): the
    // lock file holds nothing, but must not become a way to create or touch a file elsewhere.
    auto opened = base::open_for_append(file, {.mode = 0600});
    if (!opened) return base::fail(opened.error());
    const int fd = opened->release();
    while (::flock(fd, stop ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK && stop) {
        if (stop->requested()) {
          ::close(fd);
          return base::fail(ErrorCode::kCancelled, "the agent install was stopped");
        }
        std::this_thread::sleep_for(kLockPoll);
        continue;
      }
      const int err = errno;
      ::close(fd);
      return base::fail(ErrorCode::kIo, "failed to lock " + file.string() + ": " + std::strerror(err));
    }
    return FolderLock(fd);
  }
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

constexpr std::chrono::milliseconds kBunStopGrace{500};

// Runs bun with `args` in the agent folder under its lock; kIo with bun's stderr on failure,
// kCancelled when `stop` was requested.
base::Result<void> run_bun(const AgentPaths& paths, const fs::path& bun, std::vector<std::string> args,
                           InstallStop* stop) {
  const fs::path dir = paths.agent_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(ErrorCode::kIo, "failed to create " + dir.string() + ": " + ec.message());
  auto lock = FolderLock::acquire(dir, stop);
  if (!lock) return base::fail(lock.error());
  if (args.front() != "install") seed_pi_package_json(dir);
  base::ProcessOptions options;
  options.program = bun.string();
  options.args = std::move(args);
  options.working_dir = dir;
  options.new_process_group = true;
  for (const auto& [name, value] : paths.install_env) options.env_changes.emplace_back(name, value);
  if (stop && stop->requested()) return base::fail(ErrorCode::kCancelled, "the agent install was stopped");
  auto child = base::spawn_process(options);
  if (!child) return base::fail(child.error());
  const base::ChildSignaller signaller = child->signaller();
  if (stop) stop->attach(&signaller);
  auto status = child->wait(base::deadline_after(kBunTimeout));
  if (!status && status.error().code == ErrorCode::kTimeout) status = child->terminate(kBunStopGrace);
  if (stop) stop->attach(nullptr);
  if (stop && stop->requested()) {
    // Asked to end with its group: whatever it left running goes too.
    (void)child->terminate(kBunStopGrace);
    return base::fail(ErrorCode::kCancelled, "the agent install was stopped");
  }
  if (!status) return base::fail(status.error());
  if (!status->success()) {
    const std::string err = child->take_output(base::ChildStream::kStderr);
    return base::fail(ErrorCode::kIo, base::utf8_lossy(err.empty() ? status->describe() : err));
  }
  return {};
}

}  // namespace

struct InstallStop::Impl {
  std::mutex mutex;
  bool requested = false;
  std::optional<base::ChildSignaller> bun;
};

InstallStop::InstallStop() : impl_(std::make_unique<Impl>()) {}
InstallStop::~InstallStop() = default;

void InstallStop::request() {
  std::lock_guard lock(impl_->mutex);
  impl_->requested = true;
  if (impl_->bun) (void)impl_->bun->send(SIGTERM);
}

bool InstallStop::requested() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requested;
}

void InstallStop::attach(const base::ChildSignaller* bun) {
  std::lock_guard lock(impl_->mutex);
  if (bun == nullptr) {
    impl_->bun.reset();
    return;
  }
  impl_->bun = *bun;
  if (impl_->requested) (void)impl_->bun->send(SIGTERM);
}

void seed_pi_package_json(const fs::path& dir) {
  const auto log = base::logger(kAgentLogTarget);
  const fs::path manifest = dir / "package.json";
  std::error_code ec;
  if (!fs::exists(manifest, ec)) {
    if (auto r = write_json_file(manifest, {{"overrides", override_object()}}, 0644); !r) {
      log->warn("Failed to seed pi-agent package.json: {}", r.error().message);
    } else {
      log->info("Seeded pi-agent package.json with lru-cache overrides");
    }
    return;
  }
  const auto text = read_text_file(manifest);
  if (!text || text->find("overrides") != std::string::npos) return;
  auto value = parse_json_lenient(*text);
  if (!value) return;
  if (value->is_object()) (*value)["overrides"] = override_object();
  (void)write_json_file(manifest, *value, 0644);
  log->info("Added lru-cache overrides to existing pi-agent package.json");
}

bool is_installed(const AgentPaths& paths) { return find_pi_entry(paths).has_value(); }

namespace {

base::Result<void> run_install(const AgentPaths& paths, const std::string& package_spec, InstallStop* stop) {
  const auto log = base::logger(kAgentLogTarget);
  const auto bun = find_bun(paths);
  if (!bun) return base::fail(ErrorCode::kNotFound, std::string("bun not found — install from ") + kBunSite);
  log->info("installing pi into {} via bun …", paths.agent_dir().string());
  auto r = run_bun(paths, *bun, {"add", "--exact", package_spec}, stop);
  if (!r) {
    if (r.error().code == ErrorCode::kIo) {
      log->error("pi installation failed: {}", r.error().message);
      return base::fail(ErrorCode::kIo, "pi installation failed: " + r.error().message);
    }
    if (r.error().code == ErrorCode::kCancelled) {
      log->info("pi installation stopped");
      return r;
    }
    log->error("Failed to run bun: {}", r.error().message);
    return r;
  }
  log->info("pi installed successfully into {}", paths.agent_dir().string());
  return {};
}

}  // namespace

base::Result<void> install_agent(const AgentPaths& paths, const std::string& package_spec, InstallStop* stop) {
  auto installed = run_install(paths, package_spec, stop);
  // A stopped install says nothing of the agent: the next start tries again.
  if (!installed && installed.error().code == ErrorCode::kCancelled) return installed;
  // Every reader of the agent's state (health, the pipe list, the chat, the tray) learns the
  // outcome from the folder.
  record_install_outcome(paths, installed ? std::string_view() : std::string_view(installed.error().message));
  return installed;
}

base::Result<void> repair_agent(const AgentPaths& paths) {
  const auto log = base::logger(kAgentLogTarget);
  const auto bun = find_bun(paths);
  if (!bun) return base::fail(ErrorCode::kNotFound, std::string("bun not found — install from ") + kBunSite);
  // The lockfile stays: the repair reinstalls exactly what it records.
  auto r = run_bun(paths, *bun, {"install", "--frozen-lockfile"}, nullptr);
  if (!r) {
    log->warn("Pi lru-cache fix: reinstall failed: {}", r.error().message);
    return r;
  }
  log->info("Pi lru-cache fix: reinstall successful");
  return {};
}

base::Result<void> ensure_installed(const AgentPaths& paths, InstallStop* stop) {
  const auto log = base::logger(kAgentLogTarget);
  if (is_installed(paths)) {
    std::optional<std::string> version;
    if (auto text = read_text_file(paths.installed_manifest())) {
      if (auto value = parse_json_lenient(*text); value && value->is_object()) {
        auto it = value->find("version");
        if (it != value->end() && it->is_string()) version = it->get<std::string>();
      }
    }
    if (version == paths.package.version) {
      log->debug("pi already installed");
      return {};
    }
    if (version) log->info("local pi version {} differs from expected {}", *version, paths.package.version);
    log->info("pi version mismatch — upgrading to {}", paths.package.spec());
  }
  return install_agent(paths, paths.package.spec(), stop);
}

void ensure_installed_in_background(const AgentPaths& paths, std::shared_ptr<InstallState> state,
                                    std::shared_ptr<AppEventSink> events) {
  const auto log = base::logger(kAgentLogTarget);
  if (!is_installed(paths)) {
    try {
      base::spawn_thread("pi-install", [paths, state, events] {
        const auto log = base::logger(kAgentLogTarget);
        log->info("Pi not found — installing into {} via bun", paths.agent_dir().string());
        auto installed = install_agent(paths, paths.package.spec());
        if (!installed) log->warn("Pi background install failed (non-fatal): {}", installed.error().message);
        // Done before the event: a page that reacts to it by starting the chat finds the
        // folder as the install left it.
        state->mark_done();
        if (events) (void)events->emit("pi_installed", installed ? "true" : "false");
      }).detach();
    } catch (const std::exception& e) {
      log->error("Failed to spawn pi-install thread (non-fatal): {}", e.what());
      state->mark_done();
      if (events) (void)events->emit("pi_installed", "false");
    }
    return;
  }
  const auto text = read_text_file(paths.agent_dir() / "package.json");
  if (!text || text->find("overrides") != std::string::npos) {
    log->debug("Pi already installed locally, skipping background install");
    state->mark_done();
    return;
  }
  log->info("Pi installed but missing lru-cache overrides — patching and reinstalling");
  seed_pi_package_json(paths.agent_dir());
  if (find_bun(paths)) {
    try {
      base::spawn_thread("pi-lru-fix", [paths] { (void)repair_agent(paths); }).detach();
    } catch (const std::exception&) {
      // The next start sees the patched manifest and does not repair again.
    }
  }
  state->mark_done();
}

void install_for_user_interface(const AgentPaths& paths, const std::string& package_spec, AppEventSink& events) {
  const auto log = base::logger(kAgentLogTarget);
  const bool ok = install_agent(paths, package_spec).has_value();
  if (ok) log->info("Pi installed successfully");
  (void)events.emit("pi_installed", ok ? "true" : "false");
}

base::Result<void> start_install_command(const AgentPaths& paths, std::shared_ptr<AppEventSink> events) {
  base::logger(kAgentLogTarget)->info("Installing pi via bun...");
  if (!find_bun(paths)) return base::fail(ErrorCode::kNotFound, std::string("Could not find bun. Install from ") + kBunSite);
  std::error_code ec;
  fs::create_directories(paths.agent_dir(), ec);
  if (ec) return base::fail(ErrorCode::kIo, "Failed to create Pi install dir: " + ec.message());
  try {
    base::spawn_thread("pi-install-cmd", [paths, events, spec = paths.package.spec()] {
      install_for_user_interface(paths, spec, *events);
    }).detach();
  } catch (const std::exception& e) {
    return base::fail(ErrorCode::kInternal, std::string("Failed to start the install: ") + e.what());
  }
  return {};
}

}  // namespace glimmerbox::core::agents
