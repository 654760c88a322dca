#include "glimmerbox/test/portal_stand_in.h"

#include <chrono>
#include <filesystem>

#include "glimmerbox/base/deadline.h"

#ifndef GLIMMERBOX_PORTAL_STAND_INS
#error "the build names the folder of the portal stand-ins"
#endif

namespace glimmerbox::test {

base::Result<base::Child> start_portal_stand_in(std::string_view script, const DbusSessionBus& bus,
                                                std::vector<std::string> args) {
  base::ProcessOptions options;
  options.program = "/usr/bin/python3";
  options.args = {(std::filesystem::path(GLIMMERBOX_PORTAL_STAND_INS) / script).string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env_changes = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  options.stderr_mode = base::OutputMode::kDiscard;
  auto child = base::spawn_process(options);
  if (!child) return base::fail(child.error().prefixed("cannot start the portal stand-in: "));
  // It prints "ready" once it owns the portal's name.
  auto ready = child->read_line(base::ChildStream::kStdout, base::deadline_after(std::chrono::seconds(20)));
  if (!ready) return base::fail(ready.error().prefixed("the portal stand-in did not start: "));
  if (!*ready || **ready != "ready") {
    return base::fail(base::ErrorCode::kIo, "the portal stand-in " + std::string(script) + " exited before it was ready");
  }
  return std::move(*child);
}

}  // namespace glimmerbox::test
