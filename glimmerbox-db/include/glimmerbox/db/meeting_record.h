#pragma once
// A meeting as stored in `meetings`. Its times stay the stored text, unparsed
// ("%Y-%m-%dT%H:%M:%S%.3fZ" as the meeting code writes them).
//
// Plain value; copy it between threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::db {

// One row of `meetings`.
struct MeetingRecord {
  std::int64_t id = 0;
  std::string meeting_start;
  std::optional<std::string> meeting_end;  // absent while the meeting goes on
  std::string meeting_app;                 // application that hosted it
  std::optional<std::string> title;
  std::optional<std::string> attendees;  // attendee text as stored
  std::string detection_source;          // how it was detected, e.g. "manual"
  std::string created_at;
  static constexpr std::string_view api_schema_name = "MeetingRecord";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &MeetingRecord::id), base::json_field("meeting_start", &MeetingRecord::meeting_start),
      base::json_field("meeting_end", &MeetingRecord::meeting_end),
      base::json_field("meeting_app", &MeetingRecord::meeting_app), base::json_field("title", &MeetingRecord::title),
      base::json_field("attendees", &MeetingRecord::attendees),
      base::json_field("detection_source", &MeetingRecord::detection_source),
      base::json_field("created_at", &MeetingRecord::created_at));
  friend bool operator==(const MeetingRecord&, const MeetingRecord&) = default;
};

}  // namespace glimmerbox::db

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::MeetingRecord>;
