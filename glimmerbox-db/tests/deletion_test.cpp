#include "glimmerbox/db/deletion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/timestamps.h"
#include "published_deletes.h"

namespace glimmerbox::db {
namespace {

using Strings = std::vector<std::string>;

using glimmerbox::test::at;

class DeletionTest : public test::MigratedDatabaseTest {
 protected:
  template <class T>
  T run(base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // `chunk` 0 makes a snapshot-only frame (NULL video_chunk_id).
  void frame(int id, int chunk, const std::string& ts, const std::string& extra_cols = "",
             const std::string& extra_vals = "") {
    exec("INSERT INTO frames (id, video_chunk_id, timestamp, full_text" + extra_cols + ") VALUES (" +
         std::to_string(id) + ", " + (chunk == 0 ? "NULL" : std::to_string(chunk)) + ", '" + ts + "', 'frame" +
         std::to_string(id) + "'" + extra_vals + ")");
    exec("INSERT INTO ocr_text (frame_id, text) VALUES (" + std::to_string(id) + ", 'ocr')");
    exec("INSERT INTO elements (id, frame_id, source, role, text) VALUES (" + std::to_string(id * 10) + ", " +
         std::to_string(id) + ", 'ocr', 'line', 'elem')");
    exec("INSERT INTO elements (frame_id, source, role, text, parent_id) VALUES (" + std::to_string(id) +
         ", 'ocr', 'word', 'child', " + std::to_string(id * 10) + ")");
  }
  void transcript(int chunk, const std::string& ts, const std::string& text) {
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) VALUES (" +
         std::to_string(chunk) + ", 0, '" + ts + "', '" + text + "')");
  }
  std::string ids(const std::string& table) { return scalar("SELECT group_concat(id) FROM (SELECT id FROM " + table + " ORDER BY id)"); }
};

// One database with every kind of row around the range [10:00, 11:00]; each chunk shows one
// rule of what is deleted and what is listed for file removal.
TEST_F(DeletionTest, TimeRangeDeletesRangeAndOnlyChunksItEmptied) {
  const std::string in = "2025-01-01T10:30:00+00:00";
  const std::string out = "2025-01-01T12:00:00+00:00";
  exec("INSERT INTO video_chunks (id, file_path, cloud_blob_id) VALUES "
       "(1, '/v/archived.mp4', 'blob1'), (2, '/v/local.mp4', NULL), (3, 'cloud://straddles', NULL), "
       "(4, '/v/recording.mp4', NULL), (5, 'cloud://inside', NULL), (6, '/v/shared.mp4', NULL), "
       "(7, '/v/shared.mp4', NULL)");
  frame(1, 1, in);
  frame(2, 1, "2025-01-01T10:45:00+00:00");
  frame(3, 2, in);
  frame(4, 3, in);
  frame(5, 3, out);  // keeps chunk 3
  frame(6, 5, in);
  frame(12, 6, in);   // empties chunk 6, whose file chunk 7 still uses
  frame(13, 7, out);
  // Snapshot-only frames: a NULL chunk id outside the range must not hide chunks 1, 2 and 5.
  frame(7, 0, in, ", snapshot_path, cloud_blob_id", ", '/s/in-archived.jpg', 'b7'");
  frame(8, 0, in, ", snapshot_path", ", '/s/in-local.jpg'");
  frame(9, 0, out, ", snapshot_path, cloud_blob_id", ", '/s/out-archived.jpg', 'b9'");
  frame(10, 0, in, ", snapshot_path", ", '/s/shared.jpg'");
  frame(11, 0, out, ", snapshot_path", ", '/s/shared.jpg'");
  exec("INSERT INTO memories (id, content, frame_id) VALUES (1, 'keep me', 1)");

  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, '/a/inside.mp4'), (2, 'cloud://a-inside'), "
       "(3, '/a/straddles.mp4'), (4, '/a/untranscribed.mp4'), (5, '/a/dup.mp4'), (6, '/a/dup.mp4'), "
       "(7, '/a/twice.mp4'), (8, '/a/twice.mp4')");
  transcript(1, in, "one");
  transcript(1, "2025-01-01T10:00:00+00:00", "one more");  // on the start bound: inside
  transcript(2, in, "two");
  transcript(3, in, "three in");
  transcript(3, out, "three out");
  transcript(5, in, "five");
  transcript(6, out, "six");
  transcript(7, in, "seven");
  transcript(8, in, "eight");
  exec("INSERT INTO ui_events (id, timestamp, event_type, text_content) VALUES (1, '" + in +
       "', 'key', 'typed'), (2, '" + out + "', 'key', 'later')");

