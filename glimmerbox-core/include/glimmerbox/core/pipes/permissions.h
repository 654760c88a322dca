#pragma once
// What one pipe run may read of the recorded data. Built fresh from the pipe's configuration
// before each run, handed to the engine's request check and written into the pipe's folder for
// the agent's permission extension; never stored elsewhere. Immutable once the run's token is
// set, so it is shared read-only between threads.
//
// These limits keep a pipe from overreaching by mistake; they are not a sandbox against code
// that runs as the same user.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace glimmerbox::core::pipes {

// The access settings of a pipe's front matter, as written there.
struct PipeAccessSettings {
  std::string name;
  std::vector<std::string> allow_apps;
  std::vector<std::string> deny_apps;
  std::vector<std::string> allow_windows;
  std::vector<std::string> deny_windows;
  std::vector<std::string> allow_content_types;
  std::vector<std::string> deny_content_types;
  std::optional<std::string> time_range;  // "HH:MM-HH:MM"
  std::optional<std::string> days;        // "mon,wed,friday"
  bool allow_raw_sql = true;
  bool allow_frames = true;
};

struct PipePermissions {
  std::string pipe_name;
  std::vector<std::string> allow_apps;  // lower-cased (full Unicode mapping)
  std::vector<std::string> deny_apps;   // lower-cased; deny wins over allow
  std::vector<std::string> allow_windows;
  std::vector<std::string> deny_windows;
  std::set<std::string> allow_content_types;  // empty: every type
  std::set<std::string> deny_content_types;
  // start hour, start minute, end hour, end minute; a start after the end is kept as written
  std::optional<std::array<std::uint32_t, 4>> time_range;
  std::optional<std::set<std::uint8_t>> days;  // 0 = Monday .. 6 = Sunday
  bool allow_raw_sql = true;
  bool allow_frames = true;
  std::optional<std::string> pipe_token;  // "gb_pipe_" + 16 hex digits, set by the run

  // Never fails: a time range or day name that cannot be read is dropped.
  static PipePermissions from_config(const PipeAccessSettings& settings);

  // No list or set holds anything, no time range or days, raw SQL and frames allowed.
  [[nodiscard]] bool is_unrestricted() const;

  // The compact JSON object of the permission file: fields in declaration order, sets as
  // arrays, absent time_range/days as null, and no "pipe_token" key at all without a token.
  [[nodiscard]] std::string to_json() const;
};

// "09:05" or "9:5" as (hour, minute): digits with an optional leading '+', hour <= 23,
// minute <= 59.
std::optional<std::array<std::uint32_t, 2>> parse_hh_mm(std::string_view text);

// A fresh run token: "gb_pipe_" and 16 lower-case hex digits of a random 64-bit value.
std::string make_pipe_token();

}  // namespace glimmerbox::core::pipes
