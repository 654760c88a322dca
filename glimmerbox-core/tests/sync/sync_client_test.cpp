// The sync client, manager and their answers, against the loopback stand-in for the service
// (which decrypts what we upload with its own implementation) and against scripted answers.

#include "glimmerbox/core/sync/sync_client.h"
#include "glimmerbox/core/sync/sync_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "sync/fake_sync_service.h"

namespace glimmerbox::core::sync {
namespace {

using nlohmann::json;

SyncClientConfig config_for(const std::string& url, const std::string& token = "token-a",
                            const std::string& device = "device-1") {
  SyncClientConfig config = SyncClientConfig::make(token, device, "host", "linux");
  config.api_base_url = url;
  config.retry_unit = std::chrono::milliseconds(10);
  return config;
}

class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("python3");
    fake_.emplace("sync password");
  }

  std::shared_ptr<SyncManager> unlocked(const std::string& device = "device-1") {
    auto manager = SyncManager::create(config_for(fake_->url(), "token-a", device));
    EXPECT_TRUE(manager) << manager.error().display();
    auto init = runtime_.block_on((*manager)->initialize("sync password"));
    EXPECT_TRUE(init) << init.error().display();
    return *manager;
  }

  json requests_to(const std::string& path) {
    json out = json::array();
    const json report = fake_->report();
    for (const json& r : report["requests"]) {
      if (r["path"].get<std::string>().starts_with(path)) out.push_back(r);
    }
    return out;
  }

  base::Runtime runtime_;
  std::optional<test::FakeSyncService> fake_;
};

