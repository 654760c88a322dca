// The model-hub cache client against a loopback hub that speaks the resolve protocol: a HEAD
// answered with the commit, the ETag and a redirect to the storage address, then the GET.
#include "glimmerbox/audio/stt/model_hub.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::audio::stt {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttpServer;

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

std::string sha256_hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A hub holding one file. `etag` is what it claims as the file's ETag; `blob_status` is how the
// storage address answers.
struct FakeHub {
  std::string content = std::string(200'000, 'w');
  std::string etag = sha256_hex(content);
  int blob_status = 200;
  int head_status = 302;

  LoopbackHttpServer server{[this](const test::ReceivedRequest& request, LoopbackHttpServer::Connection& conn) {
    if (request.method == "HEAD" && request.target == "/org/model/resolve/main/ggml-tiny.bin") {
      conn.write(fmt::format(
          "HTTP/1.1 {} X\r\nX-Repo-Commit: {}\r\nX-Linked-Etag: \"{}\"\r\nLocation: /storage/blob\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n",
          head_status, kCommit, etag));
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
