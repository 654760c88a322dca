#pragma once
// Environment variables decided once threads run.
//
// The process environment must not change after the start: glibc's setenv may move `environ`
// to a new array and free the old one while another thread's getenv walks it, and libraries
// read the environment on any thread (gettext on GTK's, time zones, D-Bus). A value decided
// later (by the engine at each start, by the application's set-up for the programs it starts)
// is kept here instead: our own readers ask process_env(), which falls back to the environment
// the process started with, and every child process started through run_process (process.h)
// gets these values in its environment.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmerbox::base {

// Sets (or, with nullopt, hides) a variable for our readers and our child processes. Safe on
// any thread; the real environment is left as it is.
void set_process_env(std::string_view name, std::optional<std::string> value);

// The value set above, else the environment's; nullopt when neither has one.
std::optional<std::string> process_env(std::string_view name);

// Every value set above, in the order first set (nullopt: hidden), for a child's environment.
std::vector<std::pair<std::string, std::optional<std::string>>> process_env_changes();

}  // namespace glimmerbox::base
