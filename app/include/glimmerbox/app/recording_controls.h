#pragma once
// The recording items of the tray and the recording shortcuts, run once in the shell. Each
// click or press is one action on the engine host, however many pages are open (the pages only
// count the use of the item), and its outcome is told to the user by the shell: a start made
// during the restart cool-down waits it out and then starts, and a start the host refuses is
// said as a refusal.
//
// Thread-safety: run_recording_action may be called from any thread.

#include <functional>
#include <string_view>

namespace glimmerbox::app {

enum class RecordingAction {
  kStart,    // start the engine (recording)
  kStop,     // stop it
  kRestart,  // stop it and start it again (the audio shortcuts, after changing disableAudio)
};

// Set by the application once its engine host exists; cleared with an empty function.
void set_recording_action_handler(std::function<void(RecordingAction)> handler);
// Runs `action` through the handler; without one (no application) it is logged and dropped.
void run_recording_action(RecordingAction action);

[[nodiscard]] std::string_view recording_action_name(RecordingAction action);

}  // namespace glimmerbox::app
