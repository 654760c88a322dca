// The write queue end to end on a migrated database file: how requests form batches, what
// waiters are told, and what a batch leaves in the database and its full-text indexes.
//
// The runtime has one worker thread, so tasks run in the order they were spawned: a spawner
// task that spawns N submitters gets all N requests queued before the drain task runs again.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/extensions.h"
#include "glimmerbox/db/migrator.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/db/sqlite_error.h"
#include "glimmerbox/db/write_queue.h"
#include "glimmerbox/test/temp_dir.h"
#include "support/raw_db.h"

namespace glimmerbox::db {
namespace {

using namespace std::chrono_literals;
using std::string;

constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";

// What the queue reports of its batches. A batch is reported before its answers go out, so
// once a test holds every answer, every batch is here.
class BatchRecorder : public WriteQueueObserver {
 public:
  void batch_done(const WriteBatchReport& report) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
  }
  void drain_ended() override {
    std::lock_guard lock(mutex_);
    ended_after_ = reports_.size();
  }
  std::vector<WriteBatchReport> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The sizes of the batches taken by the drain task, in order.
  std::vector<std::size_t> sizes() {
    std::vector<std::size_t> out;
    for (const auto& report : reports()) out.push_back(report.size);
    return out;
  }
  // The one batch a test expects.
  WriteBatchReport only() {
    auto all = reports();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? WriteBatchReport{} : all.front();
  }
  // The number of batches reported before the drain task ended; none while it runs.
  std::optional<std::size_t> ended_after() {
    std::lock_guard lock(mutex_);
    return ended_after_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<WriteBatchReport> reports_;
  std::optional<std::size_t> ended_after_;
};

// The outcomes of requests submitted from their own tasks.
struct Submitted {
  explicit Submitted(std::size_t n) : outcomes(n) {}
  std::vector<std::optional<WriteOutcome>> outcomes;
  std::vector<base::TaskHandle> tasks;
  std::atomic<int> finished{0};
};

base::Task<void> store(base::Task<WriteOutcome> submit, std::shared_ptr<Submitted> state, std::size_t index) {
  state->outcomes[index] = co_await std::move(submit);
  ++state->finished;
}

// Spawns one submitter per op from a single task, so that the requests are queued in op order.
base::Task<void> spawn_submitters(WriteQueue queue, std::vector<WriteOp> ops, std::shared_ptr<Submitted> state) {
  base::Runtime* runtime = base::Runtime::current();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    state->tasks.push_back(runtime->spawn(store(queue.submit(std::move(ops[i])), state, i)));
  }
  co_return;
}

base::Task<base::Result<WriteQueue>> create_queue(std::shared_ptr<Pool> pool,
                                                  std::shared_ptr<base::Semaphore> semaphore,
                                                  WriteQueueOptions options) {
  co_return WriteQueue::create(std::move(pool), std::move(semaphore), options);
}

base::Task<void> nothing() { co_return; }

WriteOp video(string path) { return WriteOp::InsertVideoChunk{std::move(path), "monitor_1", 1.0}; }
WriteOp audio(string path) { return WriteOp::InsertAudioChunk{std::move(path), std::nullopt}; }

WriteOp::InsertSnapshotFrame snapshot_frame(string path, std::optional<string> full_text) {
  WriteOp::InsertSnapshotFrame op;
  op.timestamp = base::now_utc();
  op.snapshot_path = std::move(path);
  op.device_name = "monitor_1";
  op.app_name = "Editor";
  op.full_text = std::move(full_text);
  return op;
}

// An accessibility tree of `n` top-level nodes with the given texts.
string ax_tree(const std::vector<string>& texts) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const string& text : texts) nodes.push_back({{"role", "AXStaticText"}, {"text", text}, {"depth", 0}});
  return nodes.dump();
}

// Removes every blank, so that trigger definitions compare by content.
string squeezed(string sql) {
  sql.erase(std::remove_if(sql.begin(), sql.end(), [](unsigned char c) { return std::isspace(c); }), sql.end());
  return sql;
}

class WriteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registered = register_auto_extensions();
    ASSERT_TRUE(registered) << registered.error().message;
    auto options = database_connect_options((dir_.path() / "db.sqlite").string());
    ASSERT_TRUE(options) << options.error().message;
    options_ = *options;
    options_.create_if_missing = true;
    auto connection = Connection::open(options_);
    ASSERT_TRUE(connection) << connection.error().message;
    auto migrated = run_migrations(connection->handle());
    ASSERT_TRUE(migrated) << migrated.error().message;
    triggers_before_ = trigger_sql();
  }

  void TearDown() override { runtime_.shutdown(); }

  void start(WriteQueueOptions queue_options = {}, PoolOptions pool_options = write_pool_options()) {
    queue_options.observer = batches_;
    auto pool = runtime_.block_on(Pool::connect(options_, pool_options));
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    auto queue = runtime_.block_on(create_queue(pool_, semaphore_, queue_options));
    ASSERT_TRUE(queue) << queue.error().message;
    queue_.emplace(std::move(*queue));
  }

  // Every frame batch takes the bulk-indexing path, whose steps these tests follow.
  static WriteQueueOptions bulk_indexing() { return WriteQueueOptions{.bulk_index_min_frames = 1}; }

  std::shared_ptr<Submitted> submit_all(std::vector<WriteOp> ops) {
    auto state = std::make_shared<Submitted>(ops.size());
    runtime_.block_on(spawn_submitters(*queue_, std::move(ops), state));
    // Every submitter spawned before this has run up to its first wait.
    runtime_.block_on(nothing());
    return state;
  }

  // Waits for every submitter; false when one did not finish in time.
  static bool wait_all(const Submitted& state, std::chrono::seconds limit = 60s) {
    const auto deadline = base::deadline_after(limit);
    for (const auto& task : state.tasks) {
      if (!task.join_blocking(deadline)) return false;
    }
    return true;
  }

  WriteOutcome submit(WriteOp op) {
    auto state = submit_all({std::move(op)});
    EXPECT_TRUE(wait_all(*state));
    return std::move(*state->outcomes[0]);
  }

  // A connection of the test's own, beside the pool.
  Connection open() {
    auto connection = Connection::open(options_);
    EXPECT_TRUE(connection) << connection.error().message;
    return std::move(*connection);
  }

  std::vector<std::vector<string>> rows(const string& sql) {
    auto connection = open();
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << statement.error().message;
    std::vector<std::vector<string>> out;
    if (!statement) return out;
    auto all = statement->fetch_all([](const Row& row) -> base::Result<std::vector<string>> {
      std::vector<string> values;
      for (int i = 0; i < row.column_count(); ++i) {
        const auto type = row.type(i);
        if (type == ValueType::kNull) {
          values.push_back("NULL");
        } else if (type == ValueType::kInteger) {
          values.push_back(std::to_string(*row.get<std::int64_t>(i)));
        } else {
          values.push_back(row.get<string>(i).value_or("?"));
        }
      }
      return values;
    });
    EXPECT_TRUE(all) << all.error().message;
    return all.value_or(std::vector<std::vector<string>>{});
  }

  // The ids of the elements the full-text index holds (see raw_db.h).
  std::vector<std::vector<string>> indexed_elements() {
    auto connection = open();
    auto created = connection.execute(test::kCreateIndexedElementsView);
    EXPECT_TRUE(created) << created.error().message;
    auto statement = connection.prepare(test::kIndexedElementIds);
    EXPECT_TRUE(statement) << statement.error().message;
    std::vector<std::vector<string>> out;
    if (!statement) return out;
    auto all = statement->fetch_all([](const Row& row) -> base::Result<std::vector<string>> {
      return std::vector<string>{std::to_string(*row.get<std::int64_t>(0))};
    });
    EXPECT_TRUE(all) << all.error().message;
    return all.value_or(out);
  }

  std::int64_t count(const string& sql) {
    const auto result = rows(sql);
    return result.empty() ? -1 : std::stoll(result[0][0]);
  }

  std::vector<std::vector<string>> trigger_sql() {
    auto all = rows("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
    for (auto& row : all) row[1] = squeezed(row[1]);
    return all;
  }

  // Every frame with text and every element with text has exactly its own index row.
  void expect_indexes_match_tables() {
    EXPECT_EQ(rows("SELECT rowid, id, full_text, app_name, window_name, browser_url FROM frames_fts ORDER BY rowid"),
              rows("SELECT id, id, full_text, COALESCE(app_name, ''), COALESCE(window_name, ''), "
                   "COALESCE(browser_url, '') FROM frames WHERE full_text IS NOT NULL AND full_text != '' "
                   "ORDER BY id"));
    EXPECT_EQ(indexed_elements(),
              rows("SELECT id FROM elements WHERE text IS NOT NULL AND text != '' ORDER BY id"));
  }

  std::vector<string> match(const string& table, const string& words) {
    std::vector<string> ids;
    const string key = table == "elements_fts" ? "rowid" : table == "frames_fts" ? "id" : "audio_chunk_id";
    for (auto& row : rows("SELECT " + key + " FROM " + table + " WHERE " + table + " MATCH (SELECT simple_query('" +
                          words + "')) ORDER BY 1")) {
      ids.push_back(row[0]);
    }
    return ids;
  }

  test::TempDir dir_;
  ConnectOptions options_;
  std::vector<std::vector<string>> triggers_before_;
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4}};
  std::shared_ptr<base::Semaphore> semaphore_ = std::make_shared<base::Semaphore>(1);
  std::shared_ptr<BatchRecorder> batches_ = std::make_shared<BatchRecorder>();
  std::shared_ptr<Pool> pool_;
  std::optional<WriteQueue> queue_;
};

