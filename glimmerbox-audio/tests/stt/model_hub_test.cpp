// The model-hub cache client against a loopback hub that speaks the resolve protocol: a HEAD
// answered with the commit, the ETag and a redirect to the storage address, then the GET.
#include "glimmerbox/audio/stt/model_hub.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "stt_test_helpers.h"

namespace glimmerbox::audio::stt {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttpServer;

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

using testing::sha256_hex;

// A hub holding one file. `etag` is what it claims as the file's ETag; `blob_status` is how the
// storage address answers.
struct FakeHub {
  std::string content = std::string(200'000, 'w');
  std::string etag = sha256_hex(content);
  int blob_status = 200;
  int head_status = 302;
  std::string location = "/storage/blob";

  LoopbackHttpServer server{[this](const test::ReceivedRequest& request, LoopbackHttpServer::Connection& conn) {
    if (request.method == "HEAD" && request.target == "/org/model/resolve/main/ggml-tiny.bin") {
      conn.write(fmt::format(
          "HTTP/1.1 {} X\r\nX-Repo-Commit: {}\r\nX-Linked-Etag: \"{}\"\r\nLocation: {}\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n",
          head_status, kCommit, etag, location));
    } else if (request.method == "GET" && request.target == "/storage/blob") {
      conn.respond(blob_status, blob_status == 200 ? content : "<html>storage error</html>");
    } else {
      conn.respond(404, "not found");
    }
  }};
};

class ModelHubTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  FakeHub hub_;
  std::shared_ptr<base::HttpClient> http_ = std::make_shared<base::HttpClient>();

  ModelHub client(std::string endpoint = {}) {
    HubSettings settings;
    settings.endpoint = endpoint.empty() ? hub_.server.url("") : endpoint;
    settings.cache_dir = dir_.path();
    return ModelHub(settings, http_);
  }
  fs::path repo_dir() const { return dir_.path() / "models--org--model"; }
  // Every regular file left in the repository's folder, links not followed.
  std::vector<std::string> files_left() const {
    std::vector<std::string> files;
    if (!fs::exists(repo_dir())) return files;
    for (const auto& entry : fs::recursive_directory_iterator(repo_dir())) {
      if (entry.is_regular_file() || entry.is_symlink()) files.push_back(fs::relative(entry.path(), repo_dir()).string());
    }
    return files;
  }
};

TEST_F(ModelHubTest, DownloadsIntoTheHubLayoutOnceAndThenServesTheCache) {
  auto hub = client();
  auto path = hub.get("org/model", "ggml-tiny.bin");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, repo_dir() / "snapshots" / std::string(kCommit) / "ggml-tiny.bin");
  EXPECT_TRUE(fs::is_symlink(*path));
  EXPECT_EQ(fs::canonical(*path), fs::canonical(repo_dir() / "blobs" / hub_.etag));
  EXPECT_EQ(test::read_file(*path), hub_.content);
  EXPECT_EQ(test::read_file(repo_dir() / "refs" / "main"), kCommit);
  const auto requests = hub_.server.requests().size();

  auto again = hub.get("org/model", "ggml-tiny.bin");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(hub_.server.requests().size(), requests) << "a cached file is served without the network";

  // Another client with an unreachable hub finds the file too.
  auto offline = client("http://127.0.0.1:1");
  auto cached = offline.get("org/model", "ggml-tiny.bin");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, *path);
}

TEST_F(ModelHubTest, FailedDownloadsLeaveNothingInTheCache) {
  struct Case {
    const char* what;
    int head_status;
    int blob_status;
    bool wrong_etag;
    base::ErrorCode code;
    const char* message_part;
  };
  const Case cases[] = {
      {"storage answers 500 with a page", 302, 500, false, base::ErrorCode::kUnavailable, "downloading ggml-tiny.bin"},
      {"content does not match the SHA-256 ETag", 302, 200, true, base::ErrorCode::kIo, "does not match"},
      {"file unknown to the hub", 404, 200, false, base::ErrorCode::kNotFound, "HTTP 404"},
      {"gated repository", 401, 200, false, base::ErrorCode::kPermissionDenied, "HTTP 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(repo_dir());
    hub_.head_status = c.head_status;
    hub_.blob_status = c.blob_status;
    hub_.etag = c.wrong_etag ? sha256_hex("other bytes") : sha256_hex(hub_.content);
    auto hub = client();
    auto path = hub.get("org/model", "ggml-tiny.bin");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, c.code);
    EXPECT_NE(path.error().message.find(c.message_part), std::string::npos) << path.error().message;
    EXPECT_EQ(files_left(), std::vector<std::string>{});
    EXPECT_FALSE(hub.cached("org/model", "ggml-tiny.bin"));
  }
}