  test_support::PublishedDeletes published(*db_);
  auto r = run(delete_time_range(*db_, at("2025-01-01T10:00:00Z"), at("2025-01-01T11:00:00Z")));
  ASSERT_TRUE(r.has_value()) << r.error().message;

  EXPECT_EQ(r->frames_deleted, 9u);
  EXPECT_EQ(r->ocr_deleted, 9u);
  EXPECT_EQ(r->video_chunks_deleted, 4u);
  EXPECT_EQ(r->audio_transcriptions_deleted, 7u);
  EXPECT_EQ(r->audio_chunks_deleted, 5u);
  EXPECT_EQ(r->accessibility_deleted, 0u);
  EXPECT_EQ(r->ui_events_deleted, 1u);
  // Every local file the deleted rows leave unused, archived or not; never a cloud path, never
  // a file a remaining row still names, each file once.
  EXPECT_EQ(r->video_files, (Strings{"/v/archived.mp4", "/v/local.mp4"}));
  EXPECT_EQ(r->snapshot_files, (Strings{"/s/in-archived.jpg", "/s/in-local.jpg"}));
  EXPECT_EQ(r->audio_files, (Strings{"/a/inside.mp4", "/a/twice.mp4"}));
  // What the caches of the engine may hold of the deleted rows, published once, when the delete
  // committed: every frame (with its time) and transcript the statements removed, the files of
  // the chunks emptied, and every table rows went from.
  std::vector<DeletedRecords> feed = published.take();
  ASSERT_EQ(feed.size(), 1u);
  const DeletedRecords& removed = feed.front();
  std::vector<std::int64_t> frame_ids;
  for (const DeletedFrame& f : removed.frames) {
    frame_ids.push_back(f.id);
    EXPECT_EQ(f.timestamp.substr(0, 11), "2025-01-01T") << f.id;
  }
  std::sort(frame_ids.begin(), frame_ids.end());
  EXPECT_EQ(frame_ids, (std::vector<std::int64_t>{1, 2, 3, 4, 6, 7, 8, 10, 12}));
  EXPECT_EQ(removed.transcriptions.size(), r->audio_transcriptions_deleted);
  EXPECT_EQ(removed.video_files.size(), r->video_chunks_deleted);
  // The listings of rows written out of time order lose the deleted rows' entries with them.
  EXPECT_EQ(removed.tables, (Strings{"audio_chunks", "audio_transcriptions", "audio_transcriptions_out_of_time_order",
                                     "elements", "frames", "frames_out_of_time_order", "ocr_text", "ui_events",
                                     "video_chunks"}));

  EXPECT_EQ(ids("frames"), "5,9,11,13");
  EXPECT_EQ(ids("video_chunks"), "3,4,7");  // straddling, still being recorded, frame outside
  EXPECT_EQ(scalar("SELECT group_concat(frame_id) FROM (SELECT frame_id FROM ocr_text ORDER BY frame_id)"),
            "5,9,11,13");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM elements WHERE frame_id NOT IN (5, 9, 11, 13)"), "0");
  EXPECT_EQ(ids("audio_chunks"), "3,4,6");  // straddling, awaiting transcription, transcript outside
  EXPECT_EQ(scalar("SELECT group_concat(transcription) FROM (SELECT transcription FROM audio_transcriptions "
                   "ORDER BY id)"),
            "three out,six");
  EXPECT_EQ(ids("ui_events"), "2");
  EXPECT_EQ(scalar("SELECT content || ':' || IFNULL(frame_id, 'NULL') FROM memories"), "keep me:NULL");
  // Full-text rows go with their rows.
  EXPECT_EQ(scalar("SELECT group_concat(rowid) FROM (SELECT rowid FROM frames_fts ORDER BY rowid)"), "5,9,11,13");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions_fts"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ui_events_fts WHERE ui_events_fts MATCH 'typed'"), "0");
}

