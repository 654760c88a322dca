// Cloud sync as the user meets it: the application starts through its own setup with its real
// engine in the same process, the password is kept by gnome-keyring on a private session bus,
// and the sync service is the loopback stand-in (which decrypts what it receives). The pages'
// commands set sync up, show the account and lock it again; the next start resumes sync and
// the cloud archive by itself, and an archive pass moves aged media to the service while the
// frames stay searchable here.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sodium.h>

#include "engine_probe.h"
#include "running_app.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/embedded_engine.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "glimmerbox/test/xvfb_display.h"
#include "sync/fake_sync_service.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::wait_until;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kPassword = "correct horse battery";

base::Result<base::ProcessOutput> run_tool(std::string program, std::vector<std::string> args, const Env& env,
                                           std::string input = {}) {
  base::ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env_changes = env;
  options.stdout_mode = base::OutputMode::kPipe;
  options.stderr_mode = base::OutputMode::kPipe;
  return base::run_process(options, 20s, std::move(input));
}

std::string from_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(), text.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

using e2e::RunningApp;

class CloudSyncE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gnome-keyring-daemon", "secret-tool", "/usr/bin/python3");
    auto bus = test::DbusSessionBus::start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(*bus);
    fs::create_directories(home_);
    env_ = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()}};
    for (const auto& [name, value] : env_) scoped_.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), *value));
    auto keyring = run_tool("gnome-keyring-daemon", {"--unlock", "--components=secrets"}, env_, "keyring-password");
    ASSERT_TRUE(keyring && keyring->status.code == 0) << (keyring ? keyring->err : keyring.error().message);
    ASSERT_TRUE(bus_->wait_for_name("org.freedesktop.secrets"));
    fake_ = std::make_unique<test::FakeSyncService>(kPassword);
    scoped_.push_back(std::make_unique<test::ScopedEnv>("GLIMMERBOX_SYNC_API_URL", fake_->url()));
    scoped_.push_back(std::make_unique<test::ScopedEnv>("GLIMMERBOX_DATA_DIR", data_.string()));
    fs::create_directories(data_ / "data");
    SettingsStore settings = SettingsStore::defaults();
    settings.recording.port = port_;
    settings.recording.disable_vision = true;
    settings.recording.disable_audio = true;
    settings.user.token = "token-of-ada";
    std::ofstream(data_ / "store.bin") << base::dump_json(Json{{"settings", settings.to_json()}});
  }

  Json store_file() const { return Json::parse(test::read_file(data_ / "store.bin")); }
  std::optional<std::string> keyring_password() const {
    auto found = run_tool("secret-tool", {"lookup", "service", "glimmerbox-cloud-sync", "account", "sync-password"}, env_);
    if (!found || found->status.code != 0) return std::nullopt;
    return found->out;
  }
  void exec(const std::string& sql) {
    auto options = db::database_connect_options((data_ / "db.sqlite").string());
    ASSERT_TRUE(options) << options.error().message;
    auto c = db::Connection::open(*options);
    ASSERT_TRUE(c) << c.error().message;
    auto done = c->execute(sql);
    ASSERT_TRUE(done) << done.error().message << ": " << sql;
  }

  test::TempDir dir_{"gb-cloud-sync"};
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = dir_.path() / "data";
  std::uint16_t port_ = integration::free_port();
  std::unique_ptr<test::DbusSessionBus> bus_;
  Env env_;
  std::vector<std::unique_ptr<test::ScopedEnv>> scoped_;
  std::unique_ptr<test::FakeSyncService> fake_;
};

