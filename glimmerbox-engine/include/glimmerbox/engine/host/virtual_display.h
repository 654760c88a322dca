#pragma once
// A private X server (Xvfb) for a host that has no display, so that screen capture and input
// capture have a screen to work on. The server picks a free display number, is its own process
// group, and is terminated when the object is destroyed. Not thread-safe: one owner.

#include <memory>
#include <string>

#include "glimmerbox/base/error.h"

namespace glimmerbox::engine::host {

struct VirtualDisplayOptions {
  int width = 1920;  // pixels, 24-bit depth
  int height = 1080;
};

class VirtualDisplay {
 public:
  // Starts Xvfb and returns once it accepts connections.
  [[nodiscard]] static base::Result<std::unique_ptr<VirtualDisplay>> start(VirtualDisplayOptions options = {});
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", the value for DISPLAY.
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  struct Impl;
  VirtualDisplay(std::unique_ptr<Impl> impl, std::string name);
  std::unique_ptr<Impl> impl_;
  std::string name_;
};

}  // namespace glimmerbox::engine::host
