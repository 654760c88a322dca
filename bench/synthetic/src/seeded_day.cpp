// The seeded day: frames, transcripts and real media for a day that ends now.
//
// Text on the snapshots is drawn where the frame's OCR words say it is: line l at top
// 80 + 24 l px, each word 12 px per character wide and 8 px apart from the next, starting at
// 40 px (the layout ContentSource gives its OCR boxes, on a 1920 x 1080 screen). A 20-point
// monospace font advances 12 px per character, so the rendered words fill their boxes, and a
// word picked in the text layer lies over the same word in the picture.

#include "glimmerbox/synthetic/seeded_day.h"

#include <fmt/format.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/compaction_queries.h"
#include "glimmerbox/db/database_manager.h"

namespace glimmerbox::synthetic {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr std::size_t kSnapshotsPerProcess = 25;
constexpr int kVideoFps = 1;
// A long video chunk is one encoded stretch of this many frames (x265's key-frame interval, so
// each copy starts with the key frame the encoder would have put there anyway) copied back to
// back, and a shorter stretch for what is left: encoding every frame of a day of 10,000 frames
// took almost five minutes of CPU, most of what a long day cost, where a copy takes a second.
// The picture repeats every stretch; every frame keeps its own position and time.
constexpr std::uint64_t kVideoStretchFrames = 250;

// ImageMagick arguments that draw one frame's text and write it as `path`. A line of plain ASCII
// words is drawn by one annotation, its spaces 8 px wide, which puts every word where its own
// annotation would and costs a third less (the render is most of the seeded day's time); a
// line with other characters keeps one annotation per word.
void append_render(std::vector<std::string>& args, const std::string& text, const fs::path& path) {
  args.insert(args.end(), {"(", "-size", "1920x1080", "xc:white", "-font", std::string(kFont), "-pointsize", "20",
                           "-fill", "#1f2937", "-interword-spacing", "8"});
  std::istringstream lines(text);
  std::string line;
  for (int l = 0; std::getline(lines, line); ++l) {
    const int baseline = 80 + 24 * l + 16;
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(std::move(word));
    const bool plain = std::ranges::all_of(words, [](const std::string& word) {
      return std::ranges::all_of(word, [](char c) { return c > ' ' && c < 0x7f; });
    });
    if (plain && !words.empty()) {
      std::string joined = words.front();
      for (std::size_t i = 1; i < words.size(); ++i) joined += " " + words[i];
      args.insert(args.end(), {"-annotate", fmt::format("+40+{}", baseline), joined});
      continue;
    }
    int left = 40;
    for (const std::string& word : words) {
      args.push_back("-annotate");
      args.push_back(fmt::format("+{}+{}", left, baseline));
      args.push_back(word);
      left += 12 * static_cast<int>(word.size()) + 8;
    }
  }
  args.insert(args.end(), {"-quality", "80", "-write", path.string(), "+delete", ")"});
}

base::Result<void> run_tool(std::vector<std::string> argv, std::chrono::seconds timeout) {
  base::ProcessOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.new_process_group = true;
  auto output = base::run_process(options, timeout);
  if (!output) return base::fail(output.error());
  return base::check_success(options.program, *output);
}

// Runs the tools side by side, as many at once as this process has cores (at least two: the
// video encode and a render share even one core better than they take turns); the first
// failure is returned once all have ended.
base::Result<void> run_tools(std::vector<std::vector<std::string>> jobs, std::chrono::seconds timeout) {
  cpu_set_t cpus;
  const int cores = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  const std::size_t workers = std::min<std::size_t>(jobs.size(), static_cast<std::size_t>(std::max(cores, 2)));
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  base::Result<void> failure;
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t j; (j = next++) < jobs.size();) {
        if (auto r = run_tool(std::move(jobs[j]), timeout); !r) {
          std::lock_guard lock(failure_mutex);
          if (failure) failure = std::move(r);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return failure;
}

// ffmpeg arguments that encode `frames` frames of its test picture into `path`.
std::vector<std::string> encode_video(std::uint64_t frames, const fs::path& path) {
  return {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
          fmt::format("testsrc2=size=960x540:rate={}", kVideoFps), "-frames:v", std::to_string(frames), "-c:v",
          "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-tag:v",
          "hvc1", path.string()};
}

// Time of frame `i` of `n`, evenly from `start` to `end` (the last frame at `end`).
base::Timestamp frame_time(base::Timestamp start, base::Timestamp end, std::uint64_t i, std::uint64_t n) {
  const auto span = end - start;
  const auto step = n > 1 ? span / static_cast<std::int64_t>(n - 1) : span;
  return std::chrono::floor<std::chrono::milliseconds>(start + step * static_cast<std::int64_t>(i));
}

}  // namespace

std::chrono::seconds since_local_midnight(base::Timestamp at) {
  const time_t seconds = static_cast<time_t>(base::to_unix_seconds(at));
  struct tm local {};
  localtime_r(&seconds, &local);
  return std::chrono::seconds(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

base::Task<base::Result<SeededDaySummary>> generate_seeded_day(db::DatabaseManager& db, SeededDayOptions options) {
  if (options.frames == 0) co_return base::fail(base::ErrorCode::kInvalidInput, "the seeded day needs frames");
  options.snapshots = std::min(options.snapshots, options.frames);
  options.content.chinese_share = 0;
  auto created = ContentSource::create(options.content);
  if (!created) co_return base::fail(created.error());
  ContentSource& content = *created;

  std::error_code ec;
  const fs::path snapshots = options.media_dir / "snapshots";
  fs::create_directories(snapshots, ec);
  if (ec) co_return base::fail(base::ErrorCode::kIo, "cannot create " + snapshots.string() + ": " + ec.message());

  // The day runs from local midnight (at least an hour back, so a run just after midnight
  // still has a spread of times) to `end`.
  const base::Timestamp start = options.end - std::max<std::chrono::seconds>(options.day_start_offset, 1h) + 1s;
  const std::uint64_t video_frames = options.frames - options.snapshots;

  SeededDaySummary summary;
  std::vector<std::int64_t> ids;
  // The media are made once every frame is written: the snapshots in batches of one ImageMagick
  // process each, the video chunk beside them.
  std::vector<std::vector<std::string>> tools;
  std::vector<std::string> render_args{"convert"};
  std::size_t batched = 0;
  const auto flush_renders = [&] {
    if (batched == 0) return;
    // ImageMagick writes its last image to the file named last: one pixel to the null file.
    render_args.insert(render_args.end(), {"-size", "1x1", "xc:white", "null:"});
    tools.push_back(std::exchange(render_args, {"convert"}));
    batched = 0;
  };

  for (std::uint64_t i = 0; i < options.frames; ++i) {
    const base::Timestamp at = frame_time(start, options.end, i, options.frames);
    db::WriteOp::InsertSnapshotFrame op = content.next_frame(at);
    const fs::path jpeg = snapshots / fmt::format("{}_{}.jpg", base::to_unix_millis(at), op.device_name);
    op.snapshot_path = jpeg.string();
    if (i >= video_frames) {
      append_render(render_args, op.full_text.value_or(""), jpeg);
      if (++batched == kSnapshotsPerProcess) flush_renders();
    }
    if (i + 1 == options.frames) {
      // A word long enough to be told apart from parts of other words in the text layer.
      std::istringstream words(op.full_text.value_or(""));
      for (std::string word; words >> word;) {
        if (summary.last_frame_word.empty() || (summary.last_frame_word.size() < 6 && word.size() >= 6)) {
          summary.last_frame_word = word;
        }
      }
    }
    auto task = db.write_queue.submit(std::move(op));
    auto written = co_await std::move(task);
    if (!written) co_return base::fail(written.error());
    ids.push_back(written->inserted_id().value_or(0));
    if (i == 0) summary.first = base::format_rfc3339(at);
    if (i + 1 == options.frames) summary.last = base::format_rfc3339(at);
  }
  flush_renders();
  summary.frames = ids.size();
  summary.snapshots = options.snapshots;
  summary.last_frame_id = ids.back();

  const fs::path video = options.media_dir / fmt::format("monitor_1_{}.mp4", base::to_unix_millis(start));
  // The stretches of a long chunk and the list that joins them, beside it until it is made.
  const fs::path parts = options.media_dir / ".video-parts";
  const std::uint64_t whole_stretches = video_frames / kVideoStretchFrames;
  const std::uint64_t rest = video_frames % kVideoStretchFrames;
  const bool stretched = whole_stretches > 1;
  if (stretched) {
    fs::create_directories(parts, ec);
    if (ec) co_return base::fail(base::ErrorCode::kIo, "cannot create " + parts.string() + ": " + ec.message());
    // Started with the first renders, not after the last.
    tools.insert(tools.begin(), encode_video(kVideoStretchFrames, parts / "stretch.mp4"));
    if (rest > 0) tools.insert(tools.begin() + 1, encode_video(rest, parts / "rest.mp4"));
  } else if (video_frames > 0) {
    tools.insert(tools.begin(), encode_video(video_frames, video));
  }
  auto made = base::spawn_blocking([tools = std::move(tools)]() mutable { return run_tools(std::move(tools), 600s); });
  if (auto r = co_await std::move(made); !r) {
    fs::remove_all(parts, ec);
    co_return base::fail(r.error());
  }
  if (stretched) {
    std::string list;
    for (std::uint64_t i = 0; i < whole_stretches; ++i) list += "file 'stretch.mp4'\n";
    if (rest > 0) list += "file 'rest.mp4'\n";
    if (auto r = base::replace_file(parts / "list.txt", list); !r) co_return base::fail(r.error());
    auto joined = base::spawn_blocking([list_file = (parts / "list.txt").string(), out = video.string()] {
      return run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i", list_file,
                       "-c", "copy", "-tag:v", "hvc1", out},
                      600s);
    });
    auto r = co_await std::move(joined);
    fs::remove_all(parts, ec);
    if (!r) co_return base::fail(r.error());
  }

  if (video_frames > 0) {
    auto inserted = db.write_queue.submit(db::WriteOp::InsertVideoChunk{video.string(), "monitor_1", kVideoFps});
    auto chunk = co_await std::move(inserted);
    if (!chunk) co_return base::fail(chunk.error());
    const std::int64_t chunk_id = chunk->inserted_id().value_or(0);
    for (std::uint64_t first = 0; first < video_frames; first += 100) {
      std::vector<db::ChunkPosition> group;
      for (std::uint64_t i = first; i < std::min<std::uint64_t>(video_frames, first + 100); ++i) {
        group.push_back({ids[i], static_cast<std::int64_t>(i)});
      }
      auto repoint = db::repoint_frames_to_chunk(db, chunk_id, std::move(group));
      if (auto r = co_await std::move(repoint); !r) co_return base::fail(r.error());
    }
    summary.video_frames = video_frames;
    summary.video_path = video.string();
  }

  for (std::uint64_t i = 0; i < options.transcriptions; ++i) {
    const base::Timestamp at = frame_time(start, options.end, i, options.transcriptions);
    const bool input = i % 3 != 0;
    db::WriteOp::InsertAudioChunkWithTranscription row;
    row.file_path = (options.media_dir / fmt::format("{}_{}.mp4", input ? "input" : "output", base::to_unix_millis(at))).string();
    row.transcription = content.next_speech(8, 30).text;
    row.timestamp = at;
    row.transcription_engine = "WhisperLargeV3Turbo";
    row.device = input ? "Built-in Audio Analog Stereo" : "Monitor of Built-in Audio Analog Stereo";
    row.is_input_device = input;
    row.start_time = 0;
    row.end_time = 15;
    auto task = db.write_queue.submit(std::move(row));
    auto written = co_await std::move(task);
    if (!written) co_return base::fail(written.error());
    ++summary.transcriptions;
  }
  co_return summary;
}

}  // namespace glimmerbox::synthetic

template struct glimmerbox::base::JsonRecordCodec<glimmerbox::synthetic::SeededDaySummary>;
