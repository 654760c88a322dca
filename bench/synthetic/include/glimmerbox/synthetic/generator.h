#pragma once
// Fills a database with a synthetic recording through the program's own write path: frames and
// transcriptions as write-queue operations (the ones capture and audio submit), speakers,
// meetings, memories, UI events and tags through their row functions. Benchmarks use it for a
// full-size database (generated once by the generate_db tool and reused); tests for a small one
// in-process.
//
// The contents are deterministic for a seed. Row ids are too when the runtime has one worker
// thread (generate_db uses one): requests then reach the write queue in the order they were
// made. Memories and meetings get their creation time from the clock, as their row functions
// set it; everything else carries the synthetic times.
//
// generate() may be called from any task of a runtime; the database must outlive it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/synthetic/content_source.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::synthetic {

struct GeneratorOptions {
  std::int64_t days = 30;
  std::uint64_t frames = 400'000;
  std::uint64_t transcriptions = 100'000;
  std::uint64_t speakers = 6;
  std::uint64_t ui_events = 100'000;
  std::uint64_t meetings = 60;
  std::uint64_t memories = 500;
  std::uint64_t tagged_frames = 400;        // frames that get one or two tags
  std::uint64_t tagged_audio_chunks = 100;  // audio chunks that get a tag
  ContentOptions content;
  // The end of the recorded span; it starts `days` earlier. Fixed, so that a seed gives the
  // same times on every run.
  base::Timestamp end = base::Timestamp(std::chrono::seconds(1'767'225'600));  // 2026-01-01T00:00:00Z
  // Requests kept in flight on the write queue; more fill its batches better.
  std::size_t in_flight = 256;
  // Called now and then with a line of progress ("frames 12000/400000 (850/s)").
  std::function<void(std::string_view)> progress;
};

// What was generated: row counts, the span and the query words. Plain value; also the content
// of "synthetic.json" beside a generated database.
struct GeneratedSummary {
  std::uint64_t frames = 0;
  std::uint64_t transcriptions = 0;
  std::uint64_t audio_chunks = 0;
  std::uint64_t speakers = 0;
  std::uint64_t ui_events = 0;
  std::uint64_t meetings = 0;
  std::uint64_t memories = 0;
  std::uint64_t tagged_frames = 0;
  std::uint64_t tagged_audio_chunks = 0;
  std::string start;  // RFC 3339, as stored
  std::string end;
  std::uint64_t seed = 0;
  double chinese_share = 0;
  double seconds = 0;  // wall time of the generation
  QueryWords words;

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frames", &GeneratedSummary::frames),
      base::json_field("transcriptions", &GeneratedSummary::transcriptions),
      base::json_field("audio_chunks", &GeneratedSummary::audio_chunks),
      base::json_field("speakers", &GeneratedSummary::speakers),
      base::json_field("ui_events", &GeneratedSummary::ui_events),
      base::json_field("meetings", &GeneratedSummary::meetings),
      base::json_field("memories", &GeneratedSummary::memories),
      base::json_field("tagged_frames", &GeneratedSummary::tagged_frames),
      base::json_field("tagged_audio_chunks", &GeneratedSummary::tagged_audio_chunks),
      base::json_field("start", &GeneratedSummary::start), base::json_field("end", &GeneratedSummary::end),
      base::json_field("seed", &GeneratedSummary::seed),
      base::json_field("chinese_share", &GeneratedSummary::chinese_share),
      base::json_field("seconds", &GeneratedSummary::seconds), base::json_field("words", &GeneratedSummary::words));
};

// The jieba word list of the installed dictionary (GLIMMERBOX_JIEBA_DICT_DIR at build time).
std::string default_jieba_dict_file();

// Generates the recording into `db` (normally empty). Fails with the first write error.
[[nodiscard]] base::Task<base::Result<GeneratedSummary>> generate(db::DatabaseManager& db, GeneratorOptions options);

// "synthetic.json" in `data_dir`: written after a generation, read by benchmarks that reuse it.
[[nodiscard]] base::Result<void> write_summary(const std::string& data_dir, const GeneratedSummary& summary);
[[nodiscard]] base::Result<GeneratedSummary> read_summary(const std::string& data_dir);

}  // namespace glimmerbox::synthetic

// Compiled once, in generator.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::synthetic::GeneratedSummary>;
