#pragma once
// What the application's command line asks before anything starts. Only --help and --version
// are answered here; every other argument (a brindlewood:// link, say) is for the application,
// which hands it to the running instance when there is one. An unknown option is refused with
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

}  // namespace glimmerbox::app