TEST_F(SyncClientTest, FirstDeviceCreatesTheKeyAndASecondUnlocksIt) {
  auto first = SyncManager::create(config_for(fake_->url()));
  ASSERT_TRUE(first);
  auto created = runtime_.block_on((*first)->initialize("sync password"));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(*created);
  const json inits = requests_to("/init");
  ASSERT_EQ(inits.size(), 2u);
  // Registration carries the identity only; the key upload adds the three wrapped-key texts.
  EXPECT_EQ(json::parse(inits[0]["body"].get<std::string>()),
            (json{{"device_id", "device-1"}, {"device_name", "host"}, {"device_os", "linux"}}));
  const json second = json::parse(inits[1]["body"].get<std::string>());
  EXPECT_EQ(second["salt"].get<std::string>().size(), 44u);
  EXPECT_EQ(second["encrypted_master_key"].get<std::string>().size(), 64u);
  EXPECT_EQ(second["master_key_nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(inits[0]["authorization"], "Bearer token-a");
  EXPECT_EQ(inits[0]["device_id"], "device-1");

  auto other = SyncManager::create(config_for(fake_->url(), "token-a", "device-2"));
  ASSERT_TRUE(other);
  auto wrong = runtime_.block_on((*other)->initialize("not the password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, SyncErrorKind::kCrypto);
  EXPECT_FALSE(runtime_.block_on((*other)->is_unlocked()));
  auto existing = runtime_.block_on((*other)->initialize("sync password"));
  ASSERT_TRUE(existing) << existing.error().display();
  EXPECT_FALSE(*existing);

  // A blob one device seals, the other opens; the service's own decryption agrees.
  auto id = runtime_.block_on((*first)->upload_blob("shared bytes", BlobType::kTranscripts, "2025-01-01T00:00:00+00:00",
                                                    "2025-01-01T00:00:01+00:00", std::nullopt));
  ASSERT_TRUE(id) << id.error().display();
  auto got = runtime_.block_on((*other)->download_blobs(std::nullopt, std::nullopt, std::nullopt, 100));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->blobs.size(), 1u);
  EXPECT_EQ(got->blobs[0].plaintext, "shared bytes");
  EXPECT_EQ(got->blobs[0].blob_id, id->blob_id);
}

TEST_F(SyncClientTest, UploadSendsWhatTheServiceCanCheckIndependently) {
  auto manager = unlocked();
  // Long enough for the word splitter's 16-byte blocks: capitals, punctuation and non-ASCII
  // letters at every offset of a block, and words that run across blocks; the plaintext spans
  // many SHA-256 blocks.
  std::string text = "Grüße aus Köln, hello WORLD it's a test";
  for (int i = 0; i < 40; ++i) {
    text += " QuarterlyReview" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x') +
            (i % 3 == 0 ? ",über-Straße" : ";budget\tNOTES") + (i % 5 == 0 ? "\u00a0" : "_") + "İstanbul";
  }
  std::string plaintext;
  while (plaintext.size() < 100'000) plaintext += text;
  auto id = runtime_.block_on(manager->upload_blob(plaintext, BlobType::kPipeConfig, "t0", "t1", text));
  ASSERT_TRUE(id) << id.error().display();
  auto bare = runtime_.block_on(manager->upload_blob("more", BlobType::kPipeConfig, "t0", "t1", std::nullopt));
  ASSERT_TRUE(bare);

  const json report = fake_->report();
  ASSERT_EQ(report["blobs"].size(), 2u);
  const json& blob = report["blobs"][0];
  EXPECT_TRUE(blob["check"]["decrypted"]);
  EXPECT_TRUE(blob["check"]["checksum_ok"]);
  EXPECT_TRUE(blob["check"]["size_ok"]);  // size_bytes is the ciphertext's length
  EXPECT_EQ(blob["search_tokens"], fake_->tokens(text));
  EXPECT_EQ(blob["time_start"], "t0");
  EXPECT_FALSE(report["blobs"][1]["had_search_tokens_key"]);  // left out, not empty or null
  // The presigned PUT carries no credential.
  const json puts = requests_to("/storage/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(puts[0]["authorization"].is_null());
  EXPECT_EQ(puts[0]["x_upsert"], "true");
  EXPECT_EQ(puts[0]["content_type"], "application/octet-stream");
}

TEST_F(SyncClientTest, TransfersRetryWhatMayPassAndStopAtRefusals) {
  auto manager = unlocked();
  struct Case {
    const char* faults;
    bool ok;
    std::size_t puts;
    std::string error;
  };
  const Case cases[] = {
      {R"([{"method": "PUT", "path": "/storage/", "action": "status", "status": 503, "times": 1}])", true, 2, ""},
      {R"([{"method": "PUT", "path": "/storage/", "action": "drop", "times": 2}])", true, 3, ""},
      {R"([{"method": "PUT", "path": "/storage/", "action": "status", "status": 403, "body": "denied", "times": 3}])",
       false, 1, "server error: S3 upload failed with status: 403 Forbidden body: denied"},
      {R"([{"method": "PUT", "path": "/storage/", "action": "status", "status": 503, "body": "busy", "times": 3}])",
       false, 3, "server error: S3 upload failed with status: 503 Service Unavailable body: busy"},
      {R"([{"method": "POST", "path": "/upload", "action": "no_upload_url", "times": 1}])", false, 0,
       "server error: missing upload_url"},
      {R"([{"method": "POST", "path": "/upload", "action": "status", "status": 401, "times": 1}])", false, 0,
       "authentication failed: unauthorized"},
      {R"([{"method": "POST", "path": "/upload", "action": "status", "status": 403, "body": "{\"success\": false, \"error\": \"quota exceeded\"}", "times": 1}])",
       false, 0, "server error: quota exceeded"},
      {R"([{"method": "POST", "path": "/upload", "action": "status", "status": 403, "body": "<html>no</html>", "content_type": "text/html", "times": 1}])",
       false, 0, "server error: forbidden"},
      {R"([{"method": "POST", "path": "/upload", "action": "status", "status": 500, "body": "<html>oops</html>", "content_type": "text/html", "times": 1}])",
       false, 0, "serialization error: failed to parse response: "},
  };
  std::size_t puts_before = 0;
  for (const Case& c : cases) {
    fake_->set_faults(c.faults);
    auto id = runtime_.block_on(manager->upload_blob("x", BlobType::kOcr, "t0", "t1", std::nullopt));
    EXPECT_EQ(id.has_value(), c.ok) << c.faults;
    if (!c.ok) {
      EXPECT_TRUE(id.error().display().starts_with(c.error)) << id.error().display();
    }
    const std::size_t puts = requests_to("/storage/").size();
    EXPECT_EQ(puts - puts_before, c.puts) << c.faults;
    puts_before = puts;
  }
  fake_->set_faults("[]");
}

TEST_F(SyncClientTest, ApiCallsRetryOnlyWithoutAnAnswer) {
  auto manager = unlocked();
  test::LogCapture log("glimmerbox_core::sync::client");
  // No answer at all: three attempts, two announced waits, then the transport's error.
  fake_->set_faults(R"([{"method": "POST", "path": "/download", "action": "drop", "times": 100}])");
  auto unanswered = runtime_.block_on(manager->download_blobs(std::nullopt, std::nullopt, std::nullopt, 1));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().kind, SyncErrorKind::kNetwork);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: POST /download retry 2/3 after 20ms",
                                                   "warning: POST /download retry 3/3 after 40ms"}));
  fake_->set_faults("[]");
  auto answered = runtime_.block_on(manager->download_blobs(std::nullopt, std::nullopt, std::nullopt, 1));
  ASSERT_TRUE(answered) << answered.error().display();
  // An answer of any status ends the attempts.
  fake_->set_faults(R"([{"method": "POST", "path": "/download", "action": "status", "status": 503, "body": "<html>x</html>", "times": 3}])");
  const std::size_t before = requests_to("/download").size();
  auto refused = runtime_.block_on(manager->download_blobs(std::nullopt, std::nullopt, std::nullopt, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SyncErrorKind::kSerialization);
  EXPECT_TRUE(refused.error().message.ends_with(" - body: <html>x</html>")) << refused.error().message;
  EXPECT_EQ(requests_to("/download").size() - before, 1u);
  fake_->set_faults("[]");
}

