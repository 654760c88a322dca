#pragma once
// The last line of defence of every thread body, task and handler: whatever escapes is caught,
// logged with the thread's name and where it was caught, and handed to the process's panic hook
// (the desktop shell installs one that appends to its crash record). Nothing here throws.

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace glimmerbox::base {

struct PanicInfo {
  std::string thread;    // the thread's full name ("main", "<unnamed>" when it has none)
  std::string location;  // "file:line:column" of the code that caught it
  std::string message;   // the exception's text, or "unknown panic payload"
  std::string context;   // what was running ("task write_queue", "thread audio-capture")
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the hook called for every panic, on the panicking thread; returns the previous one so
// that a new hook can chain to it.
PanicHook set_panic_hook(PanicHook hook);

// Logs `error` as a panic of `context` and calls the hook.
void report_panic(std::string_view context, std::exception_ptr error,
                  std::source_location where = std::source_location::current()) noexcept;

// Runs `body`, reporting anything it throws as a panic of `context`. Returns false after a panic.
template <class Body>
bool catch_and_log(std::string_view context, Body&& body,
                   std::source_location where = std::source_location::current()) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    report_panic(context, std::current_exception(), where);
    return false;
  }
}

// Text of an exception for messages: what() of a std::exception, else "unknown panic payload".
std::string exception_text(std::exception_ptr error);

}  // namespace glimmerbox::base
