#pragma once
// The companion server: the application's own small HTTP server on 127.0.0.1 (port 11435),
// for local programs. It serves
//   POST /focus        {"args": [...], "deep_link_url": text or null}: show the main window and
//                      hand the arguments and link over, as a second start does;
//   POST /notify       a notification in the notification panel;
//   POST /inbox, /log  an "inbox-message-received" or "log-message" event to the pages;
//   POST /auth         {"token", "email", "user_id"}: a sign-in (or, without a token, a sign-out),
//                      held until the user confirms it in a question of the application's own,
//                      so the answer is 202 and no page sees the token before that;
//   POST /window-size  {"title": label, "width", "height"}: resizes one of our windows;
//   GET  /app-icon     ?name=...&path=...: the PNG icon of an application (app_icons.h);
//   GET  /welcome      the onboarding's welcome page (our packed "welcome.html"), for the user's
//                      browser, with the engine's address and its link back into the
//                      application; with the key of the reading step's visit (?visit=, see
//                      WelcomeVisits) the pages are told it is shown, and the link back carries
//                      the key.
// Success answers are {"success": true, "message": ...}. Other paths answer 404, another
// method 405, a body that is not JSON 415/400/422.
//
// Who may call it. Local programs, not web pages: a request whose Host is not a loopback name
// is refused (a page reaching it through DNS rebinding), a POST to /focus that carries an
// Origin header is refused with 403, and cross-origin answers name only loopback origins and
// the application's own page scheme, never "*".
//
// Routing (route_companion_request) is separate from the socket so tests call it directly; the
// transport (Beast, in its own unit) runs on the application's runtime, one task per
// connection, with a time limit on every read and a cap on header and body sizes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "glimmerbox/app/app_icons.h"
#include "glimmerbox/app/onboarding.h"
#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::app {

inline constexpr std::uint16_t kCompanionPort = 11435;

// What a second start hands over; both members may be missing.
struct FocusPayload {
  std::vector<std::string> args;
  std::optional<std::string> deep_link_url;
  static constexpr bool json_missing_uses_default = true;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("args", &FocusPayload::args),
                                                      glimmerbox::base::json_field("deep_link_url", &FocusPayload::deep_link_url));
};

// A sign-in handed over by a local program (all optional; no token signs out).
struct AuthPayload {
  std::optional<std::string> token;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("token", &AuthPayload::token),
                                                      glimmerbox::base::json_field("email", &AuthPayload::email),
                                                      glimmerbox::base::json_field("user_id", &AuthPayload::user_id));
};

struct CompanionRequest {
  std::string method;
  std::string target;  // path and query, as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header, compared without case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct CompanionResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct CompanionHandlers {
  // Each is called on a thread of the runtime's blocking pool; a missing one answers 500.
  std::function<void(FocusPayload)> focus;
  // Shows the notification panel with this message (JSON text).
  std::function<base::Result<void>(const std::string& panel_message)> notify;
  // Sends an event to every page.
  std::function<void(std::string_view name, const std::string& payload)> emit;
  // Holds a sign-in (or sign-out, without a token) for the user's answer.
  std::function<void(AuthPayload)> sign_in;
  // Resizes the window with this label; nothing when there is none.
  std::function<std::optional<base::Result<void>>(const std::string& label, double width, double height)> resize;
  // Serves /app-icon; null answers 404.
  std::shared_ptr<AppIconService> icons;
  // The packed pages, for /welcome; null answers 404.
  std::shared_ptr<const AssetSource> pages;
  // The reading step's visits; without them no request of /welcome counts as one.
  std::shared_ptr<WelcomeVisits> welcome_visits;
  // The port the engine serves on, as the welcome page names it; 3030 when unset.
  std::function<std::uint16_t()> engine_port;
};

[[nodiscard]] CompanionResponse route_companion_request(const CompanionRequest& request, const CompanionHandlers& handlers);

// The query string of /app-icon read as form fields: `name` required, `path` optional, others
// ignored; '+' is a blank and %XX a byte. Errors are the text after "Failed to deserialize
// query string: ".
struct AppIconQuery {
  std::string name;
  std::optional<std::string> path;
};
[[nodiscard]] std::expected<AppIconQuery, std::string> parse_app_icon_query(std::string_view query);

struct CompanionServerOptions {
  std::uint16_t port = kCompanionPort;  // 0: any free port (tests)
  int bind_attempts = 5;
  std::chrono::milliseconds bind_pause_unit{1000};  // before attempt n: n units
  // Holders of the port that are this executable (a leftover of an earlier run) are stopped
  // before binding; others are only reported.
  bool free_own_leftovers = true;
  std::filesystem::path proc_root = "/proc";
};

// Thread-safe. Destroying it stops it.
class CompanionServer {
 public:
  CompanionServer(base::Runtime& runtime, CompanionHandlers handlers, CompanionServerOptions options = {});
  ~CompanionServer();
  CompanionServer(const CompanionServer&) = delete;
  CompanionServer& operator=(const CompanionServer&) = delete;

  // Frees the port, binds (retrying with growing pauses) and serves, in the background.
  void start();
  // Closes the listening socket; connections already accepted finish on their own.
  void stop();
  // The bound port once listening; nothing when binding failed or `timeout` passed first.
  [[nodiscard]] std::optional<std::uint16_t> wait_listening(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;  // acceptor and state, in companion_transport.cpp
  std::shared_ptr<Impl> impl_;
};

}  // namespace glimmerbox::app