// Deleted speech must stay deleted: audio of the range still awaiting its transcript stays but
// is settled (else reconciliation would transcribe it again), and imported rows leave their
// sync ids, so that the next download of the same cloud window skips them.
TEST_F(DeletionTest, TimeRangeSettlesUntranscribedAudioAndRemembersImportedRows) {
  const std::string in = "2025-01-01T10:30:00+00:00";
  const std::string out = "2025-01-01T12:00:00+00:00";
  exec("INSERT INTO audio_chunks (id, file_path, timestamp, sync_id, machine_id) VALUES "
       "(1, '/a/pending.mp4', '" + in + "', NULL, NULL), (2, '/a/later.mp4', '" + out + "', NULL, NULL), "
       "(3, 'cloud://t3', '" + in + "', 't3', 'm2')");
  exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, sync_id) VALUES "
       "(3, 0, '" + in + "', 'imported words', 't3')");
  frame(1, 0, in, ", sync_id, machine_id", ", 'f1', 'm2'");
  exec("UPDATE ocr_text SET sync_id = 'o1' WHERE frame_id = 1");
  frame(2, 0, in);
  frame(3, 0, out, ", sync_id, machine_id", ", 'f3', 'm2'");
  exec("INSERT INTO ui_events (timestamp, event_type, sync_id, machine_id) VALUES ('" + in + "', 'key', 'u1', 'm2')");

  auto r = run(delete_time_range(*db_, at("2025-01-01T10:00:00Z"), at("2025-01-01T11:00:00Z")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(ids("audio_chunks"), "1,2");
  EXPECT_EQ(r->audio_chunks_deleted, 1u);
  EXPECT_TRUE(r->audio_files.empty());
  EXPECT_EQ(scalar("SELECT group_concat(audio_chunk_id || ':' || reason) FROM audio_chunks_settled"), "1:deleted");
  EXPECT_EQ(ids("frames"), "3");
  EXPECT_EQ(scalar("SELECT group_concat(sync_id) FROM (SELECT sync_id FROM sync_deleted_records ORDER BY sync_id)"),
            "f1,o1,t3,u1");
}

// The archive's clean-up removes only what it has in the cloud: rows recorded here, from before
// the cutoff (a row at the cutoff was not in any uploaded window), and of frames only those whose
// media was uploaded or that have none. Imported rows, media whose upload failed and audio never
// transcribed stay.
TEST_F(DeletionTest, ArchivedCleanupTakesOnlyUploadedLocalRows) {
  const std::string old = "2025-01-01T10:00:00+00:00";
  const std::string cutoff = "2025-01-02T00:00:00+00:00";
  exec("INSERT INTO video_chunks (id, file_path, cloud_blob_id, sync_id, machine_id) VALUES "
       "(1, 'cloud://b1', 'b1', NULL, NULL), (2, '/v/not-uploaded.mp4', NULL, NULL, NULL), "
       "(3, 'cloud://s3', NULL, 's3', 'm2')");
  frame(1, 1, old);                                                                  // uploaded chunk
  frame(2, 2, old);                                                                  // upload failed
  frame(3, 3, old, ", sync_id, machine_id", ", 's3', 'm2'");                         // imported
  frame(4, 0, old, ", snapshot_path, cloud_blob_id", ", 'cloud://b4', 'b4'");        // uploaded snapshot
  frame(5, 0, old, ", snapshot_path", ", '/s/5.jpg'");                               // snapshot not uploaded
  frame(6, 0, old, ", text_source", ", 'accessibility'");                           // no media at all
  frame(7, 0, cutoff, ", snapshot_path, cloud_blob_id", ", 'cloud://b7', 'b7'");     // at the cutoff
  exec("INSERT INTO audio_chunks (id, file_path, timestamp, sync_id, machine_id) VALUES "
       "(1, '/a/old.mp4', '" + old + "', NULL, NULL), (2, '/a/untranscribed.mp4', '" + old + "', NULL, NULL), "
       "(3, 'cloud://t3', '" + old + "', 't3', 'm2')");
  transcript(1, old, "local words");
  exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, sync_id) VALUES "
       "(3, 0, '" + old + "', 'imported words', 't3')");
  exec("INSERT INTO ui_events (id, timestamp, event_type, sync_id) VALUES (1, '" + old + "', 'key', NULL), (2, '" +
       old + "', 'key', 'u2'), (3, '" + cutoff + "', 'key', NULL)");

  auto r = run(delete_archived_before(*db_, at("2025-01-02T00:00:00Z")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(ids("frames"), "2,3,5,7");
  EXPECT_EQ(ids("video_chunks"), "2,3");
  EXPECT_EQ(ids("audio_chunks"), "2,3");
  EXPECT_EQ(scalar("SELECT group_concat(transcription) FROM audio_transcriptions"), "imported words");
  EXPECT_EQ(ids("ui_events"), "2,3");
  EXPECT_EQ(r->frames_deleted, 3u);
  EXPECT_EQ(r->video_chunks_deleted, 1u);
  EXPECT_EQ(r->audio_files, (Strings{"/a/old.mp4"}));
  EXPECT_TRUE(r->video_files.empty());
  EXPECT_TRUE(r->snapshot_files.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_deleted_records"), "0");
}

TEST_F(DeletionTest, TimeRangeBoundsAreInclusiveAndCompareStoredText) {
  struct Case {
    const char* start;
    const char* end;
    const char* left;  // frame ids left afterwards
  };
  const Case cases[] = {
      {"2025-01-01T10:00:00Z", "2025-01-01T10:00:00Z", "2,3"},      // start == end: that instant only
      {"2025-01-01T10:00:00.5Z", "2025-01-01T10:00:01Z", "1"},      // fractional start bound
      {"2025-01-01T10:00:01Z", "2025-01-01T10:00:00Z", "1,2,3"},    // start after end: nothing
      {"2025-01-01T09:00:00Z", "2025-01-01T11:00:00Z", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " .. " + c.end);
    exec("DELETE FROM ocr_text; DELETE FROM elements; DELETE FROM frames");
    frame(1, 0, "2025-01-01T10:00:00+00:00");
    frame(2, 0, "2025-01-01T10:00:00.500+00:00");
    frame(3, 0, "2025-01-01T10:00:01+00:00");
    auto r = run(delete_time_range(*db_, at(c.start), at(c.end)));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(ids("frames"), c.left);
  }
}

TEST_F(DeletionTest, TimeRangeFailureLeavesEverything) {
  exec("INSERT INTO video_chunks (id, file_path) VALUES (1, '/v/1.mp4')");
  frame(1, 1, "2025-01-01T10:30:00+00:00");
  exec("INSERT INTO ui_events (timestamp, event_type) VALUES ('2025-01-01T10:30:00+00:00', 'click')");
  // The last statement of the delete fails, after frames and chunks have gone.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON ui_events BEGIN SELECT RAISE(ABORT, 'ui events are kept'); END");
  auto r = run(delete_time_range(*db_, at("2025-01-01T10:00:00Z"), at("2025-01-01T11:00:00Z")));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("ui events are kept"), std::string::npos) << r.error().message;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames") + scalar("SELECT COUNT(*) FROM ocr_text") +
                scalar("SELECT COUNT(*) FROM video_chunks") + scalar("SELECT COUNT(*) FROM ui_events"),
            "1111");
  // The write permit was given back: the next write goes through.
  exec("DROP TRIGGER refuse");
  auto again = run(delete_time_range(*db_, at("2025-01-01T10:00:00Z"), at("2025-01-01T11:00:00Z")));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->frames_deleted, 1u);
}

