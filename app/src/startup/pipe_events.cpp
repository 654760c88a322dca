#include "glimmerbox/app/pipe_events.h"

#include <utility>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/core/agents/app_events.h"

namespace glimmerbox::app {

std::string pipe_event_payload(const std::string& pipe, std::int64_t execution_id, const std::string& line) {
  nlohmann::ordered_json event = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded()) event = {{"type", "raw_line"}, {"text", line}};
  nlohmann::ordered_json payload = {{"pipeName", pipe}, {"executionId", execution_id}, {"event", std::move(event)}};
  return base::dump_json(payload);
}

PipeOutput pipe_output_to(std::shared_ptr<core::agents::AppEventSink> events) {
  return [events = std::move(events)](const std::string& pipe, std::int64_t execution_id, const std::string& line) {
    (void)events->emit("pipe_event", pipe_event_payload(pipe, execution_id, line));
  };
}

std::string pipe_notification_payload(const std::string& text) {
  nlohmann::ordered_json payload = {
      {"id", "pipe_run_" + std::to_string(std::hash<std::string>{}(text))},
      {"type", "pipe_run"},
      {"title", "pipe run"},
      {"body", text},
      {"autoDismissMs", 15000},
  };
  return base::dump_json(payload);
}

PipeNotification pipe_notifications_to(Shell& shell) {
  return [&shell](const std::string& text) {
    shell.dispatch([&shell, payload = pipe_notification_payload(text)] {
      (void)show_notification_panel_window(shell, payload);
    });
  };
}

}  // namespace glimmerbox::app
