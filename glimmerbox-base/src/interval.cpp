#include "glimmerbox/base/interval.h"

#include "glimmerbox/base/runtime.h"

namespace glimmerbox::base {

struct Interval::Impl {
  Clock::duration period;
  std::optional<Deadline> next;  // empty until the first tick
};

Interval::Interval(Clock::duration period) : impl_(std::make_unique<Impl>()) {
  impl_->period = period > Clock::duration::zero() ? period : Clock::duration(1);
}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

Task<void> Interval::tick() {
  const auto now = Clock::now();
  if (!impl_->next) {
    impl_->next = now + impl_->period;
    co_return;
  }
  if (*impl_->next <= now) {
    impl_->next = now + impl_->period;
    co_return;
  }
  const Deadline due = *impl_->next;
  co_await sleep_until(due);
  impl_->next = due + impl_->period;
}

void Interval::reset() { impl_->next = Clock::now() + impl_->period; }

Clock::duration Interval::period() const { return impl_->period; }

}  // namespace glimmerbox::base