TEST_F(DeletionTest, DeleteAudioChunks) {
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, '/a/1'), (2, '/a/2'), (3, '/a/3')");
  transcript(1, "2025-01-01T10:00:00+00:00", "a");
  transcript(1, "2025-01-01T10:00:05+00:00", "b");
  transcript(2, "2025-01-01T10:00:00+00:00", "c");
  transcript(3, "2025-01-01T10:00:00+00:00", "d");

  ASSERT_TRUE(run(delete_audio_chunk(*db_, {})).has_value());
  EXPECT_EQ(ids("audio_chunks"), "1,2,3");

  // Repeated and unknown ids delete nothing more and are not an error.
  test_support::PublishedDeletes published(*db_);
  auto r = run(delete_audio_chunk(*db_, {1, 1, 999}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(ids("audio_chunks"), "2,3");
  EXPECT_EQ(scalar("SELECT group_concat(transcription) FROM audio_transcriptions"), "c,d");
  // Its transcripts reach the caches as they hold them, by chunk (and start).
  std::vector<DeletedRecords> feed = published.take();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].transcriptions.size(), 2u);
  for (const DeletedTranscription& t : feed[0].transcriptions) EXPECT_EQ(t.audio_chunk_id, 1);

  // All or nothing: chunk 2 goes first, then chunk 3 fails, and chunk 2 comes back.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON audio_chunks WHEN OLD.id = 3 BEGIN SELECT RAISE(ABORT, 'chunk 3 "
       "stays'); END");
  auto failed = run(delete_audio_chunk(*db_, {2, 3}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("chunk 3 stays"), std::string::npos) << failed.error().message;
  EXPECT_EQ(ids("audio_chunks"), "2,3");
  EXPECT_EQ(scalar("SELECT group_concat(transcription) FROM audio_transcriptions"), "c,d");
  // The trigger (an autocommit statement of the test) deleted nothing; the rolled back delete
  // publishes nothing either.
  EXPECT_TRUE(published.take().empty());
}

