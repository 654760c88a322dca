#pragma once
// What the application's command line asks before anything starts. Only --help and --version
// are answered here; every other argument (a brindlewood:// link, --show WINDOW) is for the
// application, which hands it to the running instance when there is one. An unknown option is refused with
// the usage text, so a mistyped option never starts a second recorder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox::app {

// An answer given instead of starting the application.
struct CommandLineAnswer {
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// The usage text, for `program` as it was called.
[[nodiscard]] std::string command_line_usage(std::string_view program);

// The answer to `args` (the program first), or none when the application should start.
[[nodiscard]] std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args);

// The window `--show WINDOW` asks for ("timeline", "search", "chat" or "settings"), when the
// arguments (the program first, or a second start's arguments as handed over) hold one. The
// form a desktop's own keyboard shortcut runs where the application cannot take global keys
// (a Wayland session without the global-shortcuts portal).
[[nodiscard]] std::optional<std::string> window_to_show(const std::vector<std::string>& args);

}  // namespace glimmerbox::app