TEST_F(SyncClientTest, OneBadBlobDoesNotCostTheOthers) {
  auto manager = unlocked();
  for (int i = 0; i < 6; ++i) {
    auto id = runtime_.block_on(manager->upload_blob("blob " + std::to_string(i), BlobType::kOcr,
                                                     "2025-01-01T00:00:0" + std::to_string(i) + "+00:00",
                                                     "2025-01-01T00:00:0" + std::to_string(i) + "+00:00", std::nullopt));
    ASSERT_TRUE(id) << id.error().display();
  }
  fake_->set_faults(R"([{"listing": "bad_nonce", "index": 0}, {"listing": "wrong_checksum", "index": 1},
                        {"listing": "http_url", "index": 2}, {"listing": "private_url", "index": 3},
                        {"listing": "missing", "index": 4}])");
  auto got = runtime_.block_on(manager->download_blobs(std::nullopt, std::nullopt, std::nullopt, 100));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->blobs.size(), 1u);
  EXPECT_EQ(got->blobs[0].plaintext, "blob 5");
  ASSERT_EQ(got->failures.size(), 5u);
  const std::vector<std::string> expected = {
      "data corruption: invalid nonce length: expected 12, got 8",
      "data corruption: checksum mismatch: expected 0000",
      "server error: refused download_url on host storage.example: not https",
      "server error: refused download_url on host 10.1.2.3: a private address",
      "server error: S3 download failed with status: 404 Not Found body: <Error>NoSuchKey</Error>",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(got->failures[i].error.display().starts_with(expected[i])) << got->failures[i].error.display();
  }
  // Nothing was sent to the refused addresses: the fetches that reached storage are the
  // good one, the three opened and refused ones and the 404's single attempt.
  std::size_t gets = 0;
  for (const json& r : requests_to("/storage/")) gets += r["method"] == "GET";
  EXPECT_EQ(gets, 4u);
  fake_->set_faults("[]");
}

TEST_F(SyncClientTest, LockWaitsForNothingAndRefusesWhatNeedsKeys) {
  auto manager = unlocked();
  runtime_.block_on(manager->lock());
  auto keys = runtime_.block_on(manager->keys());
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().display(), "key error: sync not initialized");
  const std::size_t before = fake_->report()["requests"].size();
  auto upload = runtime_.block_on(manager->upload_blob("x", BlobType::kOcr, "a", "b", std::nullopt));
  auto download = runtime_.block_on(manager->download_blobs(std::nullopt, std::nullopt, std::nullopt, 1));
  ASSERT_FALSE(upload);
  ASSERT_FALSE(download);
  EXPECT_EQ(upload.error().message, "sync not initialized");
  EXPECT_EQ(fake_->report()["requests"].size(), before);  // nothing sent
  runtime_.block_on(manager->lock());                      // locking twice is harmless
}

TEST_F(SyncClientTest, DevicesStatusAndDeletion) {
  auto manager = unlocked();
  auto devices = runtime_.block_on(manager->client().list_devices());
  ASSERT_TRUE(devices) << devices.error().display();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].device_id, "device-1");
  auto uploaded = runtime_.block_on(manager->upload_blob("four", BlobType::kOcr, "t0", "t1", std::nullopt));
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  auto status = runtime_.block_on(manager->client().get_status());
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->stats->total_blobs, 1u);
  EXPECT_EQ(status->quota->device_count, 1u);
  // The confirmation and the status report the same use of the account's storage.
  EXPECT_GT(uploaded->storage_used, 0u);
  EXPECT_EQ(status->quota->storage_used, uploaded->storage_used);
  EXPECT_GT(uploaded->storage_limit, uploaded->storage_used);
  auto missing = runtime_.block_on(manager->client().remove_device("no such & device"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "server error: no such device");
  EXPECT_TRUE(requests_to("/devices?")[0]["path"] == "/devices?device_id=no%20such%20%26%20device");
  EXPECT_TRUE(runtime_.block_on(manager->client().remove_device("device-1")));
  EXPECT_TRUE(runtime_.block_on(manager->client().delete_all_data()));
}