string id_text(const std::optional<WriteOutcome>& outcome) {
  if (!outcome || !*outcome) return "error";
  return std::to_string((*outcome)->inserted_id().value_or(-1));
}

string error_text(const std::optional<WriteOutcome>& outcome) {
  if (!outcome) return "no answer";
  if (*outcome) return "ok";
  return outcome->error().message;
}

// ---- forming batches ------------------------------------------------------------------------

TEST_F(WriteQueueTest, RequestReachingAnIdleQueueRunsAtOnce) {
  start(bulk_indexing());
  std::this_thread::sleep_for(50ms);  // the drain task is idle
  const auto started = std::chrono::steady_clock::now();
  auto outcome = submit(video("/v/1.mp4"));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(outcome->inserted_id(), 1);
  EXPECT_EQ(batches_->sizes(), std::vector<std::size_t>{1});
  const auto report = batches_->only();
  EXPECT_EQ(report.end, WriteBatchReport::End::kCommitted);
  EXPECT_FALSE(report.error);
  EXPECT_GT(report.duration.count(), 0);
}

TEST_F(WriteQueueTest, QueuedRequestsRunInBatchesOfAtMost500InChannelOrder) {
  start(bulk_indexing());
  std::vector<WriteOp> ops;
  for (int i = 0; i < 1200; ++i) ops.push_back(video("/v/" + std::to_string(i) + ".mp4"));
  auto state = submit_all(std::move(ops));
  ASSERT_TRUE(wait_all(*state));
  EXPECT_EQ(batches_->sizes(), (std::vector<std::size_t>{500, 500, 200}));
  for (std::size_t i = 0; i < state->outcomes.size(); ++i) {
    ASSERT_EQ(id_text(state->outcomes[i]), std::to_string(i + 1)) << i;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks WHERE file_path = '/v/' || (id - 1) || '.mp4'"), 1200);
}

// With the channel full, further submitters wait for room; none is turned away.
TEST_F(WriteQueueTest, FullChannelMakesSubmittersWaitWithoutRefusingAny) {
  start(bulk_indexing());
  auto permit = semaphore_->try_acquire();  // the first batch waits, the channel fills up
  ASSERT_TRUE(permit);
  constexpr int kTotal = 500 + 4096 + 20;
  std::vector<WriteOp> ops;
  for (int i = 0; i < kTotal; ++i) ops.push_back(audio("/a/" + std::to_string(i)));
  auto state = submit_all(std::move(ops));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state->finished.load(), 0);  // a refused request would have been answered at once

  permit.reset();
  ASSERT_TRUE(wait_all(*state));
  std::vector<std::int64_t> ids;
  for (const auto& outcome : state->outcomes) {
    ASSERT_TRUE(outcome && *outcome) << error_text(outcome);
    ids.push_back(*(*outcome)->inserted_id());
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), kTotal);
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks"), kTotal);
}

