#include "glimmerbox/screen/fake_screen_source.h"

#include <stdexcept>

namespace glimmerbox::screen::testing {

void FakeScreenSource::set_monitors(std::vector<PlatformMonitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakeScreenSource::set_image(std::uint32_t id, RgbaImage image) {
  std::lock_guard lock(mutex_);
  images_[id] = std::move(image);
}

void FakeScreenSource::set_enumerate_error(std::optional<base::Error> error) {
  std::lock_guard lock(mutex_);
  enumerate_error_ = std::move(error);
}

void FakeScreenSource::set_throw_on_enumerate(bool value) {
  std::lock_guard lock(mutex_);
  throw_on_enumerate_ = value;
}

int FakeScreenSource::capture_count() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

base::Result<std::vector<PlatformMonitor>> FakeScreenSource::enumerate() {
  std::lock_guard lock(mutex_);
  if (throw_on_enumerate_) throw std::runtime_error("fake platform failure");
  if (enumerate_error_) return base::fail(*enumerate_error_);
  return monitors_;
}

base::Result<RgbaImage> FakeScreenSource::capture(const PlatformMonitor& monitor) {
  std::lock_guard lock(mutex_);
  ++captures_;
  if (auto it = images_.find(monitor.id); it != images_.end()) return it->second;
  return RgbaImage(monitor.data.width, monitor.data.height, 40, 80, 120);
}

PlatformMonitor fake_monitor(std::uint32_t id, std::string name, std::uint32_t width, std::uint32_t height,
                             std::int32_t x, std::int32_t y, bool primary) {
  return PlatformMonitor{id, MonitorData{std::move(name), width, height, x, y, primary}};
}

}  // namespace glimmerbox::screen::testing