TEST_F(DeletionTest, ReplaceAudioTranscription) {
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, '/a/1'), (2, '/a/2')");
  exec("INSERT INTO speakers (id) VALUES (7)");
  transcript(1, "2025-01-01T10:00:00+00:00", "hello");
  transcript(1, "2025-01-01T10:00:05+00:00", "old second part");
  transcript(2, "2025-01-01T10:00:00+00:00", "other chunk");

  const std::string row =
      "SELECT transcription || '|' || text_length || '|' || offset_index || '|' || timestamp || '|' || "
      "transcription_engine || '|' || device || '|' || is_input_device || '|' || quote(start_time) || '|' || "
      "quote(end_time) || '|' || IFNULL(speaker_id, 'NULL') FROM audio_transcriptions WHERE audio_chunk_id = ";

  test_support::PublishedDeletes published(*db_);
  // Blank text (Unicode white space too) changes nothing.
  ASSERT_TRUE(run(replace_audio_transcription(*db_, 1, " \t\u3000\n", "Deepgram", "mic", true,
                                              at("2025-01-01T11:00:00Z"), 4.5, 7))
                  .has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions WHERE audio_chunk_id = 1"), "2");
  EXPECT_TRUE(published.take().empty());

  // "hello" is already stored on the chunk: the old rows go first, so the unique index holds.
  auto r = run(replace_audio_transcription(*db_, 1, "\u00a0 hello \n", "Deepgram", "mic", true,
                                           at("2025-01-01T11:00:00.25Z"), 4.5, 7));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions WHERE audio_chunk_id = 1"), "1");
  EXPECT_EQ(scalar(row + "1"), "hello|5|0|2025-01-01T11:00:00.250+00:00|Deepgram|mic|1|0.0|4.5|7");
  // The replaced rows reach the caches as a delete, and the new one with them, as the
  // timeline reads it, to be shown in their place.
  std::vector<DeletedRecords> feed = published.take();
  ASSERT_EQ(feed.size(), 1u);
  ASSERT_EQ(feed[0].transcriptions.size(), 2u);
  for (const DeletedTranscription& t : feed[0].transcriptions) EXPECT_EQ(t.audio_chunk_id, 1);
  ASSERT_EQ(feed[0].replacements.size(), 1u);
  const ReplacementTranscription& written = feed[0].replacements[0];
  EXPECT_EQ(written.timestamp, at("2025-01-01T11:00:00.25Z"));
  EXPECT_EQ(written.audio.transcription, "hello");
  EXPECT_EQ(written.audio.device_name, "mic");
  EXPECT_TRUE(written.audio.is_input);
  EXPECT_EQ(written.audio.audio_file_path, "/a/1");
  EXPECT_EQ(written.audio.audio_chunk_id, 1);
  EXPECT_EQ(written.audio.speaker_id, 7);
  EXPECT_EQ(written.audio.start_time, 0.0);
  EXPECT_EQ(written.audio.end_time, 4.5);

  // A chunk that had no transcript gets one: nothing was deleted, nothing is published.
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (3, '/a/3')");
  ASSERT_TRUE(run(replace_audio_transcription(*db_, 3, "first words", "Whisper", "mic", true,
                                              at("2025-01-01T11:00:00Z"), 2.0, std::nullopt))
                  .has_value());
  EXPECT_TRUE(published.take().empty());

  r = run(replace_audio_transcription(*db_, 1, "bye", "Whisper", "speakers", false, at("2025-01-01T11:00:00Z"),
                                      std::nullopt, std::nullopt));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(scalar(row + "1"), "bye|3|0|2025-01-01T11:00:00+00:00|Whisper|speakers|0|0.0|0.0|NULL");
  EXPECT_EQ(scalar("SELECT group_concat(transcription) FROM audio_transcriptions WHERE audio_chunk_id = 2"),
            "other chunk");
  EXPECT_EQ(scalar("SELECT group_concat(transcription) FROM audio_transcriptions_fts WHERE audio_chunk_id = 1"),
            "bye");
}

