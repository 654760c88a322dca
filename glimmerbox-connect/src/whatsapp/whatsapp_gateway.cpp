// The WhatsApp gateway manager: the process, its readers and its watchdog.
//
// Shared cells: the status, the process slot (held by stop() while it terminates the process,
// so the lock order is slot before endpoint), the endpoint (port and token), the generation
// counter (every start and shutdown adds one; a watchdog ends once it differs from its own
// start's) and the auto-restart flag. Each cell has its own mutex, held only to copy or replace
// the value, never across a wait.

#include "glimmerbox/connect/whatsapp_gateway.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/agents/agent_paths.h"

namespace glimmerbox::connect {

namespace detail {
extern const std::string_view kGatewayScript;
extern const std::string_view kGatewayPackageJson;
extern const std::string_view kGatewayLockfile;
}  // namespace detail

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kWhatsAppLogTarget = "glimmerbox_connect::whatsapp";
// Lines longer than this are not event lines; the rest of such a line is dropped.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

auto wa_log() { return base::logger(kWhatsAppLogTarget); }

// One gateway process with the write end of its stdin: closing that end ends the gateway, and
// dropping the Child kills it if it still runs.
struct GatewayProcess {
  base::Child child;
  base::OwnedFd stdin_fd;
};

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// `node` on the search path, else the bare name for the system to look up.
std::string find_node_executable() {
  const char* path = std::getenv("PATH");
  if (path != nullptr && base::is_valid_utf8(path)) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        const fs::path candidate = fs::path(dir) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "node";
}

}  // namespace

struct detail::GatewayShared {
  fs::path data_dir;
  GatewayOptions options;

  mutable std::mutex status_mutex;
  WhatsAppStatus status;

  std::mutex process_mutex;
  std::optional<GatewayProcess> process;

  mutable std::mutex endpoint_mutex;
  std::optional<GatewayEndpoint> endpoint;

  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> auto_restart{false};

  void set_status(WhatsAppStatus value) {
    std::lock_guard lock(status_mutex);
    status = std::move(value);
  }
  void set_endpoint(std::optional<GatewayEndpoint> value) {
    std::lock_guard lock(endpoint_mutex);
    endpoint = std::move(value);
  }
  fs::path session_dir() const { return data_dir / "whatsapp-session"; }
  fs::path script_path() const { return data_dir / "whatsapp-gateway.mjs"; }
};

namespace {

using SharedCells = std::shared_ptr<detail::GatewayShared>;

WhatsAppStatus status_of(WhatsAppStatus::Kind kind, std::string message = {}) {
  WhatsAppStatus status;
  status.kind = kind;
  status.message = std::move(message);
  return status;
}

void handle_line(detail::GatewayShared& s, const std::string& line, const std::string& token) {
  auto event = parse_gateway_event(line);
  if (!event) {
    wa_log()->warn("whatsapp gateway unparseable line: {} ({})", line, event.error().message);
    return;
  }
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, GatewayEvent::Qr>) {
          wa_log()->info("whatsapp: qr code received");
          WhatsAppStatus status = status_of(WhatsAppStatus::Kind::kQrReady);
          status.qr = e.data;
          s.set_status(std::move(status));
        } else if constexpr (std::is_same_v<E, GatewayEvent::Connected>) {
          wa_log()->info("whatsapp: connected as {} ({})", e.name, e.phone);
          WhatsAppStatus status = status_of(WhatsAppStatus::Kind::kConnected);
          status.name = e.name;
          status.phone = e.phone;
          s.set_status(std::move(status));
        } else if constexpr (std::is_same_v<E, GatewayEvent::Disconnected>) {
          wa_log()->warn("whatsapp: disconnected \u2014 {}", e.reason);
          // Any other reason: the gateway reconnects by itself.
          if (e.reason == "logged_out") {
            s.auto_restart.exchange(false);
            s.set_status(status_of(WhatsAppStatus::Kind::kDisconnected));
          }
        } else if constexpr (std::is_same_v<E, GatewayEvent::Failed>) {
          wa_log()->error("whatsapp gateway error: {}", e.message);
          s.set_status(status_of(WhatsAppStatus::Kind::kError, e.message));
        } else if constexpr (std::is_same_v<E, GatewayEvent::Http>) {
          wa_log()->info("whatsapp: gateway HTTP on port {}", e.port);
          s.set_endpoint(GatewayEndpoint{e.port, token});
        }
      },
      event->value);
}

