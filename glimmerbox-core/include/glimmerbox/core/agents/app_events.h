#pragma once
// How the runner tells the user interface what happened (pi_installed, pi_event, pi_output,
// ...): the desktop shell plugs its event emission in here; tests collect the events.

#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::core::agents {

// Thread-safe: the runner emits from its own threads. emit never blocks on the receivers.
class AppEventSink {
 public:
  virtual ~AppEventSink() = default;
  // `payload_json` is one JSON text (a string payload is a quoted JSON string). An error when
  // the event cannot be delivered; the runner logs it and goes on.
  virtual base::Result<void> emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace glimmerbox::core::agents