TEST_F(WriteQueueTest, CallerThatStopsWaitingDoesNotWithdrawItsWrite) {
  start(bulk_indexing());
  auto permit = semaphore_->try_acquire();
  ASSERT_TRUE(permit);
  std::optional<base::Result<WriteOutcome>> abandoned;
  auto impatient = runtime_.spawn(
      [](WriteQueue queue, std::optional<base::Result<WriteOutcome>>& out) -> base::Task<void> {
        auto submit = queue.submit(video("/v/abandoned.mp4"));
        out = co_await base::with_timeout(50ms, std::move(submit));
      }(*queue_, abandoned));
  auto patient = submit_all({video("/v/patient.mp4")});
  ASSERT_TRUE(impatient.join_blocking(base::deadline_after(5s)));
  ASSERT_TRUE(abandoned && !*abandoned);
  EXPECT_EQ(abandoned->error().code, base::ErrorCode::kTimeout);

  permit.reset();
  ASSERT_TRUE(wait_all(*patient));
  EXPECT_EQ(error_text(patient->outcomes[0]), "ok");
  EXPECT_EQ(rows("SELECT file_path FROM video_chunks ORDER BY id"),
            (std::vector<std::vector<string>>{{"/v/abandoned.mp4"}, {"/v/patient.mp4"}}));
}

TEST_F(WriteQueueTest, DroppingTheLastHandleRunsWhatIsQueuedThenEndsTheTask) {
  start(bulk_indexing());
  auto permit = semaphore_->try_acquire();
  ASSERT_TRUE(permit);
  std::vector<WriteOp> ops;
  for (int i = 0; i < 600; ++i) ops.push_back(video("/v/" + std::to_string(i)));
  auto state = submit_all(std::move(ops));  // 500 taken into a batch, 100 still in the channel
  queue_.reset();
  permit.reset();

  ASSERT_TRUE(wait_all(*state));
  for (const auto& outcome : state->outcomes) ASSERT_EQ(error_text(outcome), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks"), 600);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!batches_->ended_after() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The task ended after its last batch, and ran nothing after that.
  EXPECT_EQ(batches_->ended_after(), 2u);
  EXPECT_EQ(batches_->sizes(), (std::vector<std::size_t>{500, 100}));
}

TEST_F(WriteQueueTest, SubmitAfterTheDrainTaskEndedIsThePoolClosedError) {
  start();
  WriteQueue queue = *queue_;
  runtime_.shutdown();  // the drain task ends while handles remain

  base::Runtime other{base::RuntimeOptions{.worker_threads = 1}};
  auto outcome = other.block_on(queue.submit(video("/v/late.mp4")));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, kPoolClosed);
}

// ---- frame batches and the full-text triggers ----------------------------------------------

