// Throughput of the write queue for captured frames, against a plain insert loop.
//
// Each frame carries 150 OCR words (in a page/block/paragraph/10 lines tree) and an
// accessibility tree of 100 nodes, so it writes one `frames` row, one `ocr_text` row, 263
// `elements` rows and their full-text rows. Two runs on two fresh databases:
//   queue     4 producer tasks submit frames to the write queue until 20,000 are stored; the
//             producers either wait for each answer (as the screen capture does) or keep up
//             to 64 requests in flight each;
//   baseline  the same rows inserted by one loop of prepared INSERTs, one transaction per 500
//             frames, with the full-text triggers in place and no JSON to read.
// Printed: frames per second of each, their ratio, and the peak resident memory with both
// pools open and idle (VmHWM) and at the end.
//
// Usage: bench_write_queue_bench [--frames N] [--dir PATH] [--keep] [--only queue|pipelined|baseline].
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

}  // namespace

int main(int argc, char** argv) {
  int frames = 20000;
  std::filesystem::path dir;
  bool keep = false;
  std::string only;  // "queue", "pipelined" or "baseline": run that alone
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = std::stoi(argv[++i]);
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
  std::printf("write queue benchmark: %d frames, each 150 OCR words + 100 accessibility nodes (%zu element rows)\n",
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

  const auto queue_db = create_database(dir / "queue.sqlite");
  const QueueRun waiting = run_queue(queue_db, templates, frames, false);
  const std::string queue_counts = counts(queue_db);

  const auto pipelined_db = create_database(dir / "pipelined.sqlite");
  const QueueRun pipelined = run_queue(pipelined_db, templates, frames, true);
  const std::string pipelined_counts = counts(pipelined_db);

  const auto baseline_db = create_database(dir / "baseline.sqlite");
  const double baseline_seconds = run_baseline(baseline_db, templates, frames);
  const std::string baseline_counts = counts(baseline_db);

  const double queue_rate = frames / waiting.seconds;
  const double pipelined_rate = frames / pipelined.seconds;
  const double baseline_rate = frames / baseline_seconds;
  std::printf("queue, 4 producers awaiting each answer: %8.0f frames/s  (%.2f s, %d failed)\n", queue_rate,
              waiting.seconds, waiting.failed);
  std::printf("queue, 4 producers, %d in flight each:   %8.0f frames/s  (%.2f s, %d failed)\n", kPipelined,
              pipelined_rate, pipelined.seconds, pipelined.failed);
  std::printf("baseline, plain INSERT loop:             %8.0f frames/s  (%.2f s)\n", baseline_rate,
              baseline_seconds);
  std::printf("ratio queue/baseline: %.2f (awaiting), %.2f (in flight)\n", queue_rate / baseline_rate,
              pipelined_rate / baseline_rate);
  std::printf("memory with both pools open and idle: VmHWM %s, VmRSS %s\n", waiting.hwm_idle.c_str(),
              waiting.rss_idle.c_str());
  std::printf("memory at the end: VmHWM %s\n", status_value("VmHWM:").c_str());
  std::printf("rows (frames ocr_text elements frames_fts elements_fts parents triggers): queue %s/ in flight %s/ "
              "baseline %s\n",
              queue_counts.c_str(), pipelined_counts.c_str(), baseline_counts.c_str());
  if (!keep) std::filesystem::remove_all(dir);
  // Both runs of the queue must have written what the plain loop wrote, row for row.
  const bool same_rows = queue_counts == baseline_counts && pipelined_counts == baseline_counts;
  if (!same_rows) std::printf("the queue's rows differ from the baseline's\n");
  return same_rows && waiting.failed == 0 && pipelined.failed == 0 ? 0 : 1;
}
