#pragma once
// The calendars of the system calendar as the logs show them: [("id", "name"), ...].

#include <string>
#include <vector>

#include "glimmerbox/connect/system_calendar.h"

namespace glimmerbox::app {

inline std::string calendar_list_text(const base::Result<std::vector<connect::SystemCalendarInfo>>& listed) {
  if (!listed) return "Err(" + listed.error().message + ")";
  std::string text;
  for (const auto& c : *listed) text += (text.empty() ? "(\"" : ", (\"") + c.id + "\", \"" + c.display_name + "\")";
  return "[" + text + "]";
}

}  // namespace glimmerbox::app