TEST_F(WriteQueueTest, FrameBatchIndexesItsRowsAndPutsTheTriggersBack) {
  start(bulk_indexing());
  auto first = snapshot_frame("/f/1.jpg", "alpha frame text");
  first.window_name = "Notes";
  first.ocr_text = "ocrword";
  first.ocr_text_json = R"([{"level":"5","text":"ocrword","conf":"90"}])";
  first.ocr_engine = "tesseract";
  first.accessibility_tree_json = ax_tree({"axbutton", ""});
  auto second = snapshot_frame("/f/2.jpg", "beta");
  second.browser_url = "https://example.org";
  second.accessibility_tree_json = ax_tree({"axlabel"});
  WriteOp::InsertAudioChunkWithTranscription speech;
  speech.file_path = "/a/1.mp4";
  speech.transcription = "gamma speech";
  speech.transcription_engine = "engine";
  speech.device = "mic";

  auto state = submit_all({first, audio("/a/0.mp4"), second, speech, video("/v/0.mp4")});
  ASSERT_TRUE(wait_all(*state));
  for (const auto& outcome : state->outcomes) ASSERT_EQ(error_text(outcome), "ok");
  // The caller gets the id only; the full-text rows stayed with the batch.
  const auto& frame_result = std::get<WriteResult::Inserted>((*state->outcomes[0])->value);
  EXPECT_TRUE(frame_result.fts_elements.empty());
  EXPECT_FALSE(frame_result.fts_frame);

  const auto report = batches_->only();
  EXPECT_EQ(report.size, 5u);
  EXPECT_EQ(report.end, WriteBatchReport::End::kCommitted);
  EXPECT_TRUE(report.bulk_indexed);
  EXPECT_EQ(report.indexed_frames, 2u);
  EXPECT_EQ(report.indexed_elements, 3u);

  EXPECT_EQ(trigger_sql(), triggers_before_);
  expect_indexes_match_tables();
  const string frame1 = id_text(state->outcomes[0]);
  const string frame2 = id_text(state->outcomes[2]);
  EXPECT_EQ(match("frames_fts", "alpha"), std::vector<string>{frame1});
  EXPECT_EQ(match("frames_fts", "beta"), std::vector<string>{frame2});
  EXPECT_EQ(match("elements_fts", "ocrword").size(), 1u);
  EXPECT_EQ(match("elements_fts", "axlabel").size(), 1u);
  EXPECT_EQ(match("audio_transcriptions_fts", "gamma"), std::vector<string>{id_text(state->outcomes[3])});

  // The recreated trigger indexes a frame written outside the queue.
  auto outside = open();
  ASSERT_TRUE(outside.execute(
      "INSERT INTO frames (timestamp, device_name, full_text) VALUES ('2025-01-01T00:00:00+00:00', 'm', 'delta')"));
  EXPECT_EQ(match("frames_fts", "delta").size(), 1u);
}

TEST_F(WriteQueueTest, BatchWithoutFramesLeavesTheTriggersAlone) {
  start(bulk_indexing());
  const auto schema_version = count("PRAGMA schema_version");
  WriteOp::InsertAudioChunkWithTranscription speech;
  speech.file_path = "/a/1.mp4";
  speech.transcription = "epsilon";
  speech.transcription_engine = "engine";
  speech.device = "mic";
  auto state = submit_all({audio("/a/0.mp4"), speech, video("/v/0.mp4"),
                           WriteOp::MarkSynced{"now", {1}, SyncMarkTable::AudioTranscriptions}});
  ASSERT_TRUE(wait_all(*state));
  for (const auto& outcome : state->outcomes) ASSERT_EQ(error_text(outcome), "ok");
  EXPECT_TRUE(std::holds_alternative<WriteResult::Updated>((*state->outcomes[3])->value));

  EXPECT_EQ(count("PRAGMA schema_version"), schema_version);  // no DROP or CREATE ran
  const auto report = batches_->only();
  EXPECT_FALSE(report.bulk_indexed);
  EXPECT_EQ(report.indexed_frames + report.indexed_elements, 0u);
  EXPECT_EQ(match("audio_transcriptions_fts", "epsilon"), std::vector<string>{id_text(state->outcomes[1])});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_transcriptions WHERE synced_at = 'now'"), 1);
}

// A live capture sends a frame or two per batch: those are indexed by the triggers, with no
// schema change that every reading connection would have to catch up with.
TEST_F(WriteQueueTest, SmallFrameBatchIsIndexedByTheTriggersWithoutASchemaChange) {
  start(WriteQueueOptions{});
  const auto schema_version = count("PRAGMA schema_version");
  auto first = snapshot_frame("/f/1.jpg", "zeta frame");
  first.accessibility_tree_json = ax_tree({"axzeta"});
  auto state = submit_all({first, snapshot_frame("/f/2.jpg", "eta frame")});
  ASSERT_TRUE(wait_all(*state));
  for (const auto& outcome : state->outcomes) ASSERT_EQ(error_text(outcome), "ok");

  EXPECT_EQ(count("PRAGMA schema_version"), schema_version);
  EXPECT_FALSE(batches_->only().bulk_indexed);
  expect_indexes_match_tables();
  EXPECT_EQ(match("frames_fts", "zeta"), std::vector<string>{id_text(state->outcomes[0])});
  EXPECT_EQ(match("frames_fts", "eta"), std::vector<string>{id_text(state->outcomes[1])});
  EXPECT_EQ(match("elements_fts", "axzeta").size(), 1u);
}

