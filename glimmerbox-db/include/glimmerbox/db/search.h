#pragma once
// The search over everything recorded (frames with their OCR or accessibility text, audio
// transcriptions, the accessibility text of frames seen as plain text, UI input events,
// memories) and the count of its matches for paging.
//
// Every statement is read-only and runs on `read_pool`; the frame search also holds one
// `heavy_read_semaphore` permit while its statement runs. All user text reaches SQL as bound
// values: free text only through "MATCH (SELECT simple_query(?))", filter words inside the
// full-text expression as quoted column filters, substrings as escaped LIKE patterns. The
// functions keep no state: call them from any task of the runtime, any number at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/memories.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/db/ui_event_types.h"

namespace glimmerbox::db {

class DatabaseManager;
class Statement;

// The word whose presence in an application name (in any letter case) marks the recorder's
// own windows.
inline constexpr std::string_view kOwnAppWord = "glimmerbox";

// The selectors of one search. Plain value. Absent optionals do not filter; the time range is
// inclusive; lengths count characters of the item's text.
struct SearchParams {
  std::string query;  // free text; may be empty
  ContentType content_type = ContentType::kAll;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  std::optional<base::Timestamp> start_time;
  std::optional<base::Timestamp> end_time;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<std::vector<std::int64_t>> speaker_ids;  // audio: only these speakers (empty: all)
  std::optional<std::string> frame_name;                 // substring of the frame's name
  std::optional<std::string> browser_url;                // frames only
  std::optional<bool> focused;                           // frames only
  std::optional<std::string> speaker_name;               // audio: case-insensitive substring
  std::optional<std::string> device_name;                // substring of the capture device
  std::optional<std::string> machine_id;                 // exact
  // Leaves out frames and input events of the recorder's own windows (app name containing
  // kOwnAppWord, any letter case), in the listing and the count alike.
  bool without_own_windows = false;
  // Whether frame items carry their OCR word list (OCRResult::text_json) and the OCR engine's
  // name (ocr_engine); without them both are empty. The word list is the widest column a page
  // reads (tens of kilobytes a frame, spread over overflow pages, with the engine's name stored
  // after it), and the search endpoint's items carry neither.
  bool with_ocr_words = true;
};

// One full-text column filter per word of `value`: `column:"word"` pieces joined by single
// spaces. Backslashes and double quotes are removed from each word (so a word can never leave
// its quotes); a value without a usable word gives "".
std::string fts_column_filter(std::string_view column, std::string_view value);

// The search: runs the sub-queries that `params.content_type` and the frame-only filters
// select, merges their items newest first (equal times: frames, then audio) and, for
// ContentType::kAll, pages the merged list. kAll lists each frame once, as its frame item
// (whose text is the frame's own text when it has one); the frames' text as items of their own
// is ContentType::kAccessibility's. The first failing statement fails
// the whole search with its error. ContentType::kMemory lists memories (list_memories with the
// query and time range only), newest created_at first, paged in SQL.
[[nodiscard]] base::Task<base::Result<std::vector<SearchResult>>> search(DatabaseManager& db, SearchParams params);

// The total number of items a search with the same selectors lists over all its pages (`limit`
// and `offset` are not used): each sub-query's count uses that sub-query's own selection. For
// kAll it is the sum of the counts of the sub-queries the search runs.
[[nodiscard]] base::Task<base::Result<std::int64_t>> count_search_results(DatabaseManager& db, SearchParams params);

// A page of a search and the total of all its pages.
struct SearchPage {
  std::vector<SearchResult> items;
  std::int64_t total = 0;
};
// search() and count_search_results() with the same params, the page and the total exactly as
// those give them. A kAll search of a word with few matches runs every statement of both in one
// read job and one read transaction (the four sub-queries run at once cost more in hand-offs and
// in SQLite's shared allocator than their statements take); any other search runs the two at
// once. The first failing statement fails both.
[[nodiscard]] base::Task<base::Result<SearchPage>> search_with_total(DatabaseManager& db, SearchParams params);

// The sub-queries of search(), each paged in SQL by `params.limit` and `params.offset`, newest
// first. Each reads only its own subset of the selectors.

// Frames with their OCR text, video chunk and tags. Uses every selector except the audio ones.
[[nodiscard]] base::Task<base::Result<std::vector<OCRResult>>> search_ocr(DatabaseManager& db,
                                                                          const SearchParams& params);
// Audio transcriptions, one item each: those with a full-text match (among the 5000 newest
// matches), never of a speaker marked as hallucination; also those whose audio is not kept on
// this device (imported or archived), whose file path is then the "cloud://" one.
// Uses query, time range, lengths, speaker_ids, speaker_name, device_name and machine_id.
[[nodiscard]] base::Task<base::Result<std::vector<AudioResult>>> search_audio(DatabaseManager& db,
                                                                              const SearchParams& params);
// The full text of frames that have one. Uses query, app_name, window_name and the time range.
[[nodiscard]] base::Task<base::Result<std::vector<UiContent>>> search_accessibility(DatabaseManager& db,
                                                                                    const SearchParams& params);
// Recorded UI input events, by substring of their text, app or window title. Uses query,
// app_name, window_name and the time range.
[[nodiscard]] base::Task<base::Result<std::vector<UiEventRecord>>> search_ui_events(DatabaseManager& db,
                                                                                    const SearchParams& params);

// Pieces shared by the search and its count; not for other callers.
namespace detail {
// A value bound to a built statement: NULL, a 64-bit integer or text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
// Binds values[i] to parameter i + 1.
void bind_values(Statement& statement, const std::vector<SqlValue>& values);
SqlValue time_value(const std::optional<base::Timestamp>& t);       // RFC 3339 text or NULL
SqlValue int_value(const std::optional<std::uint64_t>& v);          // capped at INT64_MAX
SqlValue text_value(const std::optional<std::string>& v);
// "%value%" with the LIKE wildcards and backslashes of `value` escaped by a backslash (the
// statement names the backslash as its ESCAPE character), or NULL.
SqlValue like_value(const std::optional<std::string>& v);
std::string like_substring_pattern(std::string_view value);
// "[]" when absent or empty, else the ids as a JSON array.
std::string speaker_ids_json(const std::optional<std::vector<std::int64_t>>& ids);
// True when `text` holds nothing but Unicode white space.
bool is_blank(std::string_view text);
// The non-blank pieces joined by single spaces; "" when nothing but white space remains.
std::string frame_fts_expression(const std::vector<std::string>& pieces);
// "SELECT id FROM <table> WHERE app_name LIKE '%<kOwnAppWord>%'": the rows of `table` ("frames"
// or "ui_events") of the recorder's own windows. A partial index of exactly those ids (same
// condition text) answers it from a few rows.
std::string own_window_ids(std::string_view table);
// "<id_column> NOT IN (<own_window_ids(table)>)": leaves those rows out.
std::string own_windows_condition(std::string_view id_column, std::string_view table);
// The WHERE conditions of the UI-event search and count (at least "1=1") and their values.
std::pair<std::string, std::vector<SqlValue>> ui_event_conditions(const SearchParams& params);
// What a frame search selects, shared by its listing and its count so that the total is
// exactly the number of items the pages list.
struct FrameSelection {
  std::string expression;        // the full-text expression; "" when there is none
  std::string joins;             // joins after `frames` that the conditions read, one row per frame
  std::string conditions;        // "AND ..." conditions over `frames` and the joins
  std::vector<SqlValue> values;  // the conditions' values from ?1, the expression (or its stand-in)
};
// The frame search's selection (values ?1 to ?9) and the accessibility-text search's (?1 to ?3).
FrameSelection ocr_selection(const SearchParams& params);
FrameSelection accessibility_selection(const SearchParams& params);
// "frames <joins> WHERE 1=1 ", or with an expression the full-text index joined to its frames
// and "WHERE frames_fts MATCH (SELECT simple_query(?1)) ": the selection's conditions follow.
std::string frame_match_source(const FrameSelection& selection);
// What the audio search selects, shared likewise: "FROM ..." with the joins its conditions
// read, the conditions joined by " AND " (never empty) and their values in order.
//
// With a query, the candidates are the newest kAudioCandidates matching transcriptions. When
// the matches are no more than that, every match is a candidate, and the listing and its count
// take the cheaper road of `filters`: the other conditions without the candidates' sort, each
// "AND ... " with parameters numbered from ?2 (?1 is the query) and their values in
// `filter_values`. The condition that leaves out hallucinated speakers is apart
// (`hallucination_condition`), to be left out with its join when no speaker is marked so;
// `filters_read_speakers` and `filters_read_chunks` say whether the other filters read the
// speaker's or the chunk's row, and `filters_need_rows` whether they read columns of the
// transcription beyond its id, time and chunk.
inline constexpr std::int64_t kAudioCandidates = 5000;
struct AudioSelection {
  std::string from;
  std::string where;
  std::vector<SqlValue> values;
  std::string filters;
  std::vector<SqlValue> filter_values;
  bool filters_read_speakers = false;
  bool filters_read_chunks = false;
  bool filters_need_rows = false;
};
inline constexpr std::string_view kAudioChunkJoin =
    "JOIN audio_chunks ON audio_transcriptions.audio_chunk_id = audio_chunks.id ";
inline constexpr std::string_view kSpeakerJoin = "LEFT JOIN speakers ON audio_transcriptions.speaker_id = speakers.id ";
inline constexpr std::string_view kHallucinationCondition = "AND (speakers.id IS NULL OR speakers.hallucination = 0) ";
// `candidates_in_time`: the candidates are taken within the time range of `params`, from the
// narrow index, instead of the newest overall (then filtered by time like the other rows). The
// same rows exactly when every match is a candidate (no more than kAudioCandidates matches).
AudioSelection audio_selection(const SearchParams& params, bool candidates_in_time = false);
// The memory listing's filters of a memory search or count: the query when not empty, the time
// range in the memories' own text form; no source, tag or importance filter.
MemoryFilters memory_filters(const SearchParams& params);
}  // namespace detail

}  // namespace glimmerbox::db
