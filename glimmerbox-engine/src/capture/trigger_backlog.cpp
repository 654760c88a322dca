#include "glimmerbox/engine/capture/trigger_backlog.h"

#include <algorithm>

namespace glimmerbox::engine::capture {

bool TriggerBacklog::push(screen::CaptureTrigger trigger) {
  const auto same_kind = std::find_if(queue_.begin(), queue_.end(), [&](const screen::CaptureTrigger& queued) {
    return queued.kind() == trigger.kind();
  });
  const bool replaced = same_kind != queue_.end();
  if (replaced) queue_.erase(same_kind);
  queue_.push_back(std::move(trigger));
  return replaced;
}

std::optional<screen::CaptureTrigger> TriggerBacklog::take() {
  if (queue_.empty()) return std::nullopt;
  std::optional<screen::CaptureTrigger> front(std::move(queue_.front()));
  queue_.pop_front();
  return front;
}

}  // namespace glimmerbox::engine::capture
