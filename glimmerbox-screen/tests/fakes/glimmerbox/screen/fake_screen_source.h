#pragma once
// A ScreenSource driven by the test: it lists the monitors the test set, returns the image the
// test set for each (or a solid image of the monitor's size), and fails when told to.
// Thread-safe, so it can sit behind the blocking pool.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "glimmerbox/screen/screen_source.h"

namespace glimmerbox::screen::testing {

class FakeScreenSource final : public ScreenSource {
 public:
  void set_monitors(std::vector<PlatformMonitor> monitors);
  void set_image(std::uint32_t id, RgbaImage image);
  // The next enumerate() calls fail with this error until cleared with nullopt.
  void set_enumerate_error(std::optional<base::Error> error);
  // enumerate() throws, as a platform layer that broke its contract would.
  void set_throw_on_enumerate(bool value);

  [[nodiscard]] int capture_count() const;

  base::Result<std::vector<PlatformMonitor>> enumerate() override;
  base::Result<RgbaImage> capture(const PlatformMonitor& monitor) override;

 private:
  mutable std::mutex mutex_;
  std::vector<PlatformMonitor> monitors_;
  std::map<std::uint32_t, RgbaImage> images_;
  std::optional<base::Error> enumerate_error_;
  bool throw_on_enumerate_ = false;
  int captures_ = 0;
};

// A monitor record for tests.
PlatformMonitor fake_monitor(std::uint32_t id, std::string name, std::uint32_t width, std::uint32_t height,
                             std::int32_t x = 0, std::int32_t y = 0, bool primary = false);

}  // namespace glimmerbox::screen::testing
