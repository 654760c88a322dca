// The synthetic recording, written through the program's write path.
//
// Frames and transcriptions go through the write queue with many requests in flight, so the
// queue's batches fill up as they do under a busy capture (one request at a time would make
// every batch a batch of one). Each worker takes the next item number and draws its content
// under one lock, so item n always gets the n-th content of the stream whatever the scheduling.
// The other rows are few and go through their row functions one call at a time.
//
// Times: frames are spread evenly over 08:00-20:00 UTC of each day, transcriptions over
// 09:00-18:00 and UI events like frames, all rounded to the millisecond.

#include "glimmerbox/synthetic/generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/meeting_rows.h"
#include "glimmerbox/db/speakers.h"
#include "glimmerbox/db/tag_queries.h"

#ifndef GLIMMERBOX_JIEBA_DICT_DIR
#error "GLIMMERBOX_JIEBA_DICT_DIR must name the folder of the jieba dictionary"
#endif

namespace glimmerbox::synthetic {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kEmbeddingSize = 512;
constexpr std::size_t kUiEventBatch = 1000;
constexpr std::string_view kInputDevice = "Built-in Audio Analog Stereo";
constexpr std::string_view kOutputDevice = "Monitor of Built-in Audio Analog Stereo";
constexpr std::string_view kTranscriptionEngine = "WhisperLargeV3Turbo";

// Time of item `index` of `count` spread over `days` days, within [from_hour, from_hour + hours)
// of each day, rounded to the millisecond.
base::Timestamp spread_time(const GeneratorOptions& o, std::uint64_t index, std::uint64_t count, double from_hour,
                            double hours) {
  const base::Timestamp start = o.end - std::chrono::days(o.days);
  const double position =
      (static_cast<double>(index) + 0.5) * static_cast<double>(o.days) / static_cast<double>(std::max<std::uint64_t>(1, count));
  const double day = std::floor(position);
  const double millis = (day * 24.0 + from_hour + (position - day) * hours) * 3600.0 * 1000.0;
  return start + std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

// Progress lines at most every two seconds, and the first error of any worker.
struct Shared {
  db::DatabaseManager* db = nullptr;
  ContentSource* content = nullptr;
  const GeneratorOptions* options = nullptr;
  std::mutex mutex;
  std::optional<base::Error> error;
  Clock::time_point started = Clock::now();
  Clock::time_point last_report = Clock::now();

  void fail(base::Error e) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(e);
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return error.has_value();
  }
  // Caller holds `mutex`.
  void report(std::string_view what, std::uint64_t done, std::uint64_t total, bool force = false) {
    const auto now = Clock::now();
    if (!options->progress || (!force && now - last_report < 2s)) return;
    last_report = now;
    const double seconds = std::chrono::duration<double>(now - started).count();
    options->progress(fmt::format("{} {}/{} ({:.0f}/s)", what, done, total, seconds > 0 ? done / seconds : 0.0));
  }
};

struct FrameWork {
  Shared* shared = nullptr;
  std::uint64_t next = 0;
  std::uint64_t done = 0;
  std::vector<std::int64_t> ids;  // frame id per item
};

base::Task<void> frame_worker(FrameWork* work) {
  Shared& s = *work->shared;
  for (;;) {
    std::optional<db::WriteOp> op;
    std::uint64_t index = 0;
    {
      std::lock_guard lock(s.mutex);
      if (s.error || work->next >= work->ids.size()) break;
      index = work->next++;
      op.emplace(s.content->next_frame(spread_time(*s.options, index, work->ids.size(), 8, 12)));
    }
    auto task = s.db->write_queue.submit(std::move(*op));
    auto written = co_await std::move(task);
    if (!written) {
      s.fail(std::move(written.error()));
      break;
    }
    std::lock_guard lock(s.mutex);
    work->ids[index] = written->inserted_id().value_or(0);
    ++work->done;
    s.report("frames", work->done, work->ids.size());
  }
}

// Audio comes in chunks of one or two transcriptions; the second of a chunk follows 15 s on.
struct AudioWork {
  Shared* shared = nullptr;
  std::uint64_t total = 0;
  std::uint64_t next = 0;
  std::uint64_t done = 0;
  std::vector<std::int64_t> speakers;  // the first is the user at the microphone
  std::vector<std::int64_t> chunk_ids;
};

struct Utterance {
  db::WriteOp::InsertAudioTranscription row;
  std::string file_path;
};

base::Task<void> audio_worker(AudioWork* work) {
  Shared& s = *work->shared;
  for (;;) {
    std::vector<Utterance> chunk;
    {
      std::lock_guard lock(s.mutex);
      if (s.error || work->next >= work->total) break;
      const std::size_t size = (work->next + 1 < work->total && s.content->uniform(3) == 0) ? 2 : 1;
      const bool input = s.content->uniform(10) < 6;
      const base::Timestamp at = spread_time(*s.options, work->next, work->total, 9, 9);
      const std::string path = fmt::format("audio/{}_{}_{}.mp4", input ? "input" : "output",
                                           base::to_unix_millis(at), work->next);
      for (std::size_t k = 0; k < size; ++k) {
        Utterance u;
        u.file_path = path;
        const SyntheticSpeech speech = s.content->next_speech(8, 40);
        u.row.transcription = speech.text;
        u.row.offset_index = static_cast<std::int64_t>(k);
        u.row.timestamp = at + std::chrono::seconds(15 * k);
        u.row.transcription_engine = std::string(kTranscriptionEngine);
        u.row.device = std::string(input ? kInputDevice : kOutputDevice);
        u.row.is_input_device = input;
        if (!work->speakers.empty()) {
          const bool user = input && work->speakers.size() > 1 ? s.content->uniform(5) != 0 : input;
          u.row.speaker_id = user || work->speakers.size() == 1
                                 ? work->speakers[0]
                                 : work->speakers[1 + s.content->uniform(work->speakers.size() - 1)];
        }
        u.row.start_time = 15.0 * static_cast<double>(k);
        u.row.end_time = 15.0 * static_cast<double>(k + 1);
        chunk.push_back(std::move(u));
      }
      work->next += size;
    }
    // The first transcription creates the chunk row; the second joins it.
    std::int64_t chunk_id = 0;
    for (Utterance& u : chunk) {
      std::optional<db::WriteOp> op;
      if (chunk_id == 0) {
        db::WriteOp::InsertAudioChunkWithTranscription first;
        first.file_path = u.file_path;
        first.transcription = std::move(u.row.transcription);
        first.offset_index = u.row.offset_index;
        first.timestamp = u.row.timestamp;
        first.transcription_engine = std::move(u.row.transcription_engine);
        first.device = std::move(u.row.device);
        first.is_input_device = u.row.is_input_device;
        first.speaker_id = u.row.speaker_id;
        first.start_time = u.row.start_time;
        first.end_time = u.row.end_time;
        op.emplace(std::move(first));
      } else {
        u.row.audio_chunk_id = chunk_id;
        op.emplace(std::move(u.row));
      }
      auto task = s.db->write_queue.submit(std::move(*op));
      auto written = co_await std::move(task);
      if (!written) {
        s.fail(std::move(written.error()));
        co_return;
      }
      if (chunk_id == 0) chunk_id = written->inserted_id().value_or(0);
    }
    std::lock_guard lock(s.mutex);
    work->chunk_ids.push_back(chunk_id);
    work->done += chunk.size();
    s.report("transcriptions", work->done, work->total);
  }
}

// Runs `width` copies of `worker(work)` at once and waits for all of them.
template <class Work>
base::Task<void> run_workers(base::Task<void> (*worker)(Work*), Work* work, std::size_t width) {
  auto* runtime = base::Runtime::current();
  if (runtime == nullptr) {
    auto task = worker(work);
    co_await std::move(task);
    co_return;
  }
  std::vector<base::TaskHandle> handles;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, width); ++i) {
    handles.push_back(runtime->spawn(worker(work), "synthetic writer"));
  }
  for (const auto& handle : handles) {
    auto joined = handle.join();
    co_await std::move(joined);
  }
}

