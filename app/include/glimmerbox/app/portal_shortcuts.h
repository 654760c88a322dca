#pragma once
// Global shortcuts through the desktop's global-shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts), for a Wayland session, where no program may grab
// keys: the application names its shortcuts and the combinations it would like, the desktop
// binds them (it may ask the user, and may choose other keys), and tells when one is pressed.
//
// Made, used and destroyed on one thread whose thread-default main context runs (the GTK main
// thread): the portal's answers and the presses are delivered there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/app/shell.h"

namespace glimmerbox::app {

struct PortalShortcut {
  std::string id;           // what a press names
  std::string description;  // shown by the desktop
  std::string trigger;      // the combination asked for, in the portal's form (portal_trigger)
};

// "CTRL+ALT+SHIFT+LOGO+k": the shortcut text of the portal for an accelerator.
[[nodiscard]] std::string portal_trigger(const Accelerator& accelerator);

class PortalShortcuts {
 public:
  using Pressed = std::function<void(const std::string& id)>;

  // Null when the session bus (`bus_address`, empty: the session's) has no global-shortcuts
  // portal; the reason is logged.
  [[nodiscard]] static std::unique_ptr<PortalShortcuts> connect(Pressed on_pressed, const std::string& bus_address = {});
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Binds `shortcuts` in a new portal session, replacing what was bound before; an empty list
  // only ends the session. Returns at once: the portal answers later (see bound()).
  void bind(std::vector<PortalShortcut> shortcuts);

  // The ids the portal bound at its last answer; nothing before the answer of the last bind.
  [[nodiscard]] std::optional<std::vector<std::string>> bound() const;
  // Why the last bind failed (refused by the user, or the portal's error); none otherwise.
  [[nodiscard]] std::optional<std::string> last_error() const;

  struct Impl;

 private:
  explicit PortalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::app
