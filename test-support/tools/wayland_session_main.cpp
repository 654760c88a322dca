// glimmerbox-wayland-session: the tests' private headless Wayland session (wayland_session.h)
// for programs that are not GoogleTest tests: the pages' end-to-end checks and the benchmark
// scenarios drive the same session, keyboard and portal as the C++ tests.
//
//   glimmerbox-wayland-session [--width <px>] [--height <px>]
//
// Once the session is up it prints one JSON line: {"env": {name: value or null}, "pids": {name:
// pid}}. Then it reads one command a line from standard input and answers each with one JSON
// line, {"ok": true, ...} or {"ok": false, "error": text}:
//   stop-backend | start-backend | start-backend-without-screen-copy | stop-portal
//   refuse | accept           the user's answer in the sharing dialog from now on
//   asked                     {"ok": true, "asked": how often the user was asked}
//   pids                      {"ok": true, "pids": {...}}
// At the end of its input (the caller went away) it stops everything it started.

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "glimmerbox/test/wayland_session.h"

namespace {

using glimmerbox::test::WaylandSession;

nlohmann::json pids_of(const WaylandSession& session) {
  nlohmann::json pids = nlohmann::json::object();
  for (const auto& [name, pid] : session.service_pids()) pids[name] = pid;
  return pids;
}

nlohmann::json done(const glimmerbox::base::Result<void>& result) {
  if (result) return {{"ok", true}};
  return {{"ok", false}, {"error", result.error().message}};
}

nlohmann::json run_command(WaylandSession& session, std::string_view command) {
  if (command == "stop-backend") return done(session.stop_portal_backend());
  if (command == "start-backend") return done(session.start_portal_backend());
  if (command == "start-backend-without-screen-copy") {
    return done(session.start_portal_backend(WaylandSession::BackendMode::kWithoutScreenCopy));
  }
  if (command == "stop-portal") return done(session.stop_portal());
  if (command == "refuse" || command == "accept") {
    session.refuse(command == "refuse");
    return {{"ok", true}};
  }
  if (command == "asked") return {{"ok", true}, {"asked", session.times_asked()}};
  if (command == "pids") return {{"ok", true}, {"pids", pids_of(session)}};
  return {{"ok", false}, {"error", "unknown command: " + std::string(command)}};
}

bool parse_size(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0 && out <= 16384;
}

}  // namespace

int main(int argc, char** argv) {
  glimmerbox::test::WaylandSessionOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--width" || arg == "--height") && i + 1 < argc &&
        parse_size(argv[i + 1], arg == "--width" ? options.width : options.height)) {
      ++i;
      continue;
    }
    std::cerr << "usage: glimmerbox-wayland-session [--width <px>] [--height <px>]\n";
    return 2;
  }
  auto session = WaylandSession::start(options);
  if (!session) {
    std::cerr << "cannot start the Wayland session: " << session.error().message << "\n";
    return 1;
  }
  nlohmann::json env = nlohmann::json::object();
  for (const auto& [name, value] : (*session)->env()) env[name] = value ? nlohmann::json(*value) : nlohmann::json();
  std::cout << nlohmann::json{{"env", env}, {"pids", pids_of(**session)}}.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << run_command(**session, line).dump() << std::endl;
  }
  return 0;
}
