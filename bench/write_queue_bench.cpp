// Throughput of the write queue for captured frames, against a plain insert loop.
//
// Each frame carries 150 OCR words (in a page/block/paragraph/10 lines tree) and an
// accessibility tree of 100 nodes, so it writes one `frames` row, one `ocr_text` row, 263
// `elements` rows and their full-text rows. Three sides, each on a fresh database:
//   queue     4 producer tasks submit frames to the write queue until --frames (2,000) are
//             stored, each waiting for its answer (as the screen capture does);
//   in flight the same with up to 64 requests in flight per producer;
//   baseline  the same rows inserted by one loop of prepared INSERTs, one transaction per 500
//             frames, with the full-text triggers in place and no JSON to read.
// They run in rounds, each round starting with the next side, at least three rounds and up to
// --rounds (7) while --max-seconds (180) allow. Printed: each round's frames per second, the
// medians with their range, and last the ratios of the queue's rates to the baseline's, median
// of the rounds with their range. Goal: the queue awaiting each answer at least the baseline's
// rate, every run writing the same rows; exits 1 otherwise.
//
// Usage: bench_write_queue_bench [--frames N] [--rounds N] [--max-seconds S] [--dir PATH] [--keep]
//                                [--only queue|pipelined|baseline].
// --only runs one of the three alone (for profiling). GLIMMERBOX_BENCH_LOG sets the log filter
// (e.g. "glimmerbox_db::write_queue=info" to see each batch). Arguments of the micro benchmark
// runner (--benchmark_*) are ignored.
//
// Why the baseline is slow: on SQLite 3.40, row-by-row inserts into `elements` inside one
// transaction run at about 14,000 rows/s with the FTS5 insert trigger and 120,000 without it
// (FTS5 takes a savepoint, and writes out its pending terms, for each statement). The batch
// runner's bulk indexing avoids exactly that.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/extensions.h"
#include "glimmerbox/db/migrator.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/db/write_queue.h"

namespace gb = glimmerbox;
using gb::db::Connection;
using gb::db::WriteOp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTemplates = 64;
constexpr int kProducers = 4;
constexpr int kPipelined = 64;  // requests in flight per producer in the pipelined run

// One element row as both paths store it.
struct ElementSpec {
  std::string source;
  std::string role;
  std::optional<std::string> text;
  int parent = -1;  // index into the frame's elements of the same source, -1 for none
  int depth = 0;
  std::optional<double> left, top, width, height, confidence;
  int sort_order = 0;
  std::optional<std::string> properties;
};

// One captured frame: the op the queue gets, and the rows the baseline inserts directly.
struct FrameSpec {
  WriteOp::InsertSnapshotFrame op;
  std::vector<ElementSpec> elements;  // OCR elements first, then accessibility ones
  std::size_t first_ax = 0;           // index of the first accessibility element
};

std::string fixed(double value) { return fmt::format("{}", value); }

