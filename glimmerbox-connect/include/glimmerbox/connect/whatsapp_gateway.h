#pragma once
// The WhatsApp gateway manager: owns the gateway child process (our own script run by Node.js,
// whatsapp/whatsapp-gateway.mjs), installs the script's npm packages from its lockfile when
// they are missing, follows the event lines the gateway writes to know whether a phone is
// paired, keeps the status the settings page polls, restarts a gateway that died while a paired
// session is on disk, and ends it on request.
//
// Files in the data folder: "whatsapp-session/" (the gateway's session; "creds.json" there
// means a phone is paired), "whatsapp-gateway.mjs", "package.json" and "bun.lock" (written by
// every start), "node_modules/" (the packages; installed when "@whiskeysockets" is missing).
// The packages are installed with `bun install --frozen-lockfile --ignore-scripts`, bun being
// the one the coding agent uses (never a program a request names); the gateway runs under the
// `node` found on the search path.
//
// The gateway's HTTP interface (127.0.0.1, WHATSAPP_HTTP_PORT or 3035) needs a bearer token
// that the manager draws anew for every launch and hands over in the environment only.
//
// Thread-safety: callers serialise start, stop, shutdown and disconnect (the server keeps one
// lock around the manager); status() and http_endpoint() may be called from anywhere. The
// background work (two reader threads and a watchdog task on the runtime the start ran on)
// holds its own references to the shared cells and never takes the callers' lock. Log target
// "glimmerbox_connect::whatsapp".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::connect {

namespace detail {
struct GatewayShared;  // the cells the background work shares, in whatsapp_gateway.cpp
}

struct WhatsAppStatus {
  enum class Kind { kDisconnected, kWaitingForQr, kQrReady, kConnected, kError };
  Kind kind = Kind::kDisconnected;
  std::string qr;       // kQrReady: the text the pairing QR code encodes
  std::string name;     // kConnected
  std::string phone;    // kConnected
  std::string message;  // kError

  // "disconnected", "waiting_for_qr", {"qr_ready":{"qr":..}}, {"connected":{"name":..,"phone":..}},
  // {"error":{"message":..}}.
  [[nodiscard]] nlohmann::json to_json() const;
  friend bool operator==(const WhatsAppStatus&, const WhatsAppStatus&) = default;
};

// One event line of the gateway. Members not named are ignored.
struct GatewayEvent {
  struct Qr { std::string data; };
  struct Connected { std::string name; std::string phone; };
  struct Disconnected { std::string reason; };
  struct Failed { std::string message; };  // "error"
  struct SendResult { std::string id; bool success = false; std::optional<std::string> error; };
  struct Http { std::uint16_t port = 0; };
  std::variant<Qr, Connected, Disconnected, Failed, SendResult, Http> value;
};

// Exactly one JSON object with nothing but white space after it, a known "type" and every
// member of that kind with its JSON type; kInvalidInput naming the fault otherwise.
[[nodiscard]] base::Result<GatewayEvent> parse_gateway_event(std::string_view line);

// True exactly when whatsapp-session/creds.json exists in `data_dir`.
[[nodiscard]] bool whatsapp_session_exists(const std::filesystem::path& data_dir);

// Where the running gateway serves, once it has announced its port.
struct GatewayEndpoint {
  std::uint16_t port = 0;
  std::string token;  // the bearer token of this run
};

struct GatewayOptions {
  std::chrono::milliseconds check_interval{10'000};   // the watchdog's look at the process
  std::chrono::milliseconds restart_backoff{5'000};   // between a death and the relaunch
  std::chrono::milliseconds stop_grace{5'000};        // SIGTERM to SIGKILL
  std::chrono::minutes install_timeout{10};
  // The programs; empty means found as the application finds them (bun as the coding agent's,
  // node on the search path).
  std::optional<std::filesystem::path> bun;
  std::optional<std::string> node;
};

class WhatsAppGateway {
 public:
  explicit WhatsAppGateway(std::filesystem::path data_dir, GatewayOptions options = {});
  ~WhatsAppGateway();
  WhatsAppGateway(const WhatsAppGateway&) = delete;
  WhatsAppGateway& operator=(const WhatsAppGateway&) = delete;

  const std::filesystem::path& data_dir() const;

  // Replaces any running gateway by a new one: stops it, writes the script, installs the
  // packages when missing, launches, and starts the readers and the watchdog. Must run on a
  // base::Runtime. Errors: the system's text for the session folder; "failed to write whatsapp
  // gateway script"; "failed to install @whiskeysockets/baileys"; "failed to spawn whatsapp
  // gateway". A failed start leaves no gateway running and status unchanged.
  [[nodiscard]] base::Task<base::Result<void>> start();
  [[nodiscard]] WhatsAppStatus status() const;
  [[nodiscard]] std::optional<GatewayEndpoint> http_endpoint() const;
  // Ends the process and forgets the port; status and auto-restart stay.
  [[nodiscard]] base::Task<void> stop();
  // Auto-restart off, the watchdog superseded, the process stopped, status Disconnected.
  [[nodiscard]] base::Task<void> shutdown();
  // shutdown(), then the session folder is deleted (a failure is ignored).
  [[nodiscard]] base::Task<void> disconnect();

 private:
  std::shared_ptr<detail::GatewayShared> shared_;
};

}  // namespace glimmerbox::connect