// Reads lines until the stream ends, a read fails or a line is not UTF-8. 8 KiB reads; a
// carriage return before the line feed is dropped.
template <class OnLine>
void read_lines(int fd, OnLine on_line) {
  char buffer[8192];
  std::string line;
  bool dropping = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        if (!dropping) line += buffer[i];
        if (line.size() > kMaxLineBytes) {
          line.clear();
          dropping = true;
        }
        continue;
      }
      if (!dropping) {
        if (line.ends_with('\r')) line.pop_back();
        if (!base::is_valid_utf8(line)) return;
        on_line(line);
      }
      line.clear();
      dropping = false;
    }
  }
}

void start_readers(const SharedCells& s, base::OwnedFd out, base::OwnedFd err, std::string token, bool from_start) {
  base::spawn_thread("whatsapp-stdout", [s, fd = std::move(out), token = std::move(token), from_start]() mutable {
    read_lines(fd.get(), [&](const std::string& line) { handle_line(*s, line, token); });
    if (from_start) wa_log()->info("whatsapp: gateway stdout closed (process exited)");
  }).detach();
  base::spawn_thread("whatsapp-stderr", [fd = std::move(err)]() mutable {
    read_lines(fd.get(), [](const std::string& line) { wa_log()->warn("whatsapp gateway stderr: {}", line); });
  }).detach();
}

struct Launched {
  GatewayProcess process;
  base::OwnedFd out;
  base::OwnedFd err;
  std::string token;
};

base::Result<Launched> launch_gateway(const detail::GatewayShared& s) {
  base::ProcessOptions options;
  options.program = s.options.node ? *s.options.node : find_node_executable();
  options.args = {s.script_path().string()};
  std::string token = random_token();
  options.env_changes = {{"WHATSAPP_SESSION_DIR", s.session_dir().string()}, {"WHATSAPP_GATEWAY_TOKEN", token}};
  options.stdin_mode = base::StdinMode::kPipe;
  options.new_process_group = true;
  auto child = base::spawn_process(options);
  if (!child) return base::fail(child.error());
  base::ChildPipes pipes = child->release_pipes();
  return Launched{GatewayProcess{std::move(*child), std::move(pipes.stdin_fd)}, std::move(pipes.stdout_fd),
                  std::move(pipes.stderr_fd), std::move(token)};
}

void adopt(const SharedCells& s, Launched launched, bool from_start) {
  {
    std::lock_guard lock(s->process_mutex);
    s->process.emplace(std::move(launched.process));
  }
  s->set_status(status_of(WhatsAppStatus::Kind::kWaitingForQr));
  s->set_endpoint(std::nullopt);
  start_readers(s, std::move(launched.out), std::move(launched.err), std::move(launched.token), from_start);
}

// Takes the process out of its slot and ends it (SIGTERM, then SIGKILL after the grace);
// forgets the endpoint while still holding the slot. Blocks.
void stop_blocking(detail::GatewayShared& s) {
  std::lock_guard lock(s.process_mutex);
  if (s.process) {
    GatewayProcess process = std::move(*s.process);
    s.process.reset();
    auto exited = process.child.try_wait();
    if (exited && !*exited) (void)process.child.terminate(s.options.stop_grace);
  }
  s.set_endpoint(std::nullopt);
}

enum class Verdict { kRunning, kDead };

Verdict judge_process(detail::GatewayShared& s) {
  std::lock_guard lock(s.process_mutex);
  if (!s.process) return Verdict::kDead;
  auto exited = s.process->child.try_wait();
  if (!exited) {
    wa_log()->warn("whatsapp: failed to check child status: {}", exited.error().message);
    return Verdict::kDead;
  }
  if (!*exited) return Verdict::kRunning;
  wa_log()->info("whatsapp: gateway exited with {}", (*exited)->describe());
  return Verdict::kDead;
}

