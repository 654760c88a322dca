#include "glimmerbox/app/engine_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/engine_health.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kEngineHostLogTarget = "brindlewood::recording";
constexpr std::string_view kExitingRefusal = "the application is exiting";

std::string health_url(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/health"; }

std::uint64_t system_unix_now() {
  const std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Whether a listener could bind 127.0.0.1:port right now (the address the engine listens on).
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

// An engine's restart request, run on the host's runtime; the host may be gone by then.
base::Task<void> restart_engine(std::weak_ptr<EngineHost> weak) {
  std::shared_ptr<EngineHost> host = weak.lock();
  if (!host) co_return;
  auto restarting = host->restart();
  std::expected<void, std::string> restarted = co_await std::move(restarting);
  if (!restarted) base::logger(kEngineHostLogTarget)->error("engine restart failed: {}", restarted.error());
}

}  // namespace

struct EngineHost::Slot {
  // Held by each start_owned for its whole run, so that a stop can wait for the starts under
  // way (which give up on seeing it) before it looks at the slot. Taken before `lock`.
  base::Semaphore starting{1};
  base::Semaphore lock{1};
  std::unique_ptr<RunningEngine> engine;   // guarded by lock
  std::atomic<int> port{-1};               // the engine's port, readable without the lock
};

EngineHost::EngineHost(EngineHostOptions options) : options_(std::move(options)), slot_(std::make_unique<Slot>()) {
  if (!options_.unix_now) options_.unix_now = system_unix_now;
}

EngineHost::~EngineHost() = default;

std::optional<std::uint16_t> EngineHost::running_port() const {
  const int port = slot_->port.load();
  if (port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

base::Task<bool> EngineHost::probe(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto answered = base::spawn_blocking([port, timeout] {
    base::HttpClient client;
    base::HttpRequest request;
    request.url = health_url(port);
    request.connect_timeout = timeout;
    request.timeout = timeout;
    request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    base::Result<base::HttpResponse> response = client.send(request);
    return response && response->status >= 200 && response->status < 300;
  });
  co_return co_await std::move(answered);
}

base::Task<std::optional<EngineHost::ForeignServer>> EngineHost::probe_any_answer(std::uint16_t port) {
  auto answered = base::spawn_blocking([port]() -> std::optional<ForeignServer> {
    base::HttpClient client;
    base::HttpRequest request;
    request.url = health_url(port);
    request.connect_timeout = std::chrono::seconds(1);
    request.timeout = std::chrono::seconds(1);
    base::Result<base::HttpResponse> response = client.send(request);
    if (!response) return std::nullopt;
    return ForeignServer{.status = response->status, .engine = parse_health_response(response->body).has_value()};
  });
  co_return co_await std::move(answered);
}

void EngineHost::announce(std::uint16_t port) {
  if (options_.serving && !closed_.load()) options_.serving(port);
}

std::uint64_t EngineHost::note_request(bool stop) {
  std::uint64_t latest = latest_request_.load();
  std::uint64_t next = 0;
  do {
    next = (((latest >> 1) + 1) << 1) | (stop ? 1 : 0);
  } while (!latest_request_.compare_exchange_weak(latest, next));
  return next >> 1;
}

bool EngineHost::stop_asked_after(std::uint64_t serial) const {
  if (closed_.load()) return true;
  const std::uint64_t latest = latest_request_.load();
  return (latest & 1) != 0 && (latest >> 1) > serial;
}

std::uint64_t EngineHost::cooldown_remaining() const {
  const std::uint64_t last = last_start_secs_.load();
  if (last == 0) return 0;
  const std::uint64_t now = options_.unix_now();
  const std::uint64_t elapsed = now > last ? now - last : 0;
  const auto cooldown = static_cast<std::uint64_t>(options_.restart_cooldown.count());
  return elapsed < cooldown ? cooldown - elapsed : 0;
}

base::Task<std::expected<void, std::string>> EngineHost::start() {
  auto log = base::logger(kEngineHostLogTarget);
  if (closed_.load()) co_return std::unexpected(std::string(kExitingRefusal));
  log->info("Starting glimmerbox server");

  // A start within the cool-down of the last one is refused, and says so: answering success
  // here would tell the page an engine runs that may have failed since.
  if (const std::uint64_t left = cooldown_remaining(); left != 0) {
    const std::string message =
        "Restart cooldown active (" + std::to_string(left) + "s remaining). Skipping spawn to prevent restart spam.";
    log->warn("{}", message);
    co_return std::unexpected(message);
  }

  const std::uint16_t port = options_.settings().recording.port;
  // Counted from here: a start the cool-down refused asked for nothing.
  const std::uint64_t serial = note_request(false);
  const auto stopped_meanwhile = [this, serial, &log] {
    if (!stop_asked_after(serial)) return false;
    log->info("start: a stop asked for after it took its place");
    return true;
  };

  if (start_in_progress_.exchange(true)) {
    log->info("Server start already in progress, waiting for health...");
    for (int attempt = 0; attempt < options_.in_flight_probes; ++attempt) {
      if (stopped_meanwhile()) co_return std::unexpected(std::string(kStoppedWhileStarting));
      auto healthy = probe(port, options_.in_flight_probe_timeout);
      if (co_await std::move(healthy)) {
        if (stopped_meanwhile()) co_return std::unexpected(std::string(kStoppedWhileStarting));
        log->info("Server became healthy while waiting for in-flight start");
        announce(port);
        co_return std::expected<void, std::string>();
      }
      auto pause = base::sleep_for(options_.in_flight_pause);
      co_await std::move(pause);
    }
    log->warn("In-flight server start didn't produce healthy server after {}s",
              (options_.in_flight_pause * options_.in_flight_probes).count() / 1000);
    bool engine_exists = false;
    {
      auto permit = co_await slot_->lock.acquire();
      engine_exists = slot_->engine != nullptr;
    }
    if (engine_exists) {
      // An engine that never answered is not a success, even though a handle exists.
      co_return std::unexpected(std::string("Server start in progress did not become healthy on port ") +
                                std::to_string(port));
    }
    log->info("No server handle after timeout — previous start likely failed, retrying");
    start_in_progress_.store(false);
    if (start_in_progress_.exchange(true)) co_return std::expected<void, std::string>();
  }
  auto started = start_owned(port, serial);
  std::expected<void, std::string> result = co_await std::move(started);
  // Only starts through the command count for the cool-down (and as restarts for the stall
  // watch); finding a healthy engine already running is no start.
  if (result && started_new_.exchange(false)) last_start_secs_.store(options_.unix_now());
  start_in_progress_.store(false);
  co_return result;
}

base::Task<std::expected<void, std::string>> EngineHost::start_at_startup() {
  if (closed_.load()) co_return std::unexpected(std::string(kExitingRefusal));
  const std::uint64_t serial = note_request(false);
  start_in_progress_.store(true);
  const std::uint16_t port = options_.settings().recording.port;
  // Another engine (a second copy of this one, the harness, an older build) may already serve
  // the port: any HTTP answer to /health means a server is there, and starting a second engine
  // would only fail to bind. The start stays marked in progress, so a later start request waits
  // for that server's health instead of fighting it for the port.
  auto probing = probe_any_answer(port);
  std::optional<ForeignServer> running = co_await std::move(probing);
  if (running) {
    auto log = base::logger(kEngineHostLogTarget);
    if (!running->engine) {
      log->warn("port {} answers HTTP {} but not as an engine's health; held by {}", port, running->status,
                describe_port_holders(port, options_.proc_root));
    }
    log->info("Server already running, skipping embedded server start");
    if (running->engine) announce(port);
    co_return std::expected<void, std::string>();
  }
  auto started = start_owned(port, serial);
  std::expected<void, std::string> result = co_await std::move(started);
  started_new_.store(false);
  start_in_progress_.store(false);
  if (!result) base::logger(kEngineHostLogTarget)->error("Failed to start embedded server: {}", result.error());
  co_return result;
}

base::Task<std::expected<void, std::string>> EngineHost::start_owned(std::uint16_t port, std::uint64_t serial) {
  auto log = base::logger(kEngineHostLogTarget);
  auto start_permit = co_await slot_->starting.acquire();
  // Asked at each step that takes time: a stop asked for meanwhile wins, and what this start
  // made so far is undone.
  const auto given_up = [this, serial, &log]() -> std::optional<std::string> {
    if (closed_.load()) return std::string(kExitingRefusal);
    if (!stop_asked_after(serial)) return std::nullopt;
    log->info("start: a stop asked for after it took its place");
    return std::string(kStoppedWhileStarting);
  };
  if (auto reason = given_up()) co_return std::unexpected(std::move(*reason));
  {
    auto permit = co_await slot_->lock.acquire();
    if (slot_->engine) {
      auto healthy = probe(port, options_.probe_timeout);
      if (co_await std::move(healthy)) {
        log->info("Glimmerbox server already running and healthy on port {}", port);
        announce(port);
        co_return std::expected<void, std::string>();
      }
      log->warn("Server handle exists but not responding, will restart");
      std::unique_ptr<RunningEngine> stale = std::move(slot_->engine);
      slot_->port.store(-1);
      auto stopping = stale->stop();
      co_await std::move(stopping);
    }
  }

  auto freeing = base::spawn_blocking([port, proc = options_.proc_root, pause = options_.after_kill_pause] {
    (void)free_port_from_own_leftovers(port, proc, pause);
  });
  co_await std::move(freeing);
  if (auto reason = given_up()) co_return std::unexpected(std::move(*reason));

  bool free = false;
  for (int attempt = 0; attempt < options_.port_bind_attempts; ++attempt) {
    if (auto reason = given_up()) co_return std::unexpected(std::move(*reason));
    if (port_is_free(port)) {
      log->debug("Port {} is free after {}ms", port, attempt * options_.port_bind_pause.count());
      free = true;
      break;
    }
    if (attempt + 1 < options_.port_bind_attempts) {
      auto pause = base::sleep_for(options_.port_bind_pause);
      co_await std::move(pause);
    }
  }
  if (!free) {
    log->warn("Port {} still in use after {}s (held by {}), will attempt start anyway", port,
              (options_.port_bind_pause * options_.port_bind_attempts).count() / 1000,
              describe_port_holders(port, options_.proc_root));
  }

  SettingsStore settings = options_.settings();
  log->info("Permissions OK. Starting embedded server. Audio disabled: {}, microphone permission: NotNeeded",
            settings.recording.disable_audio);
  const DataDirResolution data_dir = resolve_data_dir(settings.data_dir);
  if (data_dir.fell_back) {
    log->warn("Custom data dir '{}' unavailable, using default: {}", settings.data_dir, data_dir.base.string());
  }

  if (!options_.starter) co_return std::unexpected(std::string("this build has no recording engine"));
  if (auto reason = given_up()) co_return std::unexpected(std::move(*reason));
  // The engine may ask to be started again (a vault unlock brings its database back): that runs
  // here, on the host's runtime, never on the engine's own threads, which the stop ends.
  std::function<void()> restart;
  if (options_.runtime != nullptr) {
    restart = [weak = weak_from_this(), runtime = options_.runtime] {
      runtime->spawn(restart_engine(weak), "engine restart");
    };
  }
  auto starting = options_.starter(
      EngineStartRequest{.settings = std::move(settings), .data_dir = data_dir.base, .restart = std::move(restart)});
  std::expected<std::unique_ptr<RunningEngine>, std::string> engine = co_await std::move(starting);
  if (!engine) co_return std::unexpected(engine.error());

  // The engine is bound once the starter returns; it must also answer before this counts as a
  // start, or the page would be told of an engine that cannot serve it.
  const std::uint16_t engine_port = (*engine)->port();
  const auto deadline = std::chrono::steady_clock::now() + options_.healthy_within;
  bool healthy = false;
  while (!healthy && !stop_asked_after(serial)) {
    auto probing = probe(engine_port, options_.in_flight_probe_timeout);
    healthy = co_await std::move(probing);
    if (healthy || std::chrono::steady_clock::now() >= deadline) break;
    auto pause = base::sleep_for(options_.in_flight_pause);
    co_await std::move(pause);
  }
  if (!healthy && stop_asked_after(serial)) {
    const std::string reason = given_up().value_or(std::string(kStoppedWhileStarting));
    auto stopping = (*engine)->stop();
    co_await std::move(stopping);
    co_return std::unexpected(reason);
  }
  if (!healthy) {
    log->error("Embedded server on port {} never became healthy; stopping it", engine_port);
    auto stopping = (*engine)->stop();
    co_await std::move(stopping);
    co_return std::unexpected("Server started but never became healthy on port " + std::to_string(engine_port));
  }

  {
    auto permit = co_await slot_->lock.acquire();
    // The exit's stop, or a user's, waits behind this: the engine started too late is nobody's.
    if (auto reason = given_up()) {
      log->info("stopping the engine that started on port {}: {}", engine_port, *reason);
      auto stopping = (*engine)->stop();
      co_await std::move(stopping);
      co_return std::unexpected(std::move(*reason));
    }
    // A second engine must never run unowned: the one it replaces is stopped first.
    if (slot_->engine) {
      std::unique_ptr<RunningEngine> replaced = std::move(slot_->engine);
      log->warn("Replacing the engine on port {}; stopping it", replaced->port());
      auto stopping = replaced->stop();
      co_await std::move(stopping);
    }
    slot_->engine = std::move(*engine);
    slot_->port.store(engine_port);
  }
  started_new_.store(true);
  log->info("Glimmerbox server started successfully");
  announce(engine_port);
  co_return std::expected<void, std::string>();
}

base::Task<std::expected<void, std::string>> EngineHost::restart() {
  auto log = base::logger(kEngineHostLogTarget);
  if (closed_.load()) co_return std::unexpected(std::string(kExitingRefusal));
  log->info("Restarting glimmerbox server on its data (asked by the engine)");
  // One request: a stop the user asks for during it wins, as against any start.
  const std::uint64_t serial = note_request(false);
  auto stopping = stop_slot(std::nullopt, true);
  co_await std::move(stopping);
  start_in_progress_.store(true);
  auto started = start_owned(options_.settings().recording.port, serial);
  std::expected<void, std::string> result = co_await std::move(started);
  started_new_.store(false);
  start_in_progress_.store(false);
  co_return result;
}

base::Task<bool> EngineHost::stop(bool pause_after) {
  const std::uint64_t serial = note_request(true);
  auto stopping = stop_slot(serial, pause_after);
  co_return co_await std::move(stopping);
}

base::Task<bool> EngineHost::stop_slot(std::optional<std::uint64_t> serial, bool pause_after) {
  auto log = base::logger(kEngineHostLogTarget);
  log->info("Stopping glimmerbox server");
  // The starts under way see this stop at their next step and end; only then is the slot what
  // it will stay.
  auto no_start = co_await slot_->starting.acquire();
  auto permit = co_await slot_->lock.acquire();
  if (serial && !closed_.load()) {
    const std::uint64_t latest = latest_request_.load();
    if ((latest & 1) == 0 && (latest >> 1) > *serial) {
      log->info("stop: a start asked for after it took its place");
      co_return false;
    }
  }
  std::unique_ptr<RunningEngine> engine = std::move(slot_->engine);
  slot_->port.store(-1);
  if (!engine) {
    log->debug("No server running to stop");
    co_return true;
  }
  auto stopping = engine->stop();
  co_await std::move(stopping);
  engine.reset();
  start_in_progress_.store(false);
  if (pause_after) {
    auto pause = base::sleep_for(options_.after_stop_pause);
    co_await std::move(pause);
  }
  log->info("Glimmerbox server stopped");
  co_return true;
}

std::string describe_port_holders(std::uint16_t port, const std::filesystem::path& proc_root) {
  const std::vector<PortHolder> holders = find_port_holders(port, proc_root);
  if (holders.empty()) return "no process this user can see";
  std::string text;
  for (const PortHolder& holder : holders) {
    if (!text.empty()) text += ", ";
    text += "process " + std::to_string(holder.pid) + " (" +
            (holder.exe.empty() ? std::string("unknown program") : holder.exe.string()) + ")";
  }
  return text;
}

std::expected<std::string, std::string> data_dir_command() {
  const std::filesystem::path fallback = default_data_dir();
  std::string custom = "default";
  base::Result<std::shared_ptr<KvStore>> store = get_store();
  if (!store) {
    base::logger("brindlewood::commands")->warn("Failed to get store for data dir, using default: {}",
                                                store.error().message);
  } else if (std::optional<KvStore::Json> settings = (*store)->get("settings");
             settings && settings->is_object() && settings->contains("dataDir") && (*settings)["dataDir"].is_string()) {
    custom = (*settings)["dataDir"].get<std::string>();
  }
  if (!custom.empty() && custom != "default") {
    base::Result<std::filesystem::path> base_dir = get_base_dir(std::filesystem::path(custom));
    if (!base_dir) return std::unexpected(base_dir.error().message);
    return base_dir->string();
  }
  return fallback.string();
}

void add_engine_commands(CommandDispatcher& dispatcher, std::shared_ptr<EngineHost> host) {
  dispatcher.add(Command{.name = "spawn_glimmerbox",
                         .sync = {},
                         .async = [host](CommandContext context) -> base::Task<CommandResult> {
                           // overrideArgs is accepted and has no effect; it must still be a list.
                           auto args = context.optional_arg<std::vector<std::string>>("overrideArgs");
                           if (!args) co_return std::unexpected(args.error());
                           auto started = host->start();
                           std::expected<void, std::string> result = co_await std::move(started);
                           if (!result) co_return std::unexpected(result.error());
                           co_return nlohmann::ordered_json();
                         }});
  dispatcher.add(Command{.name = "stop_glimmerbox",
                         .sync = {},
                         .async = [host](CommandContext) -> base::Task<CommandResult> {
                           auto stopping = host->stop();
                           co_await std::move(stopping);
                           co_return nlohmann::ordered_json();
                         }});
  dispatcher.add(task_command("get_data_dir", [](const CommandContext&) -> CommandResult {
    std::expected<std::string, std::string> dir = data_dir_command();
    if (!dir) return std::unexpected(dir.error());
    return nlohmann::ordered_json(*dir);
  }));
}

}  // namespace glimmerbox::app