TEST_F(DeletionTest, DeleteMeetingCountsRows) {
  exec("INSERT INTO meetings (id, meeting_start, meeting_app) VALUES (1, '2025-01-01T10:00:00.000Z', 'zoom'), "
       "(2, '2025-01-01T11:00:00.000Z', 'meet')");
  auto r = run(delete_meeting(*db_, 1));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 1u);
  r = run(delete_meeting(*db_, 1));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(ids("meetings"), "2");
}

class DataAdminTest : public DeletionTest {};

TEST_F(DataAdminTest, DeleteByMachineRemovesOnlyThatMachine) {
  exec("INSERT INTO video_chunks (id, file_path, machine_id) VALUES (1, '/v/m', 'm1'), (2, '/v/other', 'm2'), "
       "(3, '/v/local', NULL)");
  frame(1, 1, "2025-01-01T10:00:00+00:00", ", machine_id", ", 'm1'");
  frame(2, 0, "2025-01-01T10:00:00+00:00", ", machine_id, snapshot_path", ", 'm1', '/s/m1.jpg'");
  frame(3, 2, "2025-01-01T10:00:00+00:00", ", machine_id", ", 'm2'");
  frame(4, 3, "2025-01-01T10:00:00+00:00");
  frame(5, 0, "2025-01-01T10:00:00+00:00");  // a local snapshot: NULL chunk id
  exec("INSERT INTO audio_chunks (id, file_path, machine_id) VALUES (1, '/a/m', 'm1'), (2, '/a/m-silent', 'm1'), "
       "(3, '/a/other', 'm2')");
  transcript(1, "2025-01-01T10:00:00+00:00", "m1 a");
  transcript(1, "2025-01-01T10:00:05+00:00", "m1 b");
  transcript(3, "2025-01-01T10:00:00+00:00", "m2");
  exec("INSERT INTO ui_events (timestamp, event_type, machine_id) VALUES "
       "('2025-01-01T10:00:00+00:00', 'click', 'm1'), ('2025-01-01T10:00:00+00:00', 'click', 'm2')");

  // Machine ids are bound values, never SQL text.
  for (const char* unknown : {"nobody", "m1' OR '1'='1", "%"}) {
    SCOPED_TRACE(unknown);
    auto r = run(delete_by_machine_id(*db_, unknown));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, DeleteByMachineResult{});
  }
  EXPECT_EQ(ids("frames"), "1,2,3,4,5");

  exec("UPDATE frames SET sync_id = 'f' || id WHERE machine_id IS NOT NULL");
  exec("UPDATE audio_transcriptions SET sync_id = 't' || id");
  exec("UPDATE ui_events SET sync_id = 'u' || machine_id");
  test_support::PublishedDeletes published(*db_);
  auto r = run(delete_by_machine_id(*db_, "m1"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The device's records are still in the cloud: the next download must not import them again.
  EXPECT_EQ(scalar("SELECT group_concat(sync_id) FROM (SELECT sync_id FROM sync_deleted_records ORDER BY sync_id)"),
            "f1,f2,t1,t2,um1");
  std::vector<DeletedRecords> feed = published.take();
  ASSERT_EQ(feed.size(), 1u);
  const DeletedRecords removed = feed.front();
  EXPECT_EQ(*r, (DeleteByMachineResult{.frames_deleted = 2,
                                       .ocr_deleted = 2,
                                       .audio_transcriptions_deleted = 2,
                                       .audio_chunks_deleted = 2,
                                       .video_chunks_deleted = 1,
                                       .ui_events_deleted = 1}));
  ASSERT_EQ(removed.frames.size(), 2u);
  EXPECT_EQ(removed.frames[0].id + removed.frames[1].id, 3);
  ASSERT_EQ(removed.transcriptions.size(), 2u);
  EXPECT_EQ(removed.transcriptions[0].audio_chunk_id, 1);
  EXPECT_EQ(ids("frames"), "3,4,5");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM elements WHERE frame_id IN (1, 2)"), "0");
  EXPECT_EQ(ids("video_chunks"), "2,3");
  EXPECT_EQ(ids("audio_chunks"), "3");
  EXPECT_EQ(scalar("SELECT group_concat(transcription) FROM audio_transcriptions"), "m2");
  EXPECT_EQ(scalar("SELECT group_concat(machine_id) FROM ui_events"), "m2");
}

TEST_F(DataAdminTest, DeviceStoragePerMachine) {
  frame(1, 0, "2025-01-01T10:00:00+00:00");
  exec("INSERT INTO audio_chunks (file_path) VALUES ('/a/local')");
  auto r = run(get_device_storage(*db_));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->empty());  // local rows have no machine id

  frame(2, 0, "2025-01-01T10:00:00+00:00", ", machine_id", ", 'b'");
  frame(3, 0, "2025-01-01T10:00:00+00:00", ", machine_id", ", 'b'");
  exec("INSERT INTO audio_chunks (file_path, machine_id) VALUES ('/a/1', 'b'), ('/a/2', 'a'), ('/a/3', 'a')");
  r = run(get_device_storage(*db_));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<DeviceStorageEntry>{{"a", 0, 2}, {"b", 2, 1}}));
}