base::Task<void> watch_gateway(SharedCells s, std::uint64_t generation) {
  for (;;) {
    auto waiting = base::sleep_for(s->options.check_interval);
    co_await std::move(waiting);
    if (s->generation.load() != generation) {
      wa_log()->info("whatsapp: watchdog exiting (superseded by newer generation)");
      co_return;
    }
    auto judging = base::spawn_blocking([s] { return judge_process(*s); });
    if (const Verdict verdict = co_await std::move(judging); verdict == Verdict::kRunning) continue;
    if (!s->auto_restart.load()) {
      wa_log()->info("whatsapp: gateway exited and auto-restart is disabled, watchdog stopping");
      s->set_status(status_of(WhatsAppStatus::Kind::kDisconnected));
      s->set_endpoint(std::nullopt);
      co_return;
    }
    if (!whatsapp_session_exists(s->data_dir)) {
      wa_log()->info("whatsapp: no session on disk, watchdog stopping");
      s->auto_restart.exchange(false);
      s->set_status(status_of(WhatsAppStatus::Kind::kDisconnected));
      s->set_endpoint(std::nullopt);
      co_return;
    }
    auto emptying = base::spawn_blocking([s] {
      std::lock_guard lock(s->process_mutex);
      s->process.reset();
    });
    co_await std::move(emptying);
    s->set_endpoint(std::nullopt);
    wa_log()->warn("whatsapp: gateway died unexpectedly, restarting in {}s...",
                   std::chrono::duration_cast<std::chrono::seconds>(s->options.restart_backoff).count());
    s->set_status(status_of(WhatsAppStatus::Kind::kError, "gateway crashed, restarting..."));
    auto backoff = base::sleep_for(s->options.restart_backoff);
    co_await std::move(backoff);
    if (s->generation.load() != generation) {
      wa_log()->info("whatsapp: watchdog exiting after backoff (superseded)");
      co_return;
    }
    auto launching = base::spawn_blocking([s] { return launch_gateway(*s); });
    auto launched = co_await std::move(launching);
    if (launched) {
      adopt(s, std::move(*launched), /*from_start=*/false);
      wa_log()->info("whatsapp: gateway restarted successfully");
    } else {
      wa_log()->error("whatsapp: failed to restart gateway: {}", launched.error().message);
      s->set_status(status_of(WhatsAppStatus::Kind::kError, "restart failed: " + launched.error().message));
    }
  }
}

base::Result<void> write_gateway_files(const detail::GatewayShared& s) {
  const std::pair<const char*, std::string_view> files[] = {
      {"whatsapp-gateway.mjs", detail::kGatewayScript},
      {"package.json", detail::kGatewayPackageJson},
      {"bun.lock", detail::kGatewayLockfile},
  };
  for (const auto& [name, text] : files) {
    if (auto r = base::replace_file(s.data_dir / name, text, 0600); !r) {
      wa_log()->warn("failed to write whatsapp gateway script: {}", r.error().message);
      return base::fail(base::ErrorCode::kIo, "failed to write whatsapp gateway script");
    }
  }
  return {};
}

// bun install from the lockfile, into the data folder. Its output is discarded.
base::Result<void> install_packages(const detail::GatewayShared& s) {
  std::optional<fs::path> bun = s.options.bun;
  if (!bun) bun = core::agents::find_bun(core::agents::AgentPaths::from_environment());
  if (!bun) return base::fail(base::ErrorCode::kNotFound, "failed to start bun: bun not found \u2014 install from https://bun.sh");
  wa_log()->info("installing @whiskeysockets/baileys, pino, and ws...");
  base::ProcessOptions options;
  options.program = bun->string();
  options.args = {"install", "--frozen-lockfile", "--ignore-scripts"};
  options.working_dir = s.data_dir;
  options.stdout_mode = base::OutputMode::kDiscard;
  options.stderr_mode = base::OutputMode::kDiscard;
  options.new_process_group = true;
  auto output = base::run_process(options, s.options.install_timeout);
  if (!output) return base::fail(output.error());
  if (!output->status.success()) {
    wa_log()->warn("bun install {}", output->status.describe());
    return base::fail(base::ErrorCode::kIo, "failed to install @whiskeysockets/baileys");
  }
  return {};
}

}  // namespace

nlohmann::json WhatsAppStatus::to_json() const {
  switch (kind) {
    case Kind::kDisconnected: return "disconnected";
    case Kind::kWaitingForQr: return "waiting_for_qr";
    case Kind::kQrReady: return Json{{"qr_ready", Json{{"qr", qr}}}};
    case Kind::kConnected: return Json{{"connected", Json{{"name", name}, {"phone", phone}}}};
    case Kind::kError: return Json{{"error", Json{{"message", message}}}};
  }
  return "disconnected";
}