FrameSpec make_frame(std::mt19937& random, const std::vector<std::string>& vocabulary) {
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  FrameSpec frame;
  auto& op = frame.op;
  op.snapshot_path = "/data/snapshots/frame.jpg";
  op.device_name = "monitor_1";
  op.app_name = "Browser";
  op.window_name = "Quarterly report - Browser";
  op.browser_url = "https://intranet.example/reports/q3";
  op.focused = true;
  op.capture_trigger = "visual_change";
  op.text_source = "hybrid";
  op.ocr_engine = "tesseract";
  op.content_hash = 1234567;
  op.simhash = 7654321;

  // OCR: page, block, paragraph, 10 lines of 15 words.
  nlohmann::json words = nlohmann::json::array();
  const auto record = [&](int level, int line, int word, const std::string& text, double left, double top,
                          double width, double height, double conf) {
    words.push_back({{"block_num", "1"},
                     {"conf", fixed(conf)},
                     {"page_num", "1"},
                     {"left", fixed(left)},
                     {"height", fixed(height)},
                     {"level", std::to_string(level)},
                     {"text", text},
                     {"par_num", "1"},
                     {"top", fixed(top)},
                     {"word_num", std::to_string(word)},
                     {"width", fixed(width)},
                     {"line_num", std::to_string(line)}});
  };
  std::string ocr_text;
  int sort = 0;
  const auto container = [&](int level, const char* role, int parent, int line) {
    record(level, line, 0, "", 0, line * 20.0, 1000, 18, -1);
    frame.elements.push_back(
        {"ocr", role, std::nullopt, parent, level - 1, 0.0, line * 20.0, 1000.0, 18.0, std::nullopt, sort++, {}});
  };
  container(1, "page", -1, 0);
  container(2, "block", 0, 0);
  container(3, "paragraph", 1, 0);
  for (int line = 1; line <= 10; ++line) {
    container(4, "line", 2, line);
    const int line_index = static_cast<int>(frame.elements.size()) - 1;
    for (int w = 1; w <= 15; ++w) {
      const std::string& text = vocabulary[pick(random)];
      const double left = w * 60.0, top = line * 20.0, conf = 90.5;
      record(5, line, w, text, left, top, 55, 18, conf);
      frame.elements.push_back({"ocr", "word", text, line_index, 4, left, top, 55.0, 18.0, conf, sort++, {}});
      ocr_text += text + " ";
    }
  }
  op.ocr_text = ocr_text;
  op.ocr_text_json = words.dump();

  // Accessibility: a window, then groups of one container and four leaves.
  nlohmann::json nodes = nlohmann::json::array();
  std::string ax_text;
  const int first_ax = static_cast<int>(frame.elements.size());
  frame.first_ax = frame.elements.size();
  int ax_sort = 0;
  int window = -1, group = -1;
  for (int n = 0; n < 100; ++n) {
    const int depth = n == 0 ? 0 : (n % 5 == 1 ? 1 : 2);
    const std::string text = vocabulary[pick(random)] + " " + vocabulary[pick(random)];
    const float left = 0.01f * static_cast<float>(n % 50), top = 0.005f * static_cast<float>(n);
    nlohmann::json node = {{"role", depth == 2 ? "AXStaticText" : "AXGroup"},
                           {"text", text},
                           {"depth", depth},
                           {"bounds", {{"left", left}, {"top", top}, {"width", 0.25f}, {"height", 0.03125f}}},
                           {"automation_id", "node" + std::to_string(n)},
                           {"is_enabled", true}};
    nodes.push_back(node);
    const int parent = depth == 0 ? -1 : (depth == 1 ? window : group);
    frame.elements.push_back({"accessibility", node["role"].get<std::string>(), text,
                              parent < 0 ? -1 : parent - first_ax, depth, static_cast<double>(left),
                              static_cast<double>(top), 0.25, 0.03125, std::nullopt, ax_sort++,
                              fmt::format(R"({{"automation_id":"node{}","is_enabled":true}})", n)});
    const int index = static_cast<int>(frame.elements.size()) - 1;
    if (depth == 0) window = index;
    if (depth == 1) group = index;
    ax_text += text + " ";
  }
  op.accessibility_tree_json = nodes.dump();
  op.accessibility_text = ax_text;
  op.full_text = ax_text + ocr_text;
  return frame;
}

std::vector<FrameSpec> make_templates() {
  std::mt19937 random(42);
  static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "qua", "ber",
                                               "dex", "fin", "gal", "hor", "jun", "pol", "ster", "wen"};
  std::uniform_int_distribution<int> syllable(0, std::size(kSyllables) - 1), length(2, 4);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 3000; ++i) {
    std::string word;
    for (int n = length(random); n > 0; --n) word += kSyllables[syllable(random)];
    vocabulary.push_back(word);
  }
  std::vector<FrameSpec> templates;
  for (int i = 0; i < kTemplates; ++i) templates.push_back(make_frame(random, vocabulary));
  return templates;
}

WriteOp::InsertSnapshotFrame frame_op(const std::vector<FrameSpec>& templates, int index) {
  auto op = templates[index % kTemplates].op;
  op.timestamp = gb::base::Timestamp(std::chrono::seconds(1'735'689'600 + index));
  op.snapshot_path = fmt::format("/data/snapshots/{}.jpg", index);
  return op;
}

std::string status_value(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::string(line.substr(line.find_first_not_of(" \t", key.size())));
  }
  return "?";
}

template <class T>
T check(gb::base::Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().message.c_str());
    std::exit(1);
  }
  return std::move(*result);
}
void check(gb::base::Result<void> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().message.c_str());
    std::exit(1);
  }
}

gb::db::ConnectOptions create_database(const std::filesystem::path& path) {
  auto options = check(gb::db::database_connect_options(path.string()), "options");
  options.create_if_missing = true;
  auto connection = check(Connection::open(options), "open");
  check(gb::db::run_migrations(connection.handle()), "migrations");
  return options;
}