TEST_F(ModelHubTest, RepositoryIdsAndFileNamesCannotLeaveTheCache) {
  auto hub = client();
  for (auto [repo, file] : {std::pair{"../model", "ggml-tiny.bin"}, {"org/..", "ggml-tiny.bin"}, {"nomodel", "f"},
                            {"org/model", "../../escape.bin"},
                            {"org/model", "/etc/passwd"}}) {
    SCOPED_TRACE(fmt::format("{} {}", repo, file));
    auto path = hub.get(repo, file);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, base::ErrorCode::kInvalidInput);
    auto cached = hub.cached(repo, file);
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error().code, base::ErrorCode::kInvalidInput);
  }
  EXPECT_TRUE(hub_.server.requests().empty());
}

// Every Authorization header a server has received, from its request number `from` on.
std::vector<std::string> authorizations(const LoopbackHttpServer& server, std::size_t from = 0) {
  std::vector<std::string> seen;
  const auto requests = server.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    for (auto& value : requests[i].header_values("Authorization")) seen.push_back(value);
  }
  return seen;
}

TEST_F(ModelHubTest, TheTokenGoesOnlyToTheOfficialHubNeverToAMirrorOrAStorageHost) {
  // The same loopback hub plays the official hub (it is named as such) or a mirror (it is not).
  struct Case {
    const char* what;
    bool official;
    std::vector<std::string> expected;
  };
  for (const auto& c : {Case{"official hub: metadata and same-origin download", true, {"Bearer hf_secret", "Bearer hf_secret"}},
                        Case{"mirror", false, {}}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(repo_dir());
    const auto before = hub_.server.requests().size();
    HubSettings settings;
    settings.endpoint = hub_.server.url("") + "/";
    settings.cache_dir = dir_.path();
    settings.token = "hf_secret";
    if (c.official) settings.official_endpoint = hub_.server.url("");
    ModelHub hub(settings, http_);
    auto path = hub.get("org/model", "ggml-tiny.bin");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(authorizations(hub_.server, before), c.expected);
  }

  // The official hub redirects the download to another host: that host never sees the token.
  FakeHub storage;
  fs::remove_all(repo_dir());
  hub_.location = storage.server.url("/storage/blob");
  HubSettings settings;
  settings.endpoint = settings.official_endpoint = hub_.server.url("");
  settings.cache_dir = dir_.path();
  settings.token = "hf_secret";
  auto path = ModelHub(settings, http_).get("org/model", "ggml-tiny.bin");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(storage.server.requests().size(), 1u);
  EXPECT_EQ(authorizations(storage.server), std::vector<std::string>{});
}

TEST_F(ModelHubTest, SettingsFromTheEnvironmentReadTheTokenFileButAMirrorNeverSeesIt) {
  fs::create_directories(dir_.path() / "home");
  std::ofstream(dir_.path() / "home" / "token") << "hf_from_file\n";
  test::ScopedEnv hub_cache("HF_HUB_CACHE", std::nullopt);
  test::ScopedEnv home("HF_HOME", (dir_.path() / "home").string());
  test::ScopedEnv endpoint("HF_ENDPOINT", hub_.server.url(""));
  const auto settings = HubSettings::from_environment();
  EXPECT_EQ(settings.cache_dir, dir_.path() / "home" / "hub");
  EXPECT_EQ(settings.endpoint, hub_.server.url(""));
  EXPECT_EQ(settings.token, std::optional<std::string>("hf_from_file"));
  auto path = ModelHub(settings, http_).get("org/model", "ggml-tiny.bin");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_FALSE(hub_.server.requests().empty());
  EXPECT_EQ(authorizations(hub_.server), std::vector<std::string>{});

  test::ScopedEnv no_endpoint("HF_ENDPOINT", std::nullopt);
  fs::remove(dir_.path() / "home" / "token");
  const auto defaults = HubSettings::from_environment();
  EXPECT_EQ(defaults.endpoint, kOfficialHubEndpoint);
  EXPECT_EQ(defaults.token, std::nullopt);
}

TEST(ModelHubCacheDir, FollowsTheEnvironment) {
  test::ScopedEnv hub_cache("HF_HUB_CACHE", std::nullopt);
  {
    test::ScopedEnv home("HF_HOME", "/data/hf");
    EXPECT_EQ(default_hub_cache_dir(), fs::path("/data/hf/hub"));
  }
  test::ScopedEnv home("HF_HOME", std::nullopt);
  test::ScopedEnv xdg("XDG_CACHE_HOME", "/x/cache");
  EXPECT_EQ(default_hub_cache_dir(), fs::path("/x/cache/huggingface/hub"));
}

}  // namespace
}  // namespace glimmerbox::audio::stt
