#include "glimmerbox/app/recording_controls.h"

#include <mutex>
#include <utility>

#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {

std::mutex handler_mutex;
std::function<void(RecordingAction)>& handler() {
  static std::function<void(RecordingAction)> current;
  return current;
}

}  // namespace

void set_recording_action_handler(std::function<void(RecordingAction)> next) {
  std::lock_guard lock(handler_mutex);
  handler() = std::move(next);
}

void run_recording_action(RecordingAction action) {
  std::function<void(RecordingAction)> current;
  {
    std::lock_guard lock(handler_mutex);
    current = handler();
  }
  if (!current) {
    base::logger("glimmerbox_app::recording")->warn("{}: no engine host to run it", recording_action_name(action));
    return;
  }
  current(action);
}

std::string_view recording_action_name(RecordingAction action) {
  switch (action) {
    case RecordingAction::kStart: return "start recording";
    case RecordingAction::kStop: return "stop recording";
    case RecordingAction::kRestart: return "restart recording";
  }
  return "recording action";
}

}  // namespace glimmerbox::app
