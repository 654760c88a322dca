#pragma once
// The application's configuration for tests that start it on the headless shell with nothing
// of the machine's: no engine start, no log files, desktop entries, health loop or calendar
// publishers. Tests set what they show on top.

#include "glimmerbox/app/startup.h"

namespace glimmerbox::app::fakes {

inline DesktopAppOptions headless_app_options() {
  DesktopAppOptions options;
  options.start_engine = false;
  options.file_logging = false;
  options.calendar_publishers = false;
  options.register_desktop_entries = false;
  options.health_loop = false;
  return options;
}

}  // namespace glimmerbox::app::fakes
