// The engine start and stop in process, without screen capture: the order's observable results
// (database, /power on the real power manager, listener), the fatal steps' error texts, the
// locked-vault start, and that the interface outlives the stop until the runtime shuts down.

#include "glimmerbox/engine/host/embedded_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "glimmerbox/audio/stt/model_hub.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process_env.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/temp_dir.h"
#include "support/engine_db.h"
#include "support/quiet_engine_config.h"

namespace glimmerbox::engine::host {
namespace {

using namespace std::chrono_literals;

base::HttpResponse get(std::uint16_t port, const std::string& path) {
  base::HttpClient client;
  base::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.timeout = 10s;
  auto response = client.send(request);
  if (!response) return base::HttpResponse{};  // status 0: no answer
  return *response;
}

TEST(EmbeddedServer, StartsServesAndOutlivesTheStopUntilTheRuntimeEnds) {
  test::TempDir dir("gb-host");
  EngineRuntime engine(2);
  // Each start runs beside threads of the host that read the environment (GTK's, in the
  // application): what it decides is kept beside the environment, which stays the very array
  // it was.
  char** const environment = ::environ;
  const auto saved_mirror = base::process_env("HF_ENDPOINT");
  EmbeddedServerConfig config = quiet_engine_config(dir.path() / "folder");
  config.analytics_id = "id-of-this-install";
  config.use_chinese_mirror = true;
  config.model_hub_mirror = "http://127.0.0.1:9/mirror";
  auto handle = engine.runtime().block_on(start_embedded_server(engine, config));
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ(::environ, environment) << "the start replaced the environment's array";
  for (const char* name : {"GLIMMERBOX_FD_LIMIT", "GLIMMERBOX_ANALYTICS_ID", "HF_ENDPOINT"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name << " was written into the environment";
  }
  EXPECT_EQ(base::process_env("GLIMMERBOX_FD_LIMIT"), "8192");
  EXPECT_EQ(base::process_env("GLIMMERBOX_ANALYTICS_ID"), "id-of-this-install");
  EXPECT_EQ(base::process_env("HF_ENDPOINT"), "http://127.0.0.1:9/mirror");
  EXPECT_EQ(audio::stt::HubSettings::from_environment().endpoint, "http://127.0.0.1:9/mirror")
      << "the model hub reads the mirror the start chose";
  const std::uint16_t port = handle->port;
  ASSERT_NE(port, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder" / "data"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "folder" / "db.sqlite"));
  EXPECT_EQ(std::filesystem::status(dir.path() / "folder").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(handle->ui_recorder) << "both UI switches are off";
  // The frame cache was opened: a new one writes its empty index at once.
  EXPECT_EQ(test::read_file(dir.path() / "folder" / "frame-cache" / "cache_index.bin"), std::string(8, '\0'));

  auto health = get(port, "/health");
  EXPECT_EQ(health.status, 200) << health.body;
  auto body = nlohmann::json::parse(health.body);
  EXPECT_EQ(body["frame_status"], "disabled");
  EXPECT_EQ(body["audio_status"], "disabled");
  // /power is served by the engine's own power manager.
  auto power = get(port, "/power");
  EXPECT_EQ(power.status, 200) << power.body;
  EXPECT_EQ(nlohmann::json::parse(power.body)["user_pref"], "performance");

  engine.runtime().block_on(stop_embedded_server(std::move(*handle)));
  // The interface keeps answering until the runtime shuts down.
  EXPECT_EQ(get(port, "/health").status, 200);
  engine.shutdown();
  EXPECT_FALSE(test::loopback_port_accepts(port));
  base::set_process_env("HF_ENDPOINT", saved_mirror);
}

TEST(EmbeddedServer, PipesStartWithTheBuiltInsAndRunsLeftUnfinishedMarkedInterrupted) {
  test::TempDir dir("gb-host-pipes");
  const std::filesystem::path folder = dir.path() / "folder";
  std::filesystem::create_directories(folder);
  {
    // A run an earlier process left "running".
    base::Runtime runtime;
    auto db = runtime.block_on(db::DatabaseManager::create((folder / "db.sqlite").string()));
    ASSERT_TRUE(db) << db.error().message;
    auto inserted = runtime.block_on((*db)->write_pool->run([](db::Connection& c) {
      return c.execute("INSERT INTO pipe_executions (pipe_name, status) VALUES ('day-recap', 'running')");
    }));
    ASSERT_TRUE(inserted) << inserted.error().message;
    db->reset();
    runtime.shutdown();
  }
  EngineRuntime engine(2);
  auto handle = engine.runtime().block_on(start_embedded_server(engine, quiet_engine_config(folder)));
  ASSERT_TRUE(handle) << handle.error().message;
  auto listing = get(handle->port, "/pipes");
  ASSERT_EQ(listing.status, 200) << listing.body;
  const auto pipes = nlohmann::json::parse(listing.body)["data"];
  EXPECT_EQ(pipes.size(), 11u);  // the built-ins, written on this first start
  auto executions = get(handle->port, "/pipes/day-recap/executions");
  const auto rows = nlohmann::json::parse(executions.body)["data"];
  ASSERT_EQ(rows.size(), 1u) << executions.body;
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["error_type"], "interrupted");
  engine.runtime().block_on(stop_embedded_server(std::move(*handle)));
  engine.shutdown();
}

TEST(EmbeddedServer, FatalStepsEndTheStartWithTheirText) {
  test::TempDir dir("gb-host-fail");
  {
    // A file where the data folder should be.
    std::ofstream(dir.path() / "blocked") << "x";
    EngineRuntime engine(2);
    auto handle = engine.runtime().block_on(start_embedded_server(engine, quiet_engine_config(dir.path() / "blocked")));
    ASSERT_FALSE(handle);
    EXPECT_TRUE(handle.error().message.starts_with("Failed to create data dir: ")) << handle.error().message;
  }
  {
    // A port another engine holds: every earlier step ran, then the bind fails.
    EngineRuntime first(2);
    auto running = first.runtime().block_on(start_embedded_server(first, quiet_engine_config(dir.path() / "one")));
    ASSERT_TRUE(running) << running.error().message;
    EngineRuntime second(2);
    auto config = quiet_engine_config(dir.path() / "two");
    config.port = running->port;
    auto refused = second.runtime().block_on(start_embedded_server(second, config));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Failed to bind port " + std::to_string(running->port) + ": " +
                                           std::system_category().message(EADDRINUSE));
    second.shutdown();
    // The first engine is unaffected.
    EXPECT_EQ(get(running->port, "/health").status, 200);
    first.runtime().block_on(stop_embedded_server(std::move(*running)));
  }
}

// The free-space watch of the start, on a fake measurement (where no small file system can be
// mounted): /health says the disk is nearly full within a few measurements, a measurement that
// fails changes nothing, and space coming back clears it.
TEST(EmbeddedServer, TheDiskWatchOfTheStartDrivesHealth) {
  test::TempDir dir("gb-host-disk");
  auto free = std::make_shared<std::atomic<std::int64_t>>(std::int64_t{64} << 20);
  auto config = quiet_engine_config(dir.path() / "folder");
  config.min_free_disk_bytes = std::uint64_t{32} << 20;
  config.disk_check_period = 50ms;
  config.free_disk_probe = [free](const std::filesystem::path&) -> base::Result<std::uint64_t> {
    const std::int64_t value = free->load();
    if (value < 0) return base::fail(base::ErrorCode::kIo, "cannot read the free space");
    return static_cast<std::uint64_t>(value);
  };
  EngineRuntime engine(2);
  auto handle = engine.runtime().block_on(start_embedded_server(engine, config));
  ASSERT_TRUE(handle) << handle.error().message;
  const auto disk = [&] { return nlohmann::json::parse(get(handle->port, "/health").body); };
  const auto wait_for = [&](const std::string& status) {
    for (int i = 0; i < 100; ++i) {
      const auto body = disk();
      if (body["disk"]["status"] == status) return body;
      std::this_thread::sleep_for(100ms);
    }
    return disk();
  };
  auto body = disk();
  EXPECT_EQ(body["status"], "healthy") << body.dump();
  EXPECT_EQ(body["disk"]["free_bytes"], std::int64_t{64} << 20);  // measured before the interface answered

  free->store(std::int64_t{1} << 20);
  body = wait_for("low");
  EXPECT_EQ(body["disk"]["status"], "low") << body.dump();
  EXPECT_EQ(body["status"], "degraded");
  EXPECT_EQ(body["disk"]["free_bytes"], std::int64_t{1} << 20);
  free->store(-1);  // the last figure stands
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(disk()["disk"]["status"], "low");
  free->store(std::int64_t{100} << 20);
  body = wait_for("ok");
  EXPECT_EQ(body["disk"]["status"], "ok") << body.dump();
  EXPECT_EQ(body["status"], "healthy");

  engine.runtime().block_on(stop_embedded_server(std::move(*handle)));
  engine.shutdown();
}

TEST(EmbeddedServer, LockedVaultStartsWithoutTheDatabaseAndServesTheVaultRoutes) {
  test::TempDir dir("gb-host-vault");
  std::ofstream(dir.path() / "vault.meta") << "{}";
  std::ofstream(dir.path() / ".vault_locked") << "";
  EngineRuntime engine(2);
  auto config = quiet_engine_config(dir.path());
  // Capture wants the database; with the vault locked it must stay off even when asked for.
  config.enable_input_capture = true;
  auto handle = engine.runtime().block_on(start_embedded_server(engine, config));
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_FALSE(handle->ui_recorder);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "db.sqlite"));
  EXPECT_EQ(get(handle->port, "/health").status, 200);
  auto gated = get(handle->port, "/vision/status");
  EXPECT_EQ(gated.status, 423) << gated.body;
  engine.runtime().block_on(stop_embedded_server(std::move(*handle)));
}

// The vault encrypts db.sqlite and then its log: a lock must find every committed delete in
// db.sqlite and no connection left that could fold the log into the file while it is being
// encrypted. Rows deleted while a reader holds the log are the hard case: the reader's snapshot
// keeps the deletes in the log, and a reader that ends while the vault reads the file makes the
// last close of the database checkpoint into it then, so the encrypted copy is torn and the log
// is gone, and the unlock brings back deleted rows over broken indexes. The file is large enough
// for its encryption to take a while.
TEST(EmbeddedServer, RowsDeletedWhileAReaderHeldTheLogStayDeletedThroughLockAndUnlock) {
  test::TempDir dir("gb-host-vault-wal");
  std::atomic<bool> unlocked = false;
  EngineRuntime engine(2);
  auto config = quiet_engine_config(dir.path());
  config.on_vault_unlocked = [&unlocked] { unlocked = true; };
  auto handle = engine.runtime().block_on(start_embedded_server(engine, config));
  ASSERT_TRUE(handle) << handle.error().message;
  const std::uint16_t port = handle->port;
  const auto now = std::chrono::floor<std::chrono::seconds>(base::now_utc());
  const auto at = [&](std::chrono::seconds ago) { return base::format_rfc3339(now - ago); };
  // The frames near the start of the file, 64 MB of other rows after them, all in db.sqlite.
  test::exec_on_engine_db(dir.path(),
                          "INSERT INTO frames (id, offset_index, timestamp, device_name, full_text) VALUES "
                          "(1, 0, '" + at(120s) + "', 'monitor_1', 'gone'), (2, 0, '" + at(110s) +
                              "', 'monitor_1', 'gone too'), (3, 0, '" + at(10s) +
                              "', 'monitor_1', 'kept');"
                              "CREATE TABLE filler(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                              "FROM n WHERE i < 64) INSERT INTO filler SELECT zeroblob(1048576) FROM n;"
                              "PRAGMA wal_checkpoint(TRUNCATE);");

