#pragma once
// Losing the X server must not end a recorder that also serves what it has stored. Xlib's
// defaults do end it: its process-wide I/O error handler prints a line and calls exit(1), and so
// does each display's default exit handler, on the first call that finds the connection gone.
// survive_x11_connection_loss() replaces the first; every display this process opens sets its
// own exit handler that marks it broken and calls note_display_lost(). A broken Display must
// not be used again (not even closed): its owner opens a new one, with back-off, until a server
// answers.
//
// The process-wide state is what health and status report. All functions are thread-safe.

#include <chrono>
#include <cstdint>

namespace glimmerbox::screen {

// Installs, once per process, the I/O error handler that returns instead of exiting. Call it
// before opening a display; later calls do nothing.
void survive_x11_connection_loss();

// Whether a connection to the X display was lost and none has been made since.
[[nodiscard]] bool display_lost();
// A connection to `display` (an X display name; null or empty: $DISPLAY) was made: ends a
// loss (the return is logged once) and returns the epoch the connection belongs to. Epochs
// count the returns after a loss.
[[nodiscard]] std::uint64_t note_display_connected(const char* display);
// A connection to `display` made in `epoch` broke: marks the display lost (logged once per loss). The
// process holds several connections, and one that finds out late that its server went away
// while another has already reconnected (an older epoch) changes nothing.
void note_display_lost(const char* display, std::uint64_t epoch);

// The wait before reconnect attempt `failures` + 1 after `failures` failed ones: 1 s doubling
// up to 30 s.
[[nodiscard]] std::chrono::milliseconds reconnect_backoff(unsigned failures);

}  // namespace glimmerbox::screen