// ---- the queue run ------------------------------------------------------------------------

struct Shared {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  int total = 0;
  const std::vector<FrameSpec>* templates = nullptr;
};

gb::base::Task<void> producer(gb::db::WriteQueue queue, std::shared_ptr<Shared> shared) {
  for (;;) {
    const int index = shared->next++;
    if (index >= shared->total) co_return;
    auto submit = queue.submit(frame_op(*shared->templates, index));
    auto outcome = co_await std::move(submit);
    if (!outcome) ++shared->failed;
  }
}

gb::base::Task<void> store_outcome(gb::base::Task<gb::db::WriteOutcome> submit, std::shared_ptr<Shared> shared,
                                   std::shared_ptr<gb::base::Semaphore> in_flight,
                                   gb::base::Semaphore::Permit permit) {
  auto outcome = co_await std::move(submit);
  if (!outcome) ++shared->failed;
  // The permit goes back first; `in_flight` keeps its semaphore alive until then.
  { auto done = std::move(permit); }
  (void)in_flight;
}

// Keeps up to kPipelined requests in flight, each answered in its own task.
gb::base::Task<void> pipelined_producer(gb::db::WriteQueue queue, std::shared_ptr<Shared> shared) {
  auto in_flight = std::make_shared<gb::base::Semaphore>(kPipelined);
  gb::base::Runtime* runtime = gb::base::Runtime::current();
  for (;;) {
    const int index = shared->next++;
    if (index >= shared->total) break;
    auto acquire = in_flight->acquire();
    auto permit = co_await std::move(acquire);
    runtime->spawn(store_outcome(queue.submit(frame_op(*shared->templates, index)), shared, in_flight,
                                 std::move(permit)));
  }
  // Every permit back means every request of this producer has been answered.
  std::vector<gb::base::Semaphore::Permit> all;
  for (int i = 0; i < kPipelined; ++i) {
    auto acquire = in_flight->acquire();
    all.push_back(co_await std::move(acquire));
  }
}

gb::base::Task<gb::base::Result<gb::db::WriteQueue>> create_queue(std::shared_ptr<gb::db::Pool> pool,
                                                                  std::shared_ptr<gb::base::Semaphore> semaphore) {
  co_return gb::db::WriteQueue::create(std::move(pool), std::move(semaphore));
}

struct QueueRun {
  double seconds = 0;
  std::string hwm_idle, rss_idle;
  int failed = 0;
};

QueueRun run_queue(const gb::db::ConnectOptions& options, const std::vector<FrameSpec>& templates, int frames,
                   bool pipelined) {
  QueueRun out;
  gb::base::Runtime runtime;
  auto write_pool = check(runtime.block_on(gb::db::Pool::connect(options, gb::db::write_pool_options())), "write pool");
  auto read_pool = check(runtime.block_on(gb::db::Pool::connect(options, gb::db::read_pool_options())), "read pool");
  auto semaphore = std::make_shared<gb::base::Semaphore>(1);
  auto queue = check(runtime.block_on(create_queue(write_pool, semaphore)), "queue");
  out.hwm_idle = status_value("VmHWM:");
  out.rss_idle = status_value("VmRSS:");

  auto shared = std::make_shared<Shared>();
  shared->total = frames;
  shared->templates = &templates;
  const auto start = Clock::now();
  std::vector<gb::base::TaskHandle> producers;
  for (int p = 0; p < kProducers; ++p) {
    if (pipelined) {
      producers.push_back(runtime.spawn(pipelined_producer(queue, shared), "producer"));
    } else {
      producers.push_back(runtime.spawn(producer(queue, shared), "producer"));
    }
  }
  for (auto& handle : producers) handle.join_blocking();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.failed = shared->failed;
  return out;
}

// ---- the baseline -------------------------------------------------------------------------

