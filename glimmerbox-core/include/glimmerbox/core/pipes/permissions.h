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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::core::pipes {

struct PipeConfig;  // pipe_config.h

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
  // The connections whose secrets the run may read (the pipe's `connections` list, ids as the
  // connections routes name them). A grant, not a limit on the data: none named, none read.
  // Not part of the permission file.
  std::set<std::string> connections;
  std::optional<std::string> pipe_token;  // "gb_pipe_" + 16 hex digits, set by the run

  // Never fails: a time range or day name that cannot be read is dropped. A run checks the
  // configuration with check_config first, so that what is dropped here never widens a run.
  static PipePermissions from_config(const PipeConfig& config);

  // Refuses (kInvalidInput) a `time_range` that does not read as HH:MM-HH:MM and a `days`
  // entry that names no weekday: a run with such a limit is refused rather than run without it.
  // Empty pieces of `days` ("mon,,fri") are passed over.
  [[nodiscard]] static base::Result<void> check_config(const PipeConfig& config);

  // No list or set of the data limits holds anything, no time range or days, raw SQL and
  // frames allowed (`connections` grants and does not count).
  [[nodiscard]] bool is_unrestricted() const;

  // Whether the run may read the secret values of connection `id`: exactly when the pipe names
  // it (exact text).
  [[nodiscard]] bool may_read_connection(std::string_view id) const { return connections.contains(std::string(id)); }

  // Whether the run may read only part of the data: an application, window or content-type
  // list, a time range or days.
  [[nodiscard]] bool limits_data() const;
  // Raw SQL only when allowed and nothing limits the data: a SELECT reads around every limit.
  [[nodiscard]] bool raw_sql_allowed() const { return allow_raw_sql && !limits_data(); }

  // The row filters of the data endpoints. An application matches a list entry when either
  // contains the other, without regard to case; deny is tested first and an empty allow list
  // admits all. Window entries are patterns in which '*' stands for any text, matched without
  // regard to case against the whole title (an entry without '*' matches when the title
  // contains it). Content types compare exactly. An unknown (empty) application or window
  // passes only when no allow list is set for it.
  [[nodiscard]] bool allows_app(std::string_view app) const;
  [[nodiscard]] bool allows_window(std::string_view window) const;
  [[nodiscard]] bool allows_content_type(std::string_view type) const;
  // The time range and days against the local wall-clock time of `t`; a range whose start is
  // after its end runs over midnight; both ends are whole minutes, the end minute included.
  [[nodiscard]] bool allows_time(base::Timestamp t) const;
  // All four at once, for a row of the recorded data.
  [[nodiscard]] bool allows_row(std::string_view app, std::string_view window, std::string_view content_type,
                                base::Timestamp t) const {
    return allows_app(app) && allows_window(window) && allows_content_type(content_type) && allows_time(t);
  }
  // The same for a row whose time is its stored RFC 3339 text: a time that does not read cannot
  // be placed in the run's hours or days, so it fails when either is set.
  [[nodiscard]] bool allows_stored_row(std::string_view app, std::string_view window, std::string_view content_type,
                                       std::string_view timestamp) const;

  // The compact JSON object of the permission file: fields in declaration order (without
  // `connections`, which the engine alone enforces), sets as arrays, absent time_range/days as
  // null, and no "pipe_token" key at all without a token.
  [[nodiscard]] std::string to_json() const;
};

// "09:05" or "9:5" as (hour, minute): digits with an optional leading '+', hour <= 23,
// minute <= 59.
std::optional<std::array<std::uint32_t, 2>> parse_hh_mm(std::string_view text);

// A fresh run token: "gb_pipe_" and 16 lower-case hex digits of a random 64-bit value.
std::string make_pipe_token();

// Where the access tokens of runs are kept for the engine's request check. Thread-safe.
class PipeTokenSink {
 public:
  virtual ~PipeTokenSink() = default;
  virtual void register_token(const std::string& token, std::shared_ptr<const PipePermissions> permissions,
                              base::Deadline expires) = 0;
  virtual void unregister_token(const std::string& token) = 0;
};

}  // namespace glimmerbox::core::pipes
