#pragma once
// Named threads. Linux keeps only 15 bytes of a thread name, so the full name is kept alongside
// for logs and panic reports.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace glimmerbox::base {

// Names the calling thread (full name kept; the first 15 bytes go to the kernel).
void set_current_thread_name(std::string_view name);

// The full name given to this thread; "main" for the process's first thread and "<unnamed>"
// for any other thread that was never named.
const std::string& current_thread_name();

// Starts a named thread whose body runs under catch_and_log, so an exception is reported as a
// panic of that thread instead of terminating the process.
std::thread spawn_thread(std::string name, std::move_only_function<void()> body);

}  // namespace glimmerbox::base
