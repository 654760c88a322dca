#pragma once
// The tray on Linux desktops: a StatusNotifierItem exported on the session bus (name
// "org.kde.StatusNotifierItem-<pid>-<n>", object /StatusNotifierItem) with its menu at /MenuBar
// through libdbusmenu-glib, registered with the StatusNotifierWatcher whenever one appears.
// Create it on the main thread of a running GLib loop (the GTK shell's).

#include <memory>
#include <string>

#include "glimmerbox/app/tray.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

// Fails when the session bus cannot be reached.
[[nodiscard]] base::Result<std::unique_ptr<Tray>> make_status_notifier_tray(std::string id, std::string title);

}  // namespace glimmerbox::app
