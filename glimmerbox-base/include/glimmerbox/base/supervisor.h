#pragma once
// Keeps a background task alive: when the task ends unexpectedly — by throwing, or by returning
// while nobody asked it to stop — it is logged and started again after a back-off that doubles
// up to a ceiling and falls back once a run lasted long enough. Cancelling the returned handle
// stops the running instance and the supervision.

#include <chrono>
#include <functional>
#include <string>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

struct SupervisorOptions {
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{60000};
  // A run that lasted this long is considered healthy: the next back-off starts from the
  // initial value again.
  std::chrono::milliseconds healthy_after{60000};
};

// `make_task` builds a fresh instance of the task for each (re)start.
TaskHandle supervise(Runtime& runtime, std::string name, std::function<Task<void>()> make_task,
                     SupervisorOptions options = {});

}  // namespace glimmerbox::base
