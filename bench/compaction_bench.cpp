// Snapshot compaction of 1080p text screens, against ffmpeg run alone with the same settings.
//
// Fixture: one tall page of text rendered once by ImageMagick, then cut by ffmpeg into N
// consecutive 1920x1080 windows that move down `--scroll` pixels each (default 24, about one
// line: a document being read and scrolled), as JPEG snapshots of quality ~90. Every frame
// differs from the one before over the whole screen, which is the hard case; a shift that is
// not a multiple of 8 pixels (try --scroll 12) moves the text across the JPEG and HEVC block
// grid and costs the encoder far more. The snapshots get frame rows one every 2 seconds, ending 20
// minutes ago, so one compaction cycle takes them all, in chunks of 100 frames.
//   compaction  run_compaction_cycle on the database (encoder at idle priority, the chunk
//               checked with ffprobe, frames repointed, JPEGs deleted); the 50 ms pause after
//               each frame is off unless --pause-ms says otherwise, since it only spreads the
//               load and is not work;
//   baseline    the same encoder command line (same arguments, same priority), fed the same
//               100-frame batches on stdin, nothing else.
// Printed: frames per second of each and their ratio, JPEG bytes per frame before, chunk bytes
// per frame after, the compression ratio, and the storage per hour at one frame every 2 s.
// Legibility: `--ocr-sample N` frames (20, evenly spread; 0 turns it off) are read by the
// tesseract program as JPEG snapshots before compaction, and again as the pictures decoded from
// the compacted chunks and from the baseline's chunks; the word recall of each is the share of
// the snapshot's words (counted with repeats) that the decoded picture's reading also holds.
//
// Usage: bench_compaction_bench [--frames N] [--scroll PX] [--dir PATH] [--keep] [--pause-ms MS]
//                               [--normal-priority] [--quality Q] [--ocr-sample N]
// `--quality` is the videoQuality setting both encoders get (default "medium").
// Both encoders run at idle priority, as compaction does, unless --normal-priority is given:
// on a machine busy with other work idle priority measures that work more than the encoder.
// Arguments of the micro benchmark runner (--benchmark_*) are ignored.

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/extensions.h"
#include "glimmerbox/engine/media/snapshot_compaction.h"

namespace gb = glimmerbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBatch = 100;

template <class T>
T check(gb::base::Result<T> r, std::string_view what) {
  if (!r) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), r.error().message.c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void run(const std::string& program, std::vector<std::string> args, std::string_view what) {
  gb::base::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  auto out = check(gb::base::run_process(options, 600000ms), what);
  if (!out.status.success()) {
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(what.size()), what.data(), out.err.c_str());
    std::exit(1);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// N scrolled windows of one rendered page, as frame_00000.jpg ...
std::vector<fs::path> make_snapshots(const fs::path& folder, int frames, int scroll) {
  fs::create_directories(folder);
  // ImageMagick refuses very tall canvases: the page holds 200 scroll steps and the view
  // starts again at its top after them, like opening the next document.
  const int steps = std::max(1, std::min(frames, 200));
  const int page_height = kHeight + scroll * steps + 40;
  const int lines = page_height / 26 + 1;
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += fmt::format("{:5}  Section {}.{}: the quarterly figures for region {} rose by {}.{} percent over plan\n",
                        i, i / 40 + 1, i % 40, (i * 37) % 97, (i * 13) % 23, i % 10);
  }
  const fs::path page = folder / "page.png";
  run("convert", {"-size", fmt::format("{}x{}", kWidth, page_height), "xc:white", "-font", "DejaVu-Sans-Mono",
                  "-pointsize", "20", "-fill", "black", "-annotate", "+40+30", text,
                  page.string()},
      "rendering the page");
  run("ffmpeg", {"-v", "error", "-loop", "1", "-i", page.string(), "-vf",
                 fmt::format("crop={}:{}:0:mod(n\\,{})*{}", kWidth, kHeight, steps, scroll), "-frames:v",
                 std::to_string(frames), "-q:v", "3", "-start_number", "0", (folder / "frame_%05d.jpg").string()},
      "cutting the snapshots");
  fs::remove(page);
  std::vector<fs::path> out;
  for (int k = 0; k < frames; ++k) out.push_back(folder / fmt::format("frame_{:05}.jpg", k));
  return out;
}

// The words tesseract reads on an image: runs of non-space characters holding a letter or a
// digit, with the punctuation around them dropped.
std::vector<std::string> ocr_words(const fs::path& image) {
  gb::base::ProcessOptions options;
  options.program = "tesseract";
  options.args = {image.string(), "stdout"};
  options.env_changes = {{"OMP_THREAD_LIMIT", "1"}};
  auto out = check(gb::base::run_process(options, 600000ms), "tesseract");
  if (!out.status.success()) {
    std::fprintf(stderr, "tesseract failed on %s: %s\n", image.c_str(), out.err.c_str());
    std::exit(1);
  }
  std::vector<std::string> words;
  std::istringstream in(out.out);
  for (std::string word; in >> word;) {
    const auto alnum = [](unsigned char c) { return std::isalnum(c) != 0; };
    const auto first = std::find_if(word.begin(), word.end(), alnum);
    if (first == word.end()) continue;
    const auto last = std::find_if(word.rbegin(), word.rend(), alnum).base();
    words.emplace_back(first, last);
  }
  return words;
}

