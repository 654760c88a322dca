#pragma once
// Lines printed by the engine's pipe runs, on their way to the pages as "pipe_event" events.
// The engine calls its pipe-output callback on its own threads for every line; the callback
// made here hands each line to an event sink (the application's is ShellEventSink, which
// queues delivery to the shell's main thread), so a pipe run never waits for the pages.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace glimmerbox::core::agents {
class AppEventSink;
}

namespace glimmerbox::app {

class Shell;

// The engine's pipe-output callback: (pipe name, execution id, line).
using PipeOutput = std::function<void(const std::string& pipe, std::int64_t execution_id, const std::string& line)>;

// The pipe_event payload for one line of pipe output: {"pipeName", "executionId", "event"} with
// the line's JSON value as event, or {"type": "raw_line", "text": line} when it is not JSON.
[[nodiscard]] std::string pipe_event_payload(const std::string& pipe, std::int64_t execution_id,
                                             const std::string& line);

// Emits every line as "pipe_event" through `events`; a refused emission (the windows are gone)
// is dropped. Callable from any thread.
[[nodiscard]] PipeOutput pipe_output_to(std::shared_ptr<core::agents::AppEventSink> events);

// The engine's pipe-run notification: told a finished manual run's text on an engine thread.
using PipeNotification = std::function<void(const std::string& text)>;

// The notification panel's payload for a pipe run's text: {"id", "type":"pipe_run", "title",
// "body", "autoDismissMs"}.
[[nodiscard]] std::string pipe_notification_payload(const std::string& text);

// Shows each text in the application's notification panel, from the shell's main thread (the
// run never waits for it). Callable from any thread.
[[nodiscard]] PipeNotification pipe_notifications_to(Shell& shell);

}  // namespace glimmerbox::app