// Answers the fake does not give: scripted ones.
TEST(SyncClientAnswersTest, RecordsAreReadStrictly) {
  base::Runtime runtime;
  struct Case {
    std::string body;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {R"({"success": true})", true, ""},
      {R"({"success": true, "devices": null})", false, "serialization error: failed to parse response:"},
      {R"({"success": false})", false, "server error: list devices failed"},
      {R"({"devices": []})", false, "serialization error: failed to parse response:"},
      {R"({"success": true, "devices": [{"id": "1", "device_id": "d", "device_os": "linux"}]})", false,
       "serialization error: failed to parse response: devices[0]: missing field `created_at`"},
      {R"({"success": true, "success": true})", false, "serialization error: failed to parse response: duplicate field"},
  };
  for (const Case& c : cases) {
    test::LoopbackHttpServer server([&c](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& connection) {
      connection.respond(200, c.body, {{"Content-Type", "application/json"}});
    });
    auto client = SyncClient::create(config_for(server.url("")));
    ASSERT_TRUE(client);
    auto devices = runtime.block_on((*client)->list_devices());
    EXPECT_EQ(devices.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_TRUE(devices.error().display().starts_with(c.error)) << devices.error().display();
    }
  }
}

// A status answer is used only whole: quota and stats both present.
TEST(SyncClientAnswersTest, StatusNeedsQuotaAndStats) {
  base::Runtime runtime;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"success": true, "quota": {"storage_used": 5, "device_count": 2, "plan": "x"}, "stats": {"total_blobs": 1, "total_bytes": 5}})", ""},
      {R"({"success": true, "quota": {"storage_used": 5, "device_count": 2}})", "server error: missing stats"},
      {R"({"success": true, "stats": {"total_blobs": 1, "total_bytes": 5}})", "server error: missing quota"},
      {R"({"success": false, "error": "paused"})", "server error: paused"},
      {R"({"success": true, "quota": {"storage_used": 5}, "stats": {"total_blobs": 1, "total_bytes": 5}})",
       "serialization error: failed to parse response: quota: missing field `device_count`"},
  };
  for (const auto& [body, error] : cases) {
    test::LoopbackHttpServer server([&body](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& connection) {
      connection.respond(200, body, {{"Content-Type", "application/json"}});
    });
    auto client = SyncClient::create(config_for(server.url("")));
    ASSERT_TRUE(client);
    auto status = runtime.block_on((*client)->get_status());
    if (error.empty()) {
      ASSERT_TRUE(status) << status.error().display();
      EXPECT_EQ(status->quota->storage_used, 5u);
      EXPECT_EQ(status->quota->device_count, 2u);
    } else {
      ASSERT_FALSE(status) << body;
      EXPECT_TRUE(status.error().display().starts_with(error)) << status.error().display();
    }
  }
}

TEST(SyncClientAddressTest, CredentialsAndPresignedTransfersGoOnlyWhereTheyMay) {
  EXPECT_FALSE(SyncClient::create(config_for("http://sync.example/api/sync")));
  auto remote = SyncClient::create(config_for("https://sync.example/api/sync"));
  auto local = SyncClient::create(config_for("http://127.0.0.1:9/api/sync"));
  ASSERT_TRUE(remote && local);
  struct Case {
    const char* url;
    bool remote_ok;
    bool local_ok;
  };
  const Case cases[] = {
      {"https://bucket.storage.example/blob?sig=1", true, true},
      {"http://bucket.storage.example/blob", false, false},
      {"https://127.0.0.1/blob", false, true},
      {"http://localhost:8080/blob", false, true},
      {"https://[::1]/blob", false, true},
      {"https://10.0.0.7/blob", false, false},
      {"https://192.168.1.1/blob", false, false},
      {"https://169.254.169.254/latest", false, false},
      {"https://[fd00::1]/blob", false, false},
      {"https://user@127.0.0.1/blob", false, true},
      {"file:///etc/passwd", false, false},
      {"not a url", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*remote)->check_presigned_url(c.url, "download_url").has_value(), c.remote_ok) << c.url;
    EXPECT_EQ((*local)->check_presigned_url(c.url, "download_url").has_value(), c.local_ok) << c.url;
  }
}

TEST(SyncMachineIdTest, TheFileIsReadTrimmedOrMadeAnew) {
  test::TempDir dir;
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> id;  // empty: a new UUID
  };
  const Case cases[] = {
      {"  abc-123 \n", "abc-123"},
      {" \n\t", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string("\xff\xfe"), std::nullopt},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir.path() / "machine_id");
    if (c.content) std::ofstream(dir.path() / "machine_id") << *c.content;
    const std::string id = get_or_create_machine_id(dir.path());
    if (c.id) {
      EXPECT_EQ(id, *c.id);
    } else {
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(get_or_create_machine_id(dir.path()), id);  // stored
    }
  }
  // An unwritable folder gives a fresh id every time.
  const std::filesystem::path blocked = dir.path() / "file";
  std::ofstream(blocked) << "x";
  EXPECT_NE(get_or_create_machine_id(blocked / "sub"), get_or_create_machine_id(blocked / "sub"));
}

}  // namespace
}  // namespace glimmerbox::core::sync