base::Result<GatewayEvent> parse_gateway_event(std::string_view line) {
  const auto bad = [](std::string why) { return base::fail(base::ErrorCode::kInvalidInput, std::move(why)); };
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return bad("not one JSON value");
  if (!value.is_object()) return bad("not a JSON object");
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto type = text("type");
  if (!type) return bad("missing field `type`");
  const auto need = [&](const char* key) -> base::Result<std::string> {
    auto v = text(key);
    if (!v) return base::fail(base::ErrorCode::kInvalidInput, "missing or invalid field `" + std::string(key) + "`");
    return *v;
  };
  if (*type == "qr") {
    auto data = need("data");
    if (!data) return base::fail(data.error());
    return GatewayEvent{GatewayEvent::Qr{*data}};
  }
  if (*type == "connected") {
    auto name = need("name");
    if (!name) return base::fail(name.error());
    auto phone = need("phone");
    if (!phone) return base::fail(phone.error());
    return GatewayEvent{GatewayEvent::Connected{*name, *phone}};
  }
  if (*type == "disconnected") {
    auto reason = need("reason");
    if (!reason) return base::fail(reason.error());
    return GatewayEvent{GatewayEvent::Disconnected{*reason}};
  }
  if (*type == "error") {
    auto message = need("message");
    if (!message) return base::fail(message.error());
    return GatewayEvent{GatewayEvent::Failed{*message}};
  }
  if (*type == "send_result") {
    auto id = need("id");
    if (!id) return base::fail(id.error());
    const auto success = value.find("success");
    if (success == value.end() || !success->is_boolean()) return bad("missing or invalid field `success`");
    GatewayEvent::SendResult result{*id, success->get<bool>(), std::nullopt};
    if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
      if (!error->is_string()) return bad("invalid field `error`");
      result.error = error->get<std::string>();
    }
    return GatewayEvent{std::move(result)};
  }
  if (*type == "http") {
    const auto port = value.find("port");
    if (port == value.end() || !port->is_number_integer()) return bad("missing or invalid field `port`");
    const auto n = port->get<std::int64_t>();
    if (n < 0 || n > 65535) return bad("invalid value: `port` " + std::to_string(n) + ", expected u16");
    return GatewayEvent{GatewayEvent::Http{static_cast<std::uint16_t>(n)}};
  }
  return bad("unknown variant `" + *type + "`");
}

bool whatsapp_session_exists(const fs::path& data_dir) {
  std::error_code ec;
  return fs::exists(data_dir / "whatsapp-session" / "creds.json", ec);
}

WhatsAppGateway::WhatsAppGateway(fs::path data_dir, GatewayOptions options) : shared_(std::make_shared<detail::GatewayShared>()) {
  shared_->data_dir = std::move(data_dir);
  shared_->options = std::move(options);
}

WhatsAppGateway::~WhatsAppGateway() {
  // The background work may still hold the cells: the watchdog ends at its next look, and the
  // readers once the process is gone, which it is now (killed, as the engine is going).
  shared_->auto_restart.exchange(false);
  shared_->generation.fetch_add(1);
  std::lock_guard lock(shared_->process_mutex);
  shared_->process.reset();
}

const fs::path& WhatsAppGateway::data_dir() const { return shared_->data_dir; }

WhatsAppStatus WhatsAppGateway::status() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status;
}

std::optional<GatewayEndpoint> WhatsAppGateway::http_endpoint() const {
  std::lock_guard lock(shared_->endpoint_mutex);
  return shared_->endpoint;
}

base::Task<void> WhatsAppGateway::stop() {
  SharedCells s = shared_;
  auto stopping = base::spawn_blocking([s] { stop_blocking(*s); });
  co_await std::move(stopping);
}

base::Task<base::Result<void>> WhatsAppGateway::start() {
  SharedCells s = shared_;
  base::Runtime* runtime = base::Runtime::current();
  if (runtime == nullptr) co_return base::fail(base::ErrorCode::kInternal, "the gateway starts on a runtime");
  const std::uint64_t generation = s->generation.fetch_add(1) + 1;
  auto stopping = stop();
  co_await std::move(stopping);
  {
    // Reached from the data folder through real folders only. The linked device's keys: ours alone.
    if (auto made = base::create_folders(s->session_dir(), s->data_dir); !made) co_return made;
    std::error_code ec;
    fs::permissions(s->session_dir(), fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (auto written = write_gateway_files(*s); !written) co_return written;
  std::error_code ec;
  if (!fs::exists(s->data_dir / "node_modules" / "@whiskeysockets", ec)) {
    auto installing = base::spawn_blocking([s] { return install_packages(*s); });
    if (auto installed = co_await std::move(installing); !installed) co_return installed;
  }
  auto launching = base::spawn_blocking([s] { return launch_gateway(*s); });
  auto launched = co_await std::move(launching);
  if (!launched) {
    wa_log()->warn("failed to spawn whatsapp gateway: {}", launched.error().message);
    co_return base::fail(base::ErrorCode::kIo, "failed to spawn whatsapp gateway");
  }
  adopt(s, std::move(*launched), /*from_start=*/true);
  s->auto_restart.exchange(true);
  runtime->spawn(watch_gateway(s, generation), "whatsapp watchdog");
  co_return base::Result<void>{};
}

base::Task<void> WhatsAppGateway::shutdown() {
  shared_->auto_restart.exchange(false);
  shared_->generation.fetch_add(1);
  auto stopping = stop();
  co_await std::move(stopping);
  shared_->set_status(status_of(WhatsAppStatus::Kind::kDisconnected));
}

base::Task<void> WhatsAppGateway::disconnect() {
  auto shutting = shutdown();
  co_await std::move(shutting);
  std::error_code ec;
  fs::remove_all(shared_->session_dir(), ec);
}

}  // namespace glimmerbox::connect
