#pragma once
// The time-zone questions the calendar readers ask, on the date library's view of the
// system's zone database (/usr/share/zoneinfo). A null zone pointer stands for UTC: the
// machine may have no /etc/localtime, and a reader must still give times.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

namespace glimmerbox::connect::detail {

// The zone of that exact IANA name (links included), or null.
const date::time_zone* find_zone(std::string_view name) noexcept;

// The named zone when given and known, else the process's local zone (TZ when it names a
// zone, else /etc/localtime), else null (UTC).
const date::time_zone* local_zone(const std::optional<std::string>& name) noexcept;

// The instant a wall-clock time names in `zone`: the earlier one when the time occurs twice,
// nothing when it does not occur.
std::optional<std::chrono::sys_seconds> local_to_utc(const date::time_zone* zone,
                                                     date::local_seconds wall) noexcept;

// The zone's offset from UTC in force at `instant`.
std::chrono::seconds utc_offset_at(const date::time_zone* zone, std::chrono::sys_seconds instant) noexcept;

}  // namespace glimmerbox::connect::detail