  db::Connection reader = test::open_engine_db(dir.path());
  ASSERT_TRUE(reader.execute("BEGIN; SELECT COUNT(*) FROM frames;"));
  const auto post = [port](const std::string& path, const nlohmann::json& body) {
    return test::http_request(port, "POST", path, body.dump(), {{"content-type", "application/json"}});
  };
  const auto deleted = post("/data/delete-range", {{"start", at(121s)}, {"end", at(100s)}});
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  ASSERT_EQ(post("/vault/setup", {{"password", "pw"}}).status, 200u);
  const auto vault_status = [port] { return nlohmann::json::parse(test::http_request(port, "GET", "/vault/status").body); };
  // The reader ends a moment after the lock began.
  std::thread finishing([&] {
    for (int i = 0; i < 500 && vault_status()["state"].is_string(); ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(reader.execute("COMMIT"));
    reader.close();
  });
  const auto locked = post("/vault/lock", nlohmann::json::object());
  finishing.join();
  ASSERT_EQ(locked.status, 200u) << locked.body;
  const auto settled = [&] {
    for (int i = 0; i < 3000 && vault_status()["state"].is_object(); ++i) std::this_thread::sleep_for(10ms);
    return vault_status();
  };
  const auto after_lock = settled();
  ASSERT_EQ(after_lock["state"], "locked") << after_lock;
  EXPECT_FALSE(after_lock.contains("migration_error")) << after_lock;
  ASSERT_EQ(post("/vault/unlock", {{"password", "pw"}}).status, 200u);
  for (int i = 0; i < 3000 && !unlocked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(unlocked);

  EXPECT_EQ(test::text_on_engine_db(dir.path(), "SELECT group_concat(id) FROM frames"), "3");
  EXPECT_EQ(test::text_on_engine_db(dir.path(), "PRAGMA integrity_check"), "ok");
  engine.runtime().block_on(stop_embedded_server(std::move(*handle)));
}

}  // namespace
}  // namespace glimmerbox::engine::host