TEST_F(WriteQueueTest, FrameBatchWithoutTextStillRestoresTheTriggers) {
  start(bulk_indexing());
  auto outcome = submit(snapshot_frame("/f/1.jpg", std::nullopt));
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto report = batches_->only();
  EXPECT_EQ(report.end, WriteBatchReport::End::kCommitted);
  EXPECT_TRUE(report.bulk_indexed);
  EXPECT_EQ(report.indexed_frames + report.indexed_elements, 0u);
  EXPECT_EQ(trigger_sql(), triggers_before_);
}

// One statement may bind at most 32766 values; 9000 elements of four values each need two.
TEST_F(WriteQueueTest, LargeElementListIsIndexedInSeveralStatements) {
  start(bulk_indexing());
  std::vector<string> texts;
  for (int i = 0; i < 9000; ++i) texts.push_back("node" + std::to_string(i));
  auto op = snapshot_frame("/f/big.jpg", "big");
  op.accessibility_tree_json = ax_tree(texts);
  auto outcome = submit(op);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(batches_->only().indexed_elements, 9000u);
  EXPECT_EQ(indexed_elements().size(), 9000u);
  EXPECT_EQ(match("elements_fts", "node8999").size(), 1u);
  EXPECT_EQ(trigger_sql(), triggers_before_);
}

// ---- failures ------------------------------------------------------------------------------

// Test-only triggers that refuse chosen rows the way a constraint would.
constexpr const char* kRefusingTriggers =
    "CREATE TRIGGER test_refuse_ocr BEFORE INSERT ON ocr_text WHEN NEW.text = 'boom' "
    "BEGIN SELECT RAISE(ABORT, 'ocr refused'); END;"
    "CREATE TRIGGER test_refuse_transcription BEFORE INSERT ON audio_transcriptions WHEN NEW.transcription = 'boom' "
    "BEGIN SELECT RAISE(ABORT, 'transcription refused'); END;"
    "CREATE TRIGGER test_end_transaction BEFORE INSERT ON video_chunks WHEN NEW.file_path = '/v/rollback' "
    "BEGIN SELECT RAISE(ROLLBACK, 'transaction ended'); END;";

WriteOp::InsertAudioChunkWithTranscription refused_speech() {
  WriteOp::InsertAudioChunkWithTranscription op;  // the chunk row is written first
  op.file_path = "/a/lost.mp4";
  op.transcription = "boom";
  op.transcription_engine = "engine";
  op.device = "mic";
  return op;
}

WriteOp::InsertSnapshotFrame refused_frame() {
  auto op = snapshot_frame("/f/lost.jpg", "lost");  // the frame row is written first
  op.ocr_text = "boom";
  op.ocr_text_json = "[]";
  op.ocr_engine = "tesseract";
  return op;
}

