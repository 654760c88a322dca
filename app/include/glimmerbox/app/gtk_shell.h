#pragma once
// The shell on GTK3 and WebKitGTK 4.1 (X11). Construct it on the thread that will run the event
// loop: that thread becomes the main thread. Window operations called from another thread wait
// for the main thread, so they need run() to be going there.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

struct GtkShellOptions {
  std::shared_ptr<const AssetSource> assets;  // the `app://` pages; null serves nothing
  bool developer_tools = false;               // the web inspector in every window
  bool ephemeral = false;                     // web storage kept in memory only (tests)
  // Draw pages without GPU buffer sharing. Needed on X servers without direct rendering (Xvfb,
  // some remote sessions), where the page otherwise never appears in the window. This process
  // then loads no GL driver (only the web process does, to draw).
  bool software_rendering = false;
  // Folders whose files `media://localhost/<absolute path>` serves (with HTTP ranges); empty
  // serves nothing.
  std::vector<std::filesystem::path> media_roots;
  // Sent as the Content-Security-Policy header of every `app://` answer; empty sends none.
  std::string content_security_policy;
  // GTK cannot go on once the connection to its X server is lost, and returning into it would
  // crash it. Called then, once, on the main thread, from inside the GTK call that found the
  // loss; it should end the application as a normal exit does and not return. If it returns
  // (or is empty), the process ends with status 1.
  std::function<void()> on_display_lost;
};

// Where the web views keep their storage and cache (when not ephemeral):
// <XDG data home>/glimmerbox/webview and <XDG cache home>/glimmerbox/webview. The shell creates
// both with mode 0700, like the data folder: pages of ours store the user's settings and
// searches there.
struct WebViewFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
[[nodiscard]] WebViewFolders webview_storage_folders();

// Fails when GTK cannot open the display, or (not ephemeral) when the web views' folders
// cannot be made.
[[nodiscard]] base::Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options);

}  // namespace glimmerbox::app