TEST_F(DataAdminTest, UnarchivedVideoChunksUntilMarked) {
  exec("INSERT INTO video_chunks (id, file_path, cloud_blob_id) VALUES (1, '/v/1', NULL), (2, '/v/2', NULL), "
       "(3, '/v/growing', NULL), (4, '/v/done', 'blob'), (5, '/v/empty', NULL), (6, 'cloud://imported', NULL)");
  frame(1, 1, "2025-01-01T09:30:00+00:00");
  frame(2, 1, "2025-01-01T09:40:00+00:00");
  frame(3, 2, "2025-01-01T09:10:00+00:00");
  frame(4, 3, "2025-01-01T09:00:00+00:00");
  frame(5, 3, "2025-01-01T10:00:00+00:00");  // on the cutoff: the chunk is not finished before it
  frame(6, 4, "2025-01-01T09:00:00+00:00");
  frame(7, 6, "2025-01-01T08:00:00+00:00");  // another device's: its media is not here
  const std::string cutoff = "2025-01-01T10:00:00+00:00";

  auto r = run(get_unarchived_video_chunks(*db_, cutoff, 100));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<UnarchivedVideoChunk>{{2, "/v/2", "2025-01-01T09:10:00+00:00"},
                                                   {1, "/v/1", "2025-01-01T09:30:00+00:00"}}));
  r = run(get_unarchived_video_chunks(*db_, cutoff, 1));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, 2);

  // A mark repoints the row, once, and only while it names the file that was uploaded.
  EXPECT_EQ(run(mark_video_chunk_archived(*db_, 2, "/v/other", "blob-x")).value_or(true), false);
  EXPECT_EQ(run(mark_video_chunk_archived(*db_, 2, "/v/2", "blob-2")).value_or(false), true);
  EXPECT_EQ(run(mark_video_chunk_archived(*db_, 2, "/v/2", "blob-again")).value_or(true), false);
  EXPECT_EQ(run(mark_video_chunk_archived(*db_, 999, "/v/9", "nothing")).value_or(true), false);
  EXPECT_EQ(scalar("SELECT cloud_blob_id || ' ' || file_path FROM video_chunks WHERE id = 2"), "blob-2 cloud://blob-2");
  r = run(get_unarchived_video_chunks(*db_, cutoff, 100));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, 1);
}