TEST_F(CloudSyncE2e, SetUpResumesByItselfArchivesAgedMediaAndLocks) {
  {
    RunningApp first(port_, std::shared_ptr<CredentialStore>(make_secret_service_store()));
    ASSERT_TRUE(first.app->setup());
    first.dispatcher.install();
    ASSERT_TRUE(wait_until([&] { return integration::engine_healthy(port_); }, 60s));

    // Before set-up: the local values only, and nothing is asked of the service.
    auto status = first.invoke("get_sync_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(Json::parse(*status)["storageUsed"], Json());
    EXPECT_EQ(first.invoke("get_sync_devices"), CommandAnswer("[]"));

    // The first device of the account creates its key.
    EXPECT_EQ(first.invoke("init_sync", {{"password", kPassword}}), CommandAnswer("true"));
    EXPECT_EQ(integration::engine_get_json(port_, "/sync/status")["enabled"], true) << "the engine's sync was started too";
    EXPECT_EQ(keyring_password(), kPassword);
    EXPECT_EQ(store_file()["cloud_sync"], Json::parse(R"({"enabled":true,"encrypted_password":""})"));
    EXPECT_EQ(test::read_file(data_ / "store.bin").find(kPassword), std::string::npos);

    status = first.invoke("get_sync_status");
    ASSERT_TRUE(status) << status.error();
    const Json shown = Json::parse(*status);
    EXPECT_EQ(shown["enabled"], true);
    EXPECT_EQ(shown["deviceCount"], 1);
    EXPECT_TRUE(shown["storageUsed"].is_number()) << shown.dump();
    auto devices = first.invoke("get_sync_devices");
    ASSERT_TRUE(devices) << devices.error();
    const Json listed = Json::parse(*devices);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["isCurrent"], true);
    EXPECT_EQ(listed[0]["deviceOs"], "linux");
  }

  // The next start, with the archive switched on the older way: nothing is asked of the user.
  // (Through the process's one store of the file: it keeps the file's contents for its life.)
  {
    auto store = get_store();
    ASSERT_TRUE(store) << store.error().message;
    Json settings = (*store)->get("settings").value_or(Json());
    settings["cloudArchiveEnabled"] = true;
    settings["cloudArchiveRetentionDays"] = 2;
    (*store)->set("settings", std::move(settings));
    ASSERT_TRUE((*store)->save());
  }
  ASSERT_EQ(store_file()["settings"]["cloudArchiveRetentionDays"], 2);
  const std::string aged = base::format_rfc3339(base::now_utc() - 72h);
  const std::string young = base::format_rfc3339(base::now_utc() - 1h);
  const std::string old_video = (data_ / "data" / "old.mp4").string();
  const std::string young_snapshot = (data_ / "data" / "young.jpg").string();
  std::ofstream(old_video, std::ios::binary) << std::string(300000, 'v');
  std::ofstream(young_snapshot, std::ios::binary) << std::string(2000, 'j');

  RunningApp second(port_, std::shared_ptr<CredentialStore>(make_secret_service_store()));
  test::LogCapture log("brindlewood::sync");
  ASSERT_TRUE(second.app->setup());
  second.dispatcher.install();
  ASSERT_TRUE(wait_until([&] { return integration::engine_healthy(port_); }, 60s));
  exec("INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '" + old_video + "', 'monitor_1')");
  exec("INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, device_name, app_name, full_text) VALUES "
       "(1, 1, 0, '" + aged + "', 'monitor_1', 'Editor', 'quarterly zeppelin budget'), "
       "(2, NULL, 0, '" + young + "', 'monitor_1', 'Editor', 'young zeppelin notes')");
  exec("UPDATE frames SET snapshot_path = '" + young_snapshot + "' WHERE id = 2");

  ASSERT_TRUE(wait_until([&] { return integration::engine_get_json(port_, "/sync/status")["enabled"] == true; }, 90s))
      << "engine sync was not resumed";
  ASSERT_TRUE(wait_until([&] { return integration::engine_get_json(port_, "/archive/status")["enabled"] == true; }, 90s))
      << "the archive was not started";
  // The application logs the start once the engine's answer is back, a moment after the
  // engine's status already says so.
  EXPECT_TRUE(wait_until([&] { return log.contains("info: cloud sync auto-started for existing user"); }, 5s));
  EXPECT_TRUE(wait_until([&] { return log.contains("info: cloud archive auto-started (retention=2d)"); }, 5s));
  EXPECT_EQ(store_file()["cloud_archive"], Json::parse(R"({"enabled":true,"retention_days":2})"));
  auto status = second.invoke("get_sync_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(Json::parse(*status)["storageUsed"].is_number()) << *status;

  // The archive pass: the aged chunk goes to the service, whole and sealed, and its rows leave
  // with the clean-up; the young snapshot stays.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(old_video); }, 120s)) << integration::engine_get_json(port_, "/archive/status").dump();
  std::optional<Json> media;
  const nlohmann::json report = fake_->report();
  for (const auto& blob : report["blobs"]) {
    if (blob["blob_type"] == "frames") media = Json::parse(blob.dump());
  }
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ((*media)["check"]["decrypted"], true);
  EXPECT_EQ(from_base64((*media)["check"]["plaintext"].get<std::string>()), std::string(300000, 'v'));
  EXPECT_TRUE(fs::exists(young_snapshot));
  ASSERT_TRUE(wait_until([&] { return !integration::engine_get_json(port_, "/archive/status")["last_cleanup"].is_null(); }, 60s))
      << integration::engine_get_json(port_, "/archive/status").dump();
  const Json found = integration::engine_get_json(port_, "/search?q=zeppelin&content_type=ocr&limit=10");
  ASSERT_TRUE(found.is_object()) << "search failed";
  EXPECT_EQ(found["pagination"]["total"], 1) << found.dump();

  // Locking forgets the password everywhere.
  EXPECT_EQ(second.invoke("lock_sync"), CommandAnswer("null"));
  EXPECT_EQ(integration::engine_get_json(port_, "/sync/status")["enabled"], false);
  EXPECT_EQ(keyring_password(), std::nullopt);
  EXPECT_EQ(store_file()["cloud_sync"]["enabled"], false);
  EXPECT_EQ(second.invoke("trigger_sync"), CommandAnswer(std::unexpected(std::string("sync is not enabled"))));
}

// Without a Secret Service the password cannot be kept: sync works for this run, and the user
// is told that it will not resume by itself.
TEST(CloudSyncWithoutKeyring, InitSyncSaysThePasswordCouldNotBeKept) {
  GLIMMERBOX_REQUIRE_TOOL("/usr/bin/python3");
  test::TempDir dir("gb-cloud-sync-nokeyring");
  test::ScopedEnv data("GLIMMERBOX_DATA_DIR", (dir.path() / "data").string());
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  test::FakeSyncService fake(kPassword);
  test::ScopedEnv service("GLIMMERBOX_SYNC_API_URL", fake.url());
  fs::create_directories(dir.path() / "data");
  SettingsStore settings = SettingsStore::defaults();
  settings.recording.port = integration::free_port();  // no engine there
  settings.user.token = "token-of-bob";
  std::ofstream(dir.path() / "data" / "store.bin") << base::dump_json(Json{{"settings", settings.to_json()}});

  RunningApp app(settings.recording.port, std::shared_ptr<CredentialStore>(make_secret_service_store()));
  ASSERT_TRUE(app.app->setup());
  app.dispatcher.install();
  auto answer = app.invoke("init_sync", {{"password", kPassword}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("sync is set up until the application quits, but the password could not be saved: "))
      << answer.error();
  auto status = app.invoke("get_sync_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(Json::parse(*status)["enabled"], true);
  EXPECT_TRUE(Json::parse(*status)["storageUsed"].is_number());
  EXPECT_FALSE(Json::parse(test::read_file(dir.path() / "data" / "store.bin")).contains("cloud_sync"));
}

}  // namespace
}  // namespace glimmerbox::app