// Picture `offset` (0-based, in decoding order) of a chunk, written as PNG.
void decode_picture(const fs::path& chunk, std::int64_t offset, const fs::path& png) {
  run("ffmpeg", {"-v", "error", "-i", chunk.string(), "-vf", fmt::format("select=eq(n\\,{})", offset), "-frames:v",
                 "1", "-y", png.string()},
      "decoding a picture");
}

// Words of `found` matched one for one against `expected`, counted with repeats.
std::size_t words_recalled(const std::vector<std::string>& expected, const std::vector<std::string>& found) {
  std::map<std::string, int> left;
  for (const auto& w : found) ++left[w];
  std::size_t hits = 0;
  for (const auto& w : expected) {
    if (auto it = left.find(w); it != left.end() && it->second > 0) {
      --it->second;
      ++hits;
    }
  }
  return hits;
}

std::uintmax_t total_size(const std::vector<fs::path>& files) {
  std::uintmax_t sum = 0;
  for (const auto& f : files) sum += fs::file_size(f);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 1000;
  fs::path dir;
  bool keep = false;
  int pause_ms = 0;
  int scroll = 24;
  bool idle = true;
  std::string quality = "medium";
  int ocr_sample = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = std::stoi(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--normal-priority") {
      idle = false;
    } else if (arg == "--scroll" && i + 1 < argc) {
      scroll = std::stoi(argv[++i]);
    } else if (arg == "--pause-ms" && i + 1 < argc) {
      pause_ms = std::stoi(argv[++i]);
    } else if (arg == "--quality" && i + 1 < argc) {
      quality = argv[++i];
    } else if (arg == "--ocr-sample" && i + 1 < argc) {
      ocr_sample = std::stoi(argv[++i]);
    }
  }
  gb::base::LogConfig log_config;
  log_config.filter = std::getenv("GLIMMERBOX_BENCH_LOG") ? std::getenv("GLIMMERBOX_BENCH_LOG") : "warn";
  check(gb::base::init_logging(log_config), "logging");
  check(gb::db::register_auto_extensions(), "extensions");
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "gb-compaction-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  const fs::path data_dir = dir / "data";
  const fs::path day = data_dir / "2026-01-01";
  std::printf("compaction benchmark: %d snapshots of %dx%d text, scrolled %d px per frame, chunks of %d, quality %s\n",
              frames, kWidth, kHeight, scroll, kBatch, quality.c_str());
  const auto snapshots = make_snapshots(day, frames, scroll);
  const std::uintmax_t jpeg_bytes = total_size(snapshots);
  // Read before compaction, which deletes the snapshots it folded into a chunk.
  std::vector<int> sampled;
  for (int i = 0; i < std::min(ocr_sample, frames); ++i) sampled.push_back(i * frames / std::min(ocr_sample, frames));
  std::vector<std::vector<std::string>> original_words;
  for (int k : sampled) original_words.push_back(ocr_words(snapshots[static_cast<std::size_t>(k)]));

  // Baseline: the encoder alone on the same batches.
  const double fps = gb::engine::media::batch_fps(kBatch, "2026-01-01T00:00:00+00:00",
                                                  fmt::format("2026-01-01T00:{:02}:{:02}+00:00", (kBatch - 1) * 2 / 60,
                                                              (kBatch - 1) * 2 % 60));
  const auto ffmpeg = fs::path("/usr/bin/ffmpeg");
  std::uintmax_t baseline_bytes = 0;
  const auto baseline_start = Clock::now();
  for (int start = 0, chunk = 0; start < frames; start += kBatch, ++chunk) {
    std::string input;
    for (int k = start; k < std::min(frames, start + kBatch); ++k) input += read_file(snapshots[static_cast<std::size_t>(k)]);
    const fs::path out = dir / fmt::format("baseline_{}.mp4", chunk);
    gb::base::ProcessOptions options;
    options.program = ffmpeg.string();
    options.args = {"-f", "image2pipe", "-vcodec", "mjpeg", "-r", gb::engine::media::fps_text(fps), "-i", "-",
                    "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-vcodec", "libx265", "-tag:v", "hvc1",
                    "-preset", "ultrafast", "-crf", gb::engine::media::video_quality_to_crf(quality),
                    "-x265-params", "pools=1:frame-threads=1:bframes=0", "-threads", "1", "-movflags",
                    "frag_keyframe+empty_moov+default_base_moof", "-pix_fmt", "yuv420p", "-y", out.string()};
    options.idle_priority = idle;
    auto result = check(gb::base::run_process(options, 600000ms, std::move(input)), "baseline encoder");
    if (!result.status.success()) {
      std::fprintf(stderr, "baseline encoder failed: %s\n", result.err.c_str());
      return 1;
    }
    baseline_bytes += fs::file_size(out);
  }
  const double baseline_seconds = std::chrono::duration<double>(Clock::now() - baseline_start).count();

  // Compaction through the database.
  gb::base::Runtime runtime(gb::base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  auto db = check(runtime.block_on(gb::db::DatabaseManager::create((dir / "db.sqlite").string())), "database");
  const auto first = gb::base::now_utc() - 20min - std::chrono::seconds(2 * frames);
  std::vector<std::int64_t> frame_ids;
  for (int k = 0; k < frames; ++k) {
    gb::db::WriteOp::InsertSnapshotFrame frame;
    frame.timestamp = first + std::chrono::seconds(2 * k);
    frame.snapshot_path = snapshots[static_cast<std::size_t>(k)].string();
    frame.device_name = "monitor_1";
    frame_ids.push_back(check(runtime.block_on(gb::db::insert_snapshot_frame(*db, frame)), "frame row"));
  }
  std::map<std::int64_t, gb::engine::media::CompactedFrame> compacted;
  gb::engine::media::CompactionOptions options;
  options.data_dir = data_dir;
  options.video_quality = quality;
  options.on_compacted = [&compacted](std::span<const gb::engine::media::CompactedFrame> batch) {
    for (const auto& f : batch) compacted[f.frame_id] = f;
  };
  options.frame_pause = std::chrono::milliseconds(pause_ms);
  options.idle_priority = idle;
  const auto start = Clock::now();
  check(runtime.block_on(gb::engine::media::run_compaction_cycle(db, kBatch, options)), "compaction");
  const double compaction_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::uintmax_t chunk_bytes = 0;
  int chunks = 0;
  for (const auto& entry : fs::directory_iterator(day)) {
    if (entry.path().filename().string().starts_with("compact_")) {
      chunk_bytes += entry.file_size();
      ++chunks;
    }
  }
  int left = 0;
  for (const auto& s : snapshots) left += fs::exists(s) ? 1 : 0;
  db.reset();
  runtime.shutdown();

  const double n = frames;
  const double per_frame_before = static_cast<double>(jpeg_bytes) / n;
  const double per_frame_after = static_cast<double>(chunk_bytes) / n;
  const double baseline_per_frame = static_cast<double>(baseline_bytes) / n;
  std::printf("chunks written: %d, snapshots left: %d, frame pause: %d ms, %s priority\n", chunks, left, pause_ms,
              idle ? "idle" : "normal");
  std::printf("compaction: %.2f frames/s (%.1f s)\n", n / compaction_seconds, compaction_seconds);
  std::printf("baseline:   %.2f frames/s (%.1f s), ffmpeg alone\n", n / baseline_seconds, baseline_seconds);
  std::printf("time ratio compaction / baseline: %.3f\n", compaction_seconds / baseline_seconds);
  std::printf("bytes per frame: %.0f JPEG before, %.0f chunk after (baseline %.0f)\n", per_frame_before,
              per_frame_after, baseline_per_frame);
  std::printf("compression ratio: %.1fx\n", per_frame_before / per_frame_after);
  std::printf("storage per hour at one frame every 2 s: %.2f MB compacted, %.2f MB as JPEG\n",
              per_frame_after * 1800 / 1e6, per_frame_before * 1800 / 1e6);

  // Legibility of the sampled frames, decoded from both encodes.
  std::size_t expected = 0, recalled_compacted = 0, recalled_baseline = 0;
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    const int k = sampled[i];
    const auto where = compacted.find(frame_ids[static_cast<std::size_t>(k)]);
    if (where == compacted.end()) {
      std::fprintf(stderr, "frame %d was not compacted\n", k);
      return 1;
    }
    fs::path chunk = where->second.chunk_path;
    if (chunk.is_relative()) chunk = data_dir / chunk;
    const fs::path png = dir / "decoded.png";
    decode_picture(chunk, where->second.offset_index, png);
    const auto from_compacted = ocr_words(png);
    decode_picture(dir / fmt::format("baseline_{}.mp4", k / kBatch), k % kBatch, png);
    const auto from_baseline = ocr_words(png);
    expected += original_words[i].size();
    recalled_compacted += words_recalled(original_words[i], from_compacted);
    recalled_baseline += words_recalled(original_words[i], from_baseline);
  }
  if (!sampled.empty()) {
    const auto share = [expected](std::size_t hits) { return expected == 0 ? 0.0 : 100.0 * hits / expected; };
    std::printf("legibility (%zu frames, %zu words on the snapshots): tesseract word recall %.1f %% compacted, "
                "%.1f %% ffmpeg alone\n",
                sampled.size(), expected, share(recalled_compacted), share(recalled_baseline));
  }
  std::printf("storage per hour, ffmpeg alone: %.2f MB\n", baseline_per_frame * 1800 / 1e6);
  if (!keep) fs::remove_all(dir);
  return left == 0 && chunks > 0 ? 0 : 1;
}
