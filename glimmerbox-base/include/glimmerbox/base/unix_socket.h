#pragma once
// Waiting for a local server (an X server, a bus daemon) that a child process starts: such a
// server may report itself ready before it accepts connections on its Unix socket.

#include <string>

#include "glimmerbox/base/deadline.h"

namespace glimmerbox::base {

// Connects to the Unix stream socket at `path` every 20 ms until a connection succeeds (then
// closes it and returns true) or `deadline` passes (false).
[[nodiscard]] bool wait_for_unix_socket(const std::string& path, Deadline deadline);

}  // namespace glimmerbox::base