double run_baseline(const gb::db::ConnectOptions& options, const std::vector<FrameSpec>& templates, int frames) {
  auto connection = check(Connection::open(options), "open");
  const auto start = Clock::now();
  std::vector<std::int64_t> ids;
  for (int first = 0; first < frames; first += 500) {
    check(connection.execute("BEGIN IMMEDIATE"), "begin");
    for (int index = first; index < std::min(frames, first + 500); ++index) {
      const auto& spec = templates[index % kTemplates];
      const auto op = frame_op(templates, index);
      auto frame = check(
          connection.query("INSERT INTO frames (video_chunk_id, offset_index, timestamp, name, browser_url, app_name, "
                           "window_name, focused, device_name, snapshot_path, capture_trigger, accessibility_text, "
                           "text_source, accessibility_tree_json, content_hash, simhash, full_text) VALUES (NULL, 0, "
                           "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                           gb::base::format_rfc3339(op.timestamp), op.snapshot_path, op.browser_url, op.app_name,
                           op.window_name, op.focused, op.device_name, op.snapshot_path, op.capture_trigger,
                           op.accessibility_text, op.text_source, op.accessibility_tree_json, op.content_hash,
                           op.simhash, op.full_text),
          "frame");
      check(frame.execute(), "frame insert");
      const std::int64_t frame_id = connection.last_insert_rowid();
      auto ocr = check(connection.query("INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine, text_length) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5)",
                                        frame_id, *op.ocr_text, *op.ocr_text_json, *op.ocr_engine,
                                        static_cast<std::int64_t>(op.ocr_text->size())),
                       "ocr");
      check(ocr.execute(), "ocr insert");
      ids.clear();
      for (const ElementSpec& e : spec.elements) {
        const std::size_t first_of_source = e.source == "ocr" ? 0 : spec.first_ax;
        std::optional<std::int64_t> parent;
        if (e.parent >= 0) parent = ids[first_of_source + static_cast<std::size_t>(e.parent)];
        auto element = check(
            connection.query("INSERT INTO elements (frame_id, source, role, text, parent_id, depth, left_bound, "
                             "top_bound, width_bound, height_bound, confidence, sort_order, properties) VALUES "
                             "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                             frame_id, e.source, e.role, e.text, parent, e.depth, e.left, e.top, e.width, e.height,
                             e.confidence, e.sort_order, e.properties),
            "element");
        check(element.execute(), "element insert");
        ids.push_back(connection.last_insert_rowid());
      }
    }
    check(connection.execute("COMMIT"), "commit");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string counts(const gb::db::ConnectOptions& options) {
  auto connection = check(Connection::open(options), "open");
  // The element index keeps no per-row table: the rows it holds are read from its terms.
  check(connection.execute(
            "CREATE VIRTUAL TABLE temp.elements_fts_instances USING fts5vocab(main, elements_fts, instance)"),
        "vocabulary");
  std::string out;
  for (const char* sql : {"SELECT COUNT(*) FROM frames", "SELECT COUNT(*) FROM ocr_text",
                          "SELECT COUNT(*) FROM elements",
                          "SELECT COUNT(*) FROM frames_fts", "SELECT COUNT(DISTINCT doc) FROM temp.elements_fts_instances",
                          "SELECT COUNT(*) FROM elements WHERE parent_id IS NOT NULL",
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"}) {
    auto statement = check(connection.prepare(sql), "count");
    out += std::to_string(check(statement.fetch_one([](const gb::db::Row& row) { return row.get<std::int64_t>(0); }),
                                "count")) +
           " ";
  }
  return out;
}

// The three sides of a round.
enum class Side { kQueue, kPipelined, kBaseline };

struct SideRun {
  double rate = 0;  // frames per second
  int failed = 0;
  std::string counts;
};

SideRun run_side(Side side, const std::filesystem::path& file, const std::vector<FrameSpec>& templates, int frames) {
  const auto db = create_database(file);
  SideRun out;
  double seconds = 0;
  if (side == Side::kBaseline) {
    seconds = run_baseline(db, templates, frames);
  } else {
    const QueueRun run = run_queue(db, templates, frames, side == Side::kPipelined);
    seconds = run.seconds;
    out.failed = run.failed;
  }
  out.rate = frames / seconds;
  out.counts = counts(db);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 2000;
  int rounds = 7;
  double max_seconds = 180;
  std::filesystem::path dir;
  bool keep = false;
  std::string only;  // "queue", "pipelined" or "baseline": run that alone
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = std::stoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--max-seconds" && i + 1 < argc) {
      max_seconds = std::stod(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    }
  }
  gb::base::LogConfig log_config;
  log_config.filter = std::getenv("GLIMMERBOX_BENCH_LOG") ? std::getenv("GLIMMERBOX_BENCH_LOG") : "warn";
  check(gb::base::init_logging(log_config), "logging");
  check(gb::db::register_auto_extensions(), "extensions");
  if (dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "gb-write-queue-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  std::filesystem::create_directories(dir);

  const auto templates = make_templates();
  std::printf("write queue benchmark: %d frames a run, each 150 OCR words + 100 accessibility nodes (%zu element rows)\n",
              frames, templates[0].elements.size());

  if (!only.empty()) {
    // One run alone, for profiling.
    const auto db = create_database(dir / (only + ".sqlite"));
    double seconds = 0;
    if (only == "baseline") {
      seconds = run_baseline(db, templates, frames);
    } else {
      seconds = run_queue(db, templates, frames, only == "pipelined").seconds;
    }
    std::printf("%s: %.0f frames/s (%.2f s); rows %s\n", only.c_str(), frames / seconds, seconds, counts(db).c_str());
    if (!keep) std::filesystem::remove_all(dir);
    return 0;
  }

  // Rounds of the three sides on fresh databases, each round starting with the next side, so
  // that a change of the machine's load falls on all three alike; at least three rounds, more
  // while `rounds` and the time budget allow.
  const Side sides[] = {Side::kQueue, Side::kPipelined, Side::kBaseline};
  const char* names[] = {"queue", "pipelined", "baseline"};
  std::vector<double> rates[3];
  std::vector<double> awaiting_ratios, pipelined_ratios;
  std::string first_counts;
  bool same_rows = true;
  int failed = 0;
  const auto started = Clock::now();
  int done = 0;
  while (done < rounds &&
         (done < 3 || std::chrono::duration<double>(Clock::now() - started).count() < max_seconds)) {
    double round_rate[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const int s = (done + k) % 3;
      const SideRun run = run_side(sides[s], dir / (std::string(names[s]) + ".sqlite"), templates, frames);
      round_rate[s] = run.rate;
      rates[s].push_back(run.rate);
      failed += run.failed;
      // Every run must have written what the plain loop writes, row for row.
      if (first_counts.empty()) first_counts = run.counts;
      if (run.counts != first_counts) {
        same_rows = false;
        std::printf("round %d, %s: rows %s differ from %s\n", done + 1, names[s], run.counts.c_str(),
                    first_counts.c_str());
      }
    }
    awaiting_ratios.push_back(round_rate[0] / round_rate[2]);
    pipelined_ratios.push_back(round_rate[1] / round_rate[2]);
    std::printf("round %d (first: %s): queue %.0f, in flight %.0f, baseline %.0f frames/s\n", done + 1,
                names[done % 3], round_rate[0], round_rate[1], round_rate[2]);
    std::fflush(stdout);
    ++done;
  }
  const auto range = [](const std::vector<double>& v) {
    return fmt::format("{:.2f}-{:.2f}", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::printf("rounds: %d in %.0f s\n", done, std::chrono::duration<double>(Clock::now() - started).count());
  std::printf("queue, %d producers awaiting each answer: %8.0f frames/s median (%s)\n", kProducers, median(rates[0]),
              range(rates[0]).c_str());
  std::printf("queue, %d producers, %d in flight each:   %8.0f frames/s median (%s)\n", kProducers, kPipelined,
              median(rates[1]), range(rates[1]).c_str());
  std::printf("baseline, plain INSERT loop:             %8.0f frames/s median (%s)\n", median(rates[2]),
              range(rates[2]).c_str());
  std::printf("memory at the end: VmHWM %s\n", status_value("VmHWM:").c_str());
  std::printf("rows (frames ocr_text elements frames_fts elements_fts parents triggers): %s\n", first_counts.c_str());
  if (!keep) std::filesystem::remove_all(dir);
  // Goal: the queue, even with each producer awaiting its answer, stores frames at least as fast
  // as the plain loop (which pays FTS5's per-statement work that the batch runner avoids).
  const double awaiting = median(awaiting_ratios);
  const bool met = same_rows && failed == 0 && awaiting >= 1.0;
  std::printf("ratio queue/baseline, median of the rounds: %.2f awaiting (%s), %.2f in flight (%s); goal at least 1.0 "
              "awaiting, every row written: %s\n",
              awaiting, range(awaiting_ratios).c_str(), median(pipelined_ratios), range(pipelined_ratios).c_str(),
              met ? "met" : "missed");
  return met ? 0 : 1;
}
