#pragma once
// The application's configuration for tests that start it on the headless shell with nothing
// of the machine's: no log files, desktop entries, health loop or calendar publishers, and no
// engine start unless a starter is given (then setup starts the engine with it). Tests set
// what they show on top.

#include <utility>

#include "glimmerbox/app/startup.h"

namespace glimmerbox::app::fakes {

inline DesktopAppOptions headless_app_options(EngineStarter starter = {}) {
  DesktopAppOptions options;
  options.start_engine = static_cast<bool>(starter);
  options.engine.starter = std::move(starter);
  options.file_logging = false;
  options.calendar_publishers = false;
  options.register_desktop_entries = false;
  options.health_loop = false;
  return options;
}

}  // namespace glimmerbox::app::fakes