// One phase of queued writes: its workers, then the first error or a last progress line.
template <class Work>
base::Task<base::Result<void>> run_phase(base::Task<void> (*worker)(Work*), Work* work, std::string_view name,
                                         std::uint64_t total) {
  Shared& s = *work->shared;
  s.started = Clock::now();
  auto task = run_workers(worker, work, s.options->in_flight);
  co_await std::move(task);
  std::lock_guard lock(s.mutex);
  if (s.error) co_return base::fail(*s.error);
  s.report(name, work->done, total, true);
  co_return base::Result<void>();
}

std::vector<float> embedding_for(ContentSource& content) {
  // Unit vectors in random directions: far apart, so each speaker keeps its own identity.
  std::vector<float> out(kEmbeddingSize);
  double norm = 0;
  for (float& v : out) {
    v = static_cast<float>(static_cast<double>(content.uniform(2'000'001)) / 1'000'000.0 - 1.0);
    norm += static_cast<double>(v) * v;
  }
  for (float& v : out) v = static_cast<float>(v / std::sqrt(norm));
  return out;
}

constexpr std::string_view kSpeakerNames[] = {"Maria Schmidt", "Jonas Weber", "Aiko Tanaka",
                                              "Samuel Okafor", "Li Wei",      "Priya Nair"};

