#pragma once
// Writing and listing meetings, writing memories, and storing batches of UI input events.
//
// Every write runs in one immediate transaction (begin_immediate_with_retry): it waits for, and
// excludes, the write queue's batches and every other write transaction, and a failing
// statement leaves nothing behind. Reads run on the read pool. Nothing here retries; database
// errors are returned unchanged.
//
// Every function is a free function over a DatabaseManager that must outlive the returned task;
// all may be called from any task at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/meeting_record.h"
#include "glimmerbox/db/ui_event_types.h"

namespace glimmerbox::db {

class DatabaseManager;

// The stored form of meeting times and of a memory's updated_at: "2025-01-31T09:00:00.500Z"
// (milliseconds, truncated, and a literal Z). Meeting times are compared as this text.
std::string meeting_time_text(base::Timestamp t);

// ---- Meetings

// Opens a meeting now (meeting_end stays NULL). Returns its id.
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_meeting(DatabaseManager& db, std::string meeting_app,
                                                                    std::string detection_source,
                                                                    std::optional<std::string> title,
                                                                    std::optional<std::string> attendees);

// Ends the meeting now. An unknown id changes nothing and succeeds.
[[nodiscard]] base::Task<base::Result<void>> end_meeting(DatabaseManager& db, std::int64_t id);

// Makes the meeting open again (meeting_end NULL). An unknown id changes nothing and succeeds.
[[nodiscard]] base::Task<base::Result<void>> reopen_meeting(DatabaseManager& db, std::int64_t id);

// Ends every open meeting now, e.g. ones left open by an earlier run. Returns how many.
[[nodiscard]] base::Task<base::Result<std::uint64_t>> close_open_meetings(DatabaseManager& db);

// The meeting of `meeting_app` that ended most recently, if it ended within the last `seconds`.
[[nodiscard]] base::Task<base::Result<std::optional<MeetingRecord>>> find_recent_meeting(DatabaseManager& db,
                                                                                        std::string meeting_app,
                                                                                        std::int64_t seconds);

// Meetings whose meeting_start lies within the given bounds (each optional, inclusive, in the
// stored text form), latest start first, `limit` of them after skipping `offset`.
[[nodiscard]] base::Task<base::Result<std::vector<MeetingRecord>>> list_meetings(DatabaseManager& db,
                                                                                 std::optional<std::string> start,
                                                                                 std::optional<std::string> end,
                                                                                 std::uint32_t limit,
                                                                                 std::uint32_t offset);

// The fields of a meeting to replace; absent ones stay as they are.
struct MeetingUpdate {
  std::optional<std::string> meeting_start;
  std::optional<std::string> meeting_end;
  std::optional<std::string> title;
  std::optional<std::string> attendees;
  std::optional<std::string> meeting_app;
};

// Replaces the given fields. Without any field nothing runs and the call succeeds; an unknown
// id changes nothing and succeeds.
[[nodiscard]] base::Task<base::Result<void>> update_meeting(DatabaseManager& db, std::int64_t id,
                                                            MeetingUpdate update);

// Merges the listed meetings into the one with the smallest id, which then spans the earliest
// start and the latest end of them all (an open meeting counts with its start), and deletes
// the others. Returns the kept meeting. Fails, changing nothing, with kInvalidInput
// "no meeting ids to merge" for an empty list and kNotFound "meeting not found: <id>" when the
// kept meeting does not exist.
[[nodiscard]] base::Task<base::Result<MeetingRecord>> merge_meetings(DatabaseManager& db,
                                                                     std::vector<std::int64_t> ids);

// ---- Memories

// A new memory; absent tags are stored as "[]". Returns its id.
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_memory(DatabaseManager& db, std::string content,
                                                                   std::string source,
                                                                   std::optional<std::string> source_context,
                                                                   std::optional<std::string> tags,  // JSON text
                                                                   double importance,
                                                                   std::optional<std::int64_t> frame_id);

// The fields of a memory to replace; absent ones stay as they are.
struct MemoryUpdate {
  std::optional<std::string> content;
  std::optional<std::string> tags;  // JSON text
  std::optional<double> importance;
  std::optional<std::string> source_context;
};

// Replaces the given fields and always sets updated_at to now (meeting_time_text). An unknown
// id changes nothing and succeeds.
[[nodiscard]] base::Task<base::Result<void>> update_memory(DatabaseManager& db, std::int64_t id,
                                                           MemoryUpdate update);

// An unknown id deletes nothing and succeeds.
[[nodiscard]] base::Task<base::Result<void>> delete_memory(DatabaseManager& db, std::int64_t id);

// ---- UI events

// One UI input event to store; absent values are stored as NULL.
struct NewUiEvent {
  base::Timestamp timestamp{};
  std::optional<std::string> session_id;
  std::int64_t relative_ms = 0;  // ms since the start of the recording session
  UiEventType event_type = UiEventType::kClick;
  std::optional<std::int32_t> x;  // pointer position
  std::optional<std::int32_t> y;
  std::optional<std::int16_t> delta_x;  // scroll amounts
  std::optional<std::int16_t> delta_y;
  std::optional<std::uint8_t> button;
  std::optional<std::uint8_t> click_count;
  std::optional<std::uint16_t> key_code;
  std::optional<std::uint8_t> modifiers;     // modifier key flags
  std::optional<std::string> text_content;   // typed or copied text; its byte length is stored too
  std::optional<std::string> app_name;
  std::optional<std::int32_t> app_pid;
  std::optional<std::string> window_title;
  std::optional<std::string> browser_url;
  std::optional<std::string> element_role;
  std::optional<std::string> element_name;
  std::optional<std::string> element_value;
  std::optional<std::string> element_description;
  std::optional<std::string> element_automation_id;
  std::optional<std::string> element_bounds;
  std::optional<std::int64_t> frame_id;  // frame captured for the event
};

// Stores the events in list order in one transaction: all or, when one fails, none. Returns
// how many were written (0 at once for an empty list).
[[nodiscard]] base::Task<base::Result<std::uint64_t>> insert_ui_events_batch(DatabaseManager& db,
                                                                             std::vector<NewUiEvent> events);

}  // namespace glimmerbox::db