TEST_F(DataAdminTest, UnarchivedSnapshotsUntilMarked) {
  frame(1, 0, "2025-01-01T09:30:00+00:00", ", snapshot_path", ", '/s/1.jpg'");
  frame(2, 0, "2025-01-01T09:00:00+00:00", ", snapshot_path", ", '/s/2.jpg'");
  frame(3, 0, "2025-01-01T09:00:00+00:00", ", snapshot_path, cloud_blob_id", ", '/s/3.jpg', 'blob'");
  frame(4, 0, "2025-01-01T10:00:00+00:00", ", snapshot_path", ", '/s/4.jpg'");  // not before the cutoff
  frame(5, 0, "2025-01-01T09:00:00+00:00");                                      // no snapshot
  frame(6, 0, "2025-01-01T09:00:00+00:00", ", snapshot_path", ", 'cloud://x'");   // not a local file
  const std::string cutoff = "2025-01-01T10:00:00+00:00";

  auto r = run(get_unarchived_snapshots(*db_, cutoff, 500));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<UnarchivedSnapshot>{{2, "/s/2.jpg", "2025-01-01T09:00:00+00:00"},
                                                 {1, "/s/1.jpg", "2025-01-01T09:30:00+00:00"}}));

  EXPECT_EQ(run(mark_frame_archived(*db_, 2, "/s/2.jpg", "blob-2")).value_or(false), true);
  EXPECT_EQ(scalar("SELECT snapshot_path FROM frames WHERE id = 2"), "cloud://blob-2");
  r = run(get_unarchived_snapshots(*db_, cutoff, 500));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<UnarchivedSnapshot>{{1, "/s/1.jpg", "2025-01-01T09:30:00+00:00"}}));
}

}  // namespace
}  // namespace glimmerbox::db
