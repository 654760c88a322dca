#include "glimmerbox/base/panic.h"

#include <mutex>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/thread.h"

namespace glimmerbox::base {
namespace {

std::mutex g_hook_mutex;
PanicHook g_hook;

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  std::swap(g_hook, hook);
  return hook;
}

std::string exception_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic payload";
}

void report_panic(std::string_view context, std::exception_ptr error,
                  std::source_location where) noexcept {
  try {
    PanicInfo info{current_thread_name(),
                   fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()),
                   exception_text(error), std::string(context)};
    logger("glimmerbox_base::panic")
        ->error("{} panicked on thread '{}' at {}: {}", info.context, info.thread, info.location,
                info.message);
    PanicHook hook;
    {
      std::lock_guard lock(g_hook_mutex);
      hook = g_hook;
    }
    if (hook) hook(info);
  } catch (...) {
    // Reporting must never turn one failure into a crash.
  }
}

}  // namespace glimmerbox::base
