#pragma once
// A process-wide observer of log records, for code that forwards them elsewhere (the desktop
// application's crash reports). Kept apart from log.h, which nearly every unit includes.

#include <functional>
#include <string_view>

#include <spdlog/common.h>

namespace glimmerbox::base {

// One record as a log observer sees it; the views live for the observer's call only.
struct LogRecord {
  spdlog::level::level_enum level;
  std::string_view target;
  std::string_view message;
};

// Installs the observer told of every record that passes the filter (null removes it). It runs
// on the logging thread after the record was written, outside the outputs' lock; a record it
// logs itself is written but not observed again. Thread-safe.
void set_log_observer(std::function<void(const LogRecord&)> observer);

}  // namespace glimmerbox::base