// A failing operation leaves nothing of itself behind; the rest of the batch commits.
TEST_F(WriteQueueTest, FailedOperationIsUndoneAndTheOthersCommit) {
  ASSERT_TRUE(open().execute(kRefusingTriggers));
  start(bulk_indexing());
  auto state = submit_all({snapshot_frame("/f/kept.jpg", "kept"), refused_frame(), refused_speech(), video("/v/kept")});
  ASSERT_TRUE(wait_all(*state));
  EXPECT_EQ(error_text(state->outcomes[0]), "ok");
  EXPECT_EQ(error_text(state->outcomes[1]), "error returned from database: (code: 1811) ocr refused");
  EXPECT_EQ(error_text(state->outcomes[2]), "error returned from database: (code: 1811) transcription refused");
  EXPECT_EQ(error_text(state->outcomes[3]), "ok");
  const auto report = batches_->only();
  EXPECT_EQ(report.end, WriteBatchReport::End::kCommitted);
  EXPECT_EQ(report.failed_writes, 2u);
  EXPECT_FALSE(report.error);

  EXPECT_EQ(rows("SELECT snapshot_path FROM frames"), (std::vector<std::vector<string>>{{"/f/kept.jpg"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks"), 1);
  expect_indexes_match_tables();
  EXPECT_EQ(trigger_sql().size(), triggers_before_.size() + 3);
}

// After a fatal error the batch is rolled back: the waiters of writes that had succeeded learn
// that their work is gone, later requests are not executed, and the triggers are in place.
TEST_F(WriteQueueTest, FatalErrorRollsBackTheWholeBatch) {
  struct Case {
    const char* name;
    bool disk_full;  // else SQLite ends the transaction itself
    string failing_path;
    string failing_error;
  };
  const Case cases[] = {
      // The path is made longer than the free pages below, once they are known.
      {"disk full", true, "", "error returned from database: (code: 13) database or disk is full"},
      {"transaction ended by SQLite", false, "/v/rollback",
       "error returned from database: (code: 1811) transaction ended"},
  };
  ASSERT_TRUE(open().execute(kRefusingTriggers));
  const auto triggers = trigger_sql();
  start(bulk_indexing(), PoolOptions{.max_connections = 1, .min_connections = 1});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batches_->clear();
    string failing_path = c.failing_path;
    if (c.disk_full) {
      // The one pooled connection may not grow the file, and the failing row needs more pages
      // than the file has free.
      const auto pragma = [&](Connection& connection, const char* name) {
        auto value = connection.prepare(string("PRAGMA ") + name)->fetch_one([](const Row& row) {
          return row.get<std::int64_t>(0);
        });
        EXPECT_TRUE(value);
        return value.value_or(0);
      };
      auto pooled = runtime_.block_on(pool_->acquire());
      ASSERT_TRUE(pooled);
      const auto pages = pragma(pooled->get(), "page_count");
      const auto free_pages = pragma(pooled->get(), "freelist_count");
      const auto page_size = pragma(pooled->get(), "page_size");
      ASSERT_TRUE(pooled->get().execute("PRAGMA max_page_count = " + std::to_string(pages)));
      failing_path.assign(static_cast<std::size_t>((free_pages + 16) * page_size), 'x');
    }
    auto state = submit_all({video("/v/a"), snapshot_frame("/f/1.jpg", "one"), video(failing_path), video("/v/b"),
                             snapshot_frame("/f/2.jpg", "two")});
    ASSERT_TRUE(wait_all(*state));
    // Every write of the batch was undone for that one error, and says so.
    for (const auto& outcome : state->outcomes) EXPECT_EQ(error_text(outcome), c.failing_error);
    const auto report = batches_->only();
    EXPECT_EQ(report.size, 5u);
    EXPECT_EQ(report.end, WriteBatchReport::End::kRolledBack);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->message, c.failing_error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 0);
    EXPECT_EQ(trigger_sql(), triggers);

    if (c.disk_full) {
      auto pooled = runtime_.block_on(pool_->acquire());
      ASSERT_TRUE(pooled);
      ASSERT_TRUE(pooled->get().execute("PRAGMA max_page_count = 1073741823"));
    }
    // The queue goes on with the next batch.
    auto next = submit(video("/v/next"));
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE(open().execute("DELETE FROM video_chunks"));
  }
}

// Refuses every insert into elements_fts, as a full disk or a broken index would.
int refuse_element_index(void*, int action, const char* table, const char*, const char*, const char*) {
  return action == SQLITE_INSERT && table != nullptr && string(table) == "elements_fts" ? SQLITE_DENY : SQLITE_OK;
}

// Committing the batch without its index rows would leave elements that the index does not
// know, and the delete command that removes such an element later would corrupt the index.
TEST_F(WriteQueueTest, FailedIndexInsertRollsBackTheBatch) {
  start(bulk_indexing(), PoolOptions{.max_connections = 1, .min_connections = 1});
  {
    auto pooled = runtime_.block_on(pool_->acquire());
    ASSERT_TRUE(pooled);
    sqlite3_set_authorizer(pooled->get().handle(), refuse_element_index, nullptr);
  }
  auto first = snapshot_frame("/f/1.jpg", "one");
  first.accessibility_tree_json = ax_tree({"button"});
  auto state = submit_all({first, video("/v/a")});
  ASSERT_TRUE(wait_all(*state));
  {
    const auto report = batches_->only();
    EXPECT_EQ(report.end, WriteBatchReport::End::kRolledBack);
    ASSERT_TRUE(report.error);
    EXPECT_NE(report.error->message.find("not authorized"), string::npos) << report.error->message;
    for (const auto& outcome : state->outcomes) EXPECT_EQ(error_text(outcome), report.error->message);
    EXPECT_EQ(report.indexed_elements, 0u);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM elements"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks"), 0);
  EXPECT_EQ(trigger_sql(), triggers_before_);

  {
    auto pooled = runtime_.block_on(pool_->acquire());
    ASSERT_TRUE(pooled);
    sqlite3_set_authorizer(pooled->get().handle(), nullptr, nullptr);
  }
  auto next = submit(first);
  ASSERT_TRUE(next) << next.error().message;
  expect_indexes_match_tables();
}

int refuse_commit(void*) { return 1; }

TEST_F(WriteQueueTest, FailedCommitAnswersEveryoneItsErrorAndDropsTheConnection) {
  ASSERT_TRUE(open().execute(kRefusingTriggers));
  start(bulk_indexing(), PoolOptions{.max_connections = 1, .min_connections = 1});
  {
    auto pooled = runtime_.block_on(pool_->acquire());
    ASSERT_TRUE(pooled);
    sqlite3_commit_hook(pooled->get().handle(), refuse_commit, nullptr);
  }
  auto state = submit_all({snapshot_frame("/f/1.jpg", "one"), refused_speech(), video("/v/a")});
  ASSERT_TRUE(wait_all(*state));
  {
    const auto report = batches_->only();
    EXPECT_EQ(report.end, WriteBatchReport::End::kCommitFailed);
    ASSERT_TRUE(report.error);
    EXPECT_NE(report.error->message.find("constraint failed"), string::npos) << report.error->message;
    for (const auto& outcome : state->outcomes) EXPECT_EQ(error_text(outcome), report.error->message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks"), 0);
  EXPECT_EQ(trigger_sql().size(), triggers_before_.size() + 3);

  // The one pooled connection, which still refuses every commit, is gone: the next batch
  // gets a new one and commits.
  auto next = submit(video("/v/next"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks"), 1);
}

// A batch that cannot start answers every waiter with the pool time-out, whatever the cause,
// and reports the cause.
TEST_F(WriteQueueTest, BatchThatCannotStartAnswersPoolTimedOut) {
  struct Case {
    const char* name;
    bool hold_permit;  // else another connection holds SQLite's write lock
    string cause;      // what the report names as the reason
  };
  const Case cases[] = {
      {"write permit held elsewhere", true, "pool timed out while waiting for an open connection"},
      {"database locked", false, "error returned from database: (code: 5) database is locked"},
  };
  options_.busy_timeout = 100ms;
  start(WriteQueueOptions{.permit_timeout = 300ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batches_->clear();
    std::optional<base::Semaphore::Permit> permit;
    std::optional<Connection> locker;
    if (c.hold_permit) {
      permit = semaphore_->try_acquire();
      ASSERT_TRUE(permit);
    } else {
      locker.emplace(open());
      ASSERT_TRUE(locker->execute("BEGIN IMMEDIATE"));
    }
    const auto started = std::chrono::steady_clock::now();
    auto state = submit_all({video("/v/a"), snapshot_frame("/f/1.jpg", "one"), video("/v/b")});
    ASSERT_TRUE(wait_all(*state));
    if (c.hold_permit) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    }
    for (const auto& outcome : state->outcomes) EXPECT_EQ(error_text(outcome), kPoolTimedOut);
    const auto report = batches_->only();
    EXPECT_EQ(report.size, 3u);
    EXPECT_EQ(report.end, WriteBatchReport::End::kNotStarted);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->message, c.cause);

    permit.reset();
    if (locker) {
      ASSERT_TRUE(locker->execute("ROLLBACK"));
    }
    auto next = submit(video("/v/next"));
    ASSERT_TRUE(next) << next.error().message;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks"), 2);
}

}  // namespace
}  // namespace glimmerbox::db
