#include "glimmerbox/base/time_source.h"

#include <chrono>

#include "glimmerbox/base/runtime.h"

namespace glimmerbox::base {

namespace {

class SystemTimeSource final : public TimeSource {
 public:
  Deadline now() const override { return Clock::now(); }
  std::uint64_t unix_ms() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  Task<void> sleep_until(Deadline deadline) override { return base::sleep_until(deadline); }
};

}  // namespace

std::shared_ptr<TimeSource> system_time_source() {
  static const auto source = std::make_shared<SystemTimeSource>();
  return source;
}

}  // namespace glimmerbox::base
