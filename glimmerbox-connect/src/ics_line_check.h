#pragma once
// The iCalendar reader says only that it rejected a text, not where or why. This check walks
// the (unfolded) text by the content-line grammar of RFC 5545 and describes the first place
// that breaks it, for the warning a user reads when a subscription URL serves something else
// (an HTML error page, a login form).

#include <string>
#include <string_view>

namespace glimmerbox::connect::detail {

// "line L, column C: expected ..., found ..." for the first fault; lines and columns count
// from 1, columns in bytes. A text whose lines are all well formed but that does not open a
// component is described at its first content line.
std::string describe_ics_fault(std::string_view text);

}  // namespace glimmerbox::connect::detail
