#pragma once
// The tests' stand-ins for a desktop's portals, where Debian 12's own portal lacks an interface
// (global shortcuts) or never does what a test needs (a screen-cast session the desktop closes):
// small services in test-support/portals/ run with Debian's python3 and its D-Bus bindings.
// Tests state GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gdbus", "/usr/bin/python3").

#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::test {

// Runs the stand-in `script` ("screencast_portal.py", say) with `args` on `bus`, and returns once
// it owns org.freedesktop.portal.Desktop there. The Child's destructor stops it.
[[nodiscard]] base::Result<base::Child> start_portal_stand_in(std::string_view script, const DbusSessionBus& bus,
                                                              std::vector<std::string> args = {});

}  // namespace glimmerbox::test
