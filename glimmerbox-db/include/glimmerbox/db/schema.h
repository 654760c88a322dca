#pragma once
// Pieces of the final schema that code outside the migrations must repeat exactly.
//
// The write batch indexes the frames and elements of a batch with multi-row inserts of its own:
// inside the batch transaction it drops the insert triggers frames_ai and elements_ai, and after
// COMMIT it recreates them with the statements below, which are the migrations' definitions
// (a test keeps the two identical). Its own inserts must write what these triggers write; note
// that frames_fts rows are keyed by the frame id in both the rowid and the id column:
//   INSERT INTO frames_fts (rowid, id, full_text, app_name, window_name, browser_url) ...
//   INSERT INTO elements_fts (rowid, text, role, frame_id) ...
//
// Constants only: safe from any thread.

#include <string_view>

namespace glimmerbox::db {

inline constexpr std::string_view kCreateFramesInsertTrigger =
    "CREATE TRIGGER IF NOT EXISTS frames_ai AFTER INSERT ON frames\n"
    "WHEN NEW.full_text IS NOT NULL AND NEW.full_text != ''\n"
    "BEGIN\n"
    "    INSERT INTO frames_fts (rowid, id, full_text, app_name, window_name, browser_url)\n"
    "    VALUES (NEW.id, NEW.id, NEW.full_text, COALESCE(NEW.app_name, ''), COALESCE(NEW.window_name, ''),\n"
    "            COALESCE(NEW.browser_url, ''));\n"
    "END";

inline constexpr std::string_view kCreateElementsInsertTrigger =
    "CREATE TRIGGER IF NOT EXISTS elements_ai AFTER INSERT ON elements\n"
    "WHEN NEW.text IS NOT NULL AND NEW.text != ''\n"
    "BEGIN\n"
    "    INSERT INTO elements_fts (rowid, text, role, frame_id)\n"
    "    VALUES (NEW.id, NEW.text, NEW.role, NEW.frame_id);\n"
    "END";

}  // namespace glimmerbox::db