db::UiEventType ui_event_type(std::uint64_t draw) {
  if (draw < 40) return db::UiEventType::kClick;
  if (draw < 60) return db::UiEventType::kKey;
  if (draw < 75) return db::UiEventType::kText;
  if (draw < 85) return db::UiEventType::kAppSwitch;
  if (draw < 95) return db::UiEventType::kWindowFocus;
  if (draw < 98) return db::UiEventType::kClipboard;
  return db::UiEventType::kScroll;
}

}  // namespace

std::string default_jieba_dict_file() { return std::string(GLIMMERBOX_JIEBA_DICT_DIR) + "/jieba.dict.utf8"; }

base::Task<base::Result<GeneratedSummary>> generate(db::DatabaseManager& db, GeneratorOptions options) {
  if (options.days <= 0) co_return base::fail(base::ErrorCode::kInvalidInput, "days must be positive");
  if (options.content.jieba_dict_file.empty()) options.content.jieba_dict_file = default_jieba_dict_file();
  auto created = ContentSource::create(options.content);
  if (!created) co_return base::fail(created.error());
  ContentSource& content = *created;
  const auto started = Clock::now();

  GeneratedSummary summary;
  summary.seed = options.content.seed;
  summary.chinese_share = options.content.chinese_share;
  summary.start = base::format_rfc3339(options.end - std::chrono::days(options.days));
  summary.end = base::format_rfc3339(options.end);

  Shared shared;
  shared.db = &db;
  shared.content = &content;
  shared.options = &options;

  // Speakers first: transcriptions refer to them.
  std::vector<std::int64_t> speakers;
  for (std::uint64_t i = 0; i < options.speakers; ++i) {
    auto task = db::insert_speaker(db, embedding_for(content));
    auto speaker = co_await std::move(task);
    if (!speaker) co_return base::fail(speaker.error());
    speakers.push_back(speaker->id);
    // The last speaker stays unnamed, as new voices are.
    if (i + 1 < options.speakers || options.speakers == 1) {
      auto named = db::update_speaker_name(db, speaker->id, std::string(kSpeakerNames[i % std::size(kSpeakerNames)]));
      auto done = co_await std::move(named);
      if (!done) co_return base::fail(done.error());
    }
  }
  summary.speakers = speakers.size();

  FrameWork frames;
  frames.shared = &shared;
  frames.ids.assign(options.frames, 0);
  {
    auto phase = run_phase(frame_worker, &frames, "frames", options.frames);
    auto done = co_await std::move(phase);
    if (!done) co_return base::fail(done.error());
  }
  summary.frames = frames.done;

  AudioWork audio;
  audio.shared = &shared;
  audio.total = options.transcriptions;
  audio.speakers = speakers;
  {
    auto phase = run_phase(audio_worker, &audio, "transcriptions", audio.total);
    auto done = co_await std::move(phase);
    if (!done) co_return base::fail(done.error());
  }
  summary.transcriptions = audio.done;
  summary.audio_chunks = audio.chunk_ids.size();
  // Workers finish chunks in any order; the tag choice below must not depend on it.
  std::sort(audio.chunk_ids.begin(), audio.chunk_ids.end());

  const auto apps = ContentSource::app_names();
  for (std::uint64_t first = 0; first < options.ui_events; first += kUiEventBatch) {
    std::vector<db::NewUiEvent> batch;
    for (std::uint64_t i = first; i < std::min(options.ui_events, first + kUiEventBatch); ++i) {
      db::NewUiEvent e;
      e.timestamp = spread_time(options, i, options.ui_events, 8, 12);
      e.session_id = fmt::format("session-{}", i * static_cast<std::uint64_t>(options.days) / options.ui_events);
      e.relative_ms = static_cast<std::int64_t>(i % 100'000) * 250;
      e.event_type = ui_event_type(content.uniform(100));
      e.app_name = apps[content.uniform(apps.size())];
      e.window_title = *e.app_name;
      e.app_pid = static_cast<std::int32_t>(1000 + content.uniform(30000));
      switch (e.event_type) {
        case db::UiEventType::kClick:
          e.x = static_cast<std::int32_t>(content.uniform(1920));
          e.y = static_cast<std::int32_t>(content.uniform(1080));
          e.button = 0;
          e.click_count = 1;
          e.element_role = "push button";
          e.element_name = content.sentence(2);
          break;
        case db::UiEventType::kKey:
          e.key_code = static_cast<std::uint16_t>(content.uniform(120));
          e.modifiers = static_cast<std::uint8_t>(content.uniform(4));
          break;
        case db::UiEventType::kText:
        case db::UiEventType::kClipboard:
          e.text_content = content.sentence(3 + content.uniform(6));
          break;
        case db::UiEventType::kScroll:
          e.delta_y = static_cast<std::int16_t>(content.uniform(240)) - 120;
          break;
        default:
          break;
      }
      batch.push_back(std::move(e));
    }
    auto task = db::insert_ui_events_batch(db, std::move(batch));
    auto written = co_await std::move(task);
    if (!written) co_return base::fail(written.error());
    summary.ui_events += *written;
  }

  constexpr std::string_view kMeetingApps[] = {"zoom", "Google Meet", "Slack huddle"};
  for (std::uint64_t i = 0; i < options.meetings; ++i) {
    const std::string_view app = kMeetingApps[content.uniform(std::size(kMeetingApps))];
    auto opened = db::insert_meeting(db, std::string(app), "app", "Sync: " + content.sentence(3),
                                     std::string(kSpeakerNames[0]) + ", " + std::string(kSpeakerNames[1]));
    auto id = co_await std::move(opened);
    if (!id) co_return base::fail(id.error());
    const base::Timestamp start = spread_time(options, i, options.meetings, 9, 8);
    db::MeetingUpdate times;
    times.meeting_start = db::meeting_time_text(start);
    times.meeting_end = db::meeting_time_text(start + std::chrono::minutes(25 + content.uniform(40)));
    auto updated = db::update_meeting(db, *id, std::move(times));
    auto done = co_await std::move(updated);
    if (!done) co_return base::fail(done.error());
    ++summary.meetings;
  }

  constexpr std::string_view kMemorySources[] = {"user", "chat", "pipe"};
  constexpr std::string_view kMemoryTags[] = {R"(["work"])", R"(["work","decision"])", R"(["preference"])",
                                              R"(["project","platform"])", "[]"};
  for (std::uint64_t i = 0; i < options.memories; ++i) {
    std::optional<std::int64_t> frame_id;
    if (!frames.ids.empty()) frame_id = frames.ids[content.uniform(frames.ids.size())];
    auto inserted = db::insert_memory(db, content.sentence(12 + content.uniform(14)),
                                      std::string(kMemorySources[content.uniform(std::size(kMemorySources))]),
                                      std::nullopt, std::string(kMemoryTags[content.uniform(std::size(kMemoryTags))]),
                                      static_cast<double>(content.uniform(101)) / 100.0, frame_id);
    auto id = co_await std::move(inserted);
    if (!id) co_return base::fail(id.error());
    ++summary.memories;
  }

  // Evenly spaced, so every tagged item is a different one.
  const std::uint64_t tagged_frames = std::min<std::uint64_t>(options.tagged_frames, frames.ids.size());
  for (std::uint64_t i = 0; i < tagged_frames; ++i) {
    const std::int64_t id = frames.ids[i * frames.ids.size() / tagged_frames];
    std::vector<std::string> tags = {"work"};
    if (content.uniform(3) == 0) tags.emplace_back("important");
    auto task = db::add_tags(db, id, db::TagContentType::kVision, std::move(tags));
    auto done = co_await std::move(task);
    if (!done) co_return base::fail(done.error());
    ++summary.tagged_frames;
  }
  const std::uint64_t tagged_chunks = std::min<std::uint64_t>(options.tagged_audio_chunks, audio.chunk_ids.size());
  for (std::uint64_t i = 0; i < tagged_chunks; ++i) {
    const std::int64_t id = audio.chunk_ids[i * audio.chunk_ids.size() / tagged_chunks];
    auto task = db::add_tags(db, id, db::TagContentType::kAudio, {"meeting"});
    auto done = co_await std::move(task);
    if (!done) co_return base::fail(done.error());
    ++summary.tagged_audio_chunks;
  }

  summary.words = content.query_words();
  summary.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  co_return summary;
}

base::Result<void> write_summary(const std::string& data_dir, const GeneratedSummary& summary) {
  const std::string path = data_dir + "/synthetic.json";
  std::ofstream out(path, std::ios::trunc);
  out << base::dump_json(base::write_json(summary), 2) << '\n';
  out.close();
  if (!out) return base::fail(base::ErrorCode::kIo, "cannot write " + path);
  return {};
}

base::Result<GeneratedSummary> read_summary(const std::string& data_dir) {
  const std::string path = data_dir + "/synthetic.json";
  std::ifstream in(path);
  if (!in) return base::fail(base::ErrorCode::kNotFound, "cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return base::parse_json_as<GeneratedSummary>(text.str());
}

}  // namespace glimmerbox::synthetic

template struct glimmerbox::base::JsonRecordCodec<glimmerbox::synthetic::GeneratedSummary>;
