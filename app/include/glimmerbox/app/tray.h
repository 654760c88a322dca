#pragma once
// The tray icon: a picture, a tooltip and a menu. A left click (Activate) and a menu item's
// click are reported separately, so the application can show its home window on a left click
// and keep the menu for the right one.
//
// The Linux implementation is our own StatusNotifierItem on the session bus with its menu
// exported through libdbusmenu-glib (make_status_notifier_tray). Its methods and callbacks run
// on the main thread (the GLib main loop of the shell); the fake (tests/fakes/fake_tray.h)
// records what it is given.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

struct TrayMenuItem {
  std::string id;      // reported when clicked; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::vector<std::string> shortcut;   // accelerator hint beside the label: modifiers, then the key
  std::vector<TrayMenuItem> children;  // a sub-menu when not empty
};

class Tray {
 public:
  virtual ~Tray() = default;
  [[nodiscard]] virtual const std::string& id() const = 0;
  [[nodiscard]] virtual base::Result<void> set_icon(const RgbaImage& image) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_menu(const std::vector<TrayMenuItem>& items) = 0;
  // Replaced by a later call; called on the main thread.
  virtual void on_activate(std::function<void()> handler) = 0;
  virtual void on_menu_item(std::function<void(const std::string& id)> handler) = 0;
};

// Sets the picture unless it is empty: a 0-wide or 0-high picture is skipped with a warning
// ("skipping tray icon: invalid dimensions WxH") and counts as success.
[[nodiscard]] base::Result<void> set_tray_icon_safe(Tray& tray, const RgbaImage& image);

}  // namespace glimmerbox::app
