#pragma once
// Desktop services beside the windows: the user's credential store (Secret Service through
// libsecret, from glimmerbox/connect/credential_store.h) and desktop notifications
// (libnotify). Both talk to the session bus; calls block until the service answers, so make
// them off the main thread where that matters.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/connect/credential_store.h"

namespace glimmerbox::app {

// The credential store lives with the integrations, which the engine serves too.
using connect::CredentialStore;
using connect::make_secret_service_store;

// A button of a desktop notification: `id` is reported when it is pressed.
struct NotificationAction {
  std::string id;
  std::string label;
};

// Shows one notification; fails when no notification server answers. With actions, `on_action`
// runs on the thread of the default main loop (the shell's) with the id of the button pressed;
// the notification is released when the server closes it.
[[nodiscard]] base::Result<void> show_notification(const std::string& app_name, const std::string& summary,
                                                   const std::string& body,
                                                   const std::vector<NotificationAction>& actions = {},
                                                   std::function<void(const std::string& id)> on_action = {});

// Hands an address the opener's scope admits (check_openable_url first) to the desktop's
// application for its scheme (the XDG x-scheme-handler association, read through GIO): web
// addresses to the browser, mailto: to the e-mail program, lmstudio: to LM Studio. Without one,
// kNotFound with a sentence naming the application that is missing ("LM Studio is not
// installed: ..."). Blocks up to 2.5 s: a program that quits at once (a browser refusing to run
// as root, say) is a failure naming it, its exit and the end of what it printed; one still
// running, or ending well, opened it.
[[nodiscard]] base::Result<void> open_with_desktop(const std::string& url);

// Shows `folder` in the desktop's file manager: the application the desktop associates with
// folders (inode/directory), started and watched as open_with_desktop does. Without one,
// kNotFound with a sentence that gives the folder's path, which the user can open another way.
[[nodiscard]] base::Result<void> open_folder(const std::filesystem::path& folder);

// Decode a picture (PNG, JPEG, GIF, WebP where a loader exists, ...; the format is read from the
// content, never from a name) into RGBA, an opaque alpha added where the picture has none.
[[nodiscard]] base::Result<RgbaImage> load_image_file(const std::string& path);
[[nodiscard]] base::Result<RgbaImage> decode_image(std::string_view bytes);

}  // namespace glimmerbox::app
