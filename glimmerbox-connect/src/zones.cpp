#include "zones.h"

#include <cstdlib>
#include <exception>

namespace glimmerbox::connect::detail {

const date::time_zone* find_zone(std::string_view name) noexcept {
  if (name.empty()) return nullptr;
  try {
    // locate_zone throws for an unknown name; links (Asia/Calcutta) resolve to their target.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* local_zone(const std::optional<std::string>& name) noexcept {
  if (name) {
    if (const auto* zone = find_zone(*name)) return zone;
  }
  // TZ overrides /etc/localtime for this process, as it does for localtime_r; the date library
  // reads only the latter. ":Europe/Berlin", "Europe/Berlin" and a path into the zone folder
  // are understood; POSIX rule strings ("CET-1CEST") are not zone names and are passed over.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    constexpr std::string_view kFolder = "/usr/share/zoneinfo/";
    if (name.starts_with(kFolder)) name.remove_prefix(kFolder.size());
    if (const auto* zone = find_zone(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<std::chrono::sys_seconds> local_to_utc(const date::time_zone* zone,
                                                     date::local_seconds wall) noexcept {
  if (zone == nullptr) return std::chrono::sys_seconds(wall.time_since_epoch());
  try {
    const date::local_info info = zone->get_info(wall);
    switch (info.result) {
      case date::local_info::unique:
      case date::local_info::ambiguous:
        // In an overlap `first` is the period before the change, whose offset is the larger
        // one, so it gives the earlier of the two instants.
        return std::chrono::sys_seconds(wall.time_since_epoch() - info.first.offset);
      case date::local_info::nonexistent:
        return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::chrono::seconds utc_offset_at(const date::time_zone* zone, std::chrono::sys_seconds instant) noexcept {
  if (zone == nullptr) return std::chrono::seconds(0);
  try {
    return zone->get_info(instant).offset;
  } catch (const std::exception&) {
    return std::chrono::seconds(0);
  }
}

}  // namespace glimmerbox::connect::detail
