// The engine harness over its real interface: start on a free port with a private data folder,
// HTTP and WebSocket answers (judged partly by the npm `ws` client), then SIGTERM: the port
// closes and the database passes the sqlite3 shell's integrity check.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/silent_listener.h"
#include "glimmerbox/test/temp_dir.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
namespace base = glimmerbox::base;
using glimmerbox::test::HttpReply;
using glimmerbox::test::http_request;
using glimmerbox::test::LoopbackWebSocket;
using glimmerbox::test::loopback_port_accepts;

// One harness process on a free port, serving without capture.
class Harness : public glimmerbox::test::EngineHarness {
 public:
  explicit Harness(const std::filesystem::path& data_dir) : EngineHarness(data_dir, {"--disable-vision"}) {}
};

// Runs the npm client script; returns its JSON report.
nlohmann::json ws_client(unsigned short port, const std::string& path, int count, const std::string& origin = "") {
  base::ProcessOptions ensure;
  ensure.program = "bash";
  ensure.args = {std::string(GLIMMERBOX_ENGINE_TEST_SCRIPTS) + "/ensure_ws.sh"};
  auto installed = base::run_process(ensure, 180s);
  if (!installed || !installed->status.success()) {
    ADD_FAILURE() << "cannot install the ws client: " << (installed ? installed->err : installed.error().message);
    return {};
  }
  std::string modules = installed->out;
  while (!modules.empty() && (modules.back() == '\n' || modules.back() == ' ')) modules.pop_back();
  base::ProcessOptions run;
  run.program = "node";
  run.args = {std::string(GLIMMERBOX_ENGINE_TEST_SCRIPTS) + "/ws_client.mjs",
              "ws://127.0.0.1:" + std::to_string(port) + path, std::to_string(count)};
  if (!origin.empty()) run.args.push_back(origin);
  run.env_changes = {{"WS_NODE_MODULES", modules}};
  auto out = base::run_process(run, 60s);
  if (!out || !out->status.success()) {
    ADD_FAILURE() << "ws client failed: " << (out ? out->err : out.error().message);
    return {};
  }
  return nlohmann::json::parse(out->out);
}

class HarnessE2e : public ::testing::Test {
 protected:
  void SetUp() override { harness_.emplace(dir_.path()); }
  glimmerbox::test::TempDir dir_{"gb-engine-e2e"};
  std::optional<Harness> harness_;
};

TEST_F(HarnessE2e, ServesHealthAndWebSocketThenStopsCleanly) {
  GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  const unsigned short port = harness_->port();
  HttpReply health = http_request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.headers["content-type"], "application/json");
  auto body = nlohmann::json::parse(health.body);
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_EQ(body["frame_status"], "disabled");
  EXPECT_TRUE(body.contains("pool_stats"));

  {
    LoopbackWebSocket ws(port, "/ws/health");
    ASSERT_TRUE(ws.is_open()) << ws.error();
    auto text = ws.read();
    ASSERT_TRUE(text) << text.error().message;
    auto message = nlohmann::json::parse(*text);
    EXPECT_EQ(message["status"], "healthy");
    EXPECT_TRUE(ws.close());
  }

  ASSERT_TRUE(harness_->child().kill(SIGTERM));
  auto status = harness_->child().wait(base::deadline_after(15s));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_FALSE(loopback_port_accepts(port));

  base::ProcessOptions check;
  check.program = "sqlite3";
  check.args = {"-cmd", std::string(".load ") + GLIMMERBOX_SQLITE_VEC_PATH, "-cmd",
                std::string(".load ") + GLIMMERBOX_SQLITE_EXT_PATH, (dir_.path() / "db.sqlite").string(),
                "PRAGMA integrity_check;"};
  auto out = base::run_process(check, 30s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out, "ok\n") << out->err;
}

// The engine started as a user starts it, with its coding agent installing from a registry
// that never answers: the stop ends the install and the engine exits at once, instead of
// waiting for bun's download until bun's own limit.
TEST(HarnessStopE2e, TheStopDoesNotWaitForTheAgentInstall) {
  GLIMMERBOX_REQUIRE_TOOL(GLIMMERBOX_BUN);
  glimmerbox::test::TempDir dir("gb-engine-stop");
  glimmerbox::test::SilentListener silent;
  const std::string registry = silent.url();

  base::ProcessOptions options;
  options.program = GLIMMERBOX_ENGINE_HARNESS;
  options.args = {"--data-dir", (dir.path() / "data").string(), "--port", "0", "--disable-vision", "--disable-audio"};
  options.env_changes = {{"HOME", (dir.path() / "home").string()},
                         {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                         {"HF_ENDPOINT", "http://127.0.0.1:9"},
                         {"NPM_CONFIG_REGISTRY", registry},
                         {"BUN_CONFIG_REGISTRY", registry}};
  options.stderr_mode = base::OutputMode::kDiscard;
  auto child = base::spawn_process(options);
  ASSERT_TRUE(child) << child.error().message;
  bool listening = false;
  while (!listening) {
    auto line = child->read_line(base::ChildStream::kStdout, base::deadline_after(60s));
    ASSERT_TRUE(line && *line) << "the harness ended before it listened";
    listening = (*line)->starts_with("listening on 127.0.0.1:");
  }
  // The install is under way once bun holds its connection to the registry.
  ASSERT_TRUE(silent.wait_for_client(10s)) << "bun never asked the registry";
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(child->kill(SIGINT));
  auto status = child->wait(base::deadline_after(10s));
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(HarnessE2e, OutsideChecksOfTheInterface) {
  GLIMMERBOX_REQUIRE_TOOL("node", "npm");
  const unsigned short port = harness_->port();
  // CORS for a loopback origin, none for a foreign one.
  HttpReply local = http_request(port, "GET", "/health", {}, {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(local.headers["access-control-allow-origin"], "http://localhost:5173");
  HttpReply foreign = http_request(port, "GET", "/health", {}, {{"Origin", "https://example.com"}});
  EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);
  // DNS rebinding: a foreign Host is refused.
  EXPECT_EQ(http_request(port, "GET", "/health", {}, {{"Host", "evil.example"}}).status, 403u);
  // Unknown path and unknown method: empty answers.
  HttpReply missing = http_request(port, "GET", "/no-such-path");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.empty());
  HttpReply wrong_method = http_request(port, "DELETE", "/health");
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_TRUE(wrong_method.body.empty());
  // timezone=utc keeps the handler's member order; without it members come sorted.
  EXPECT_TRUE(http_request(port, "GET", "/health?timezone=utc").body.starts_with(R"({"status":)"));
  EXPECT_TRUE(http_request(port, "GET", "/health").body.starts_with(R"({"audio_db_write_stalled":)"));

  // The npm client: a foreign Origin is refused; the 101st connection gets 503 and a slot
  // freed by a closed connection is given to the next one.
  auto refused = ws_client(port, "/ws/health", 1, "https://example.com");
  EXPECT_EQ(refused["results"], nlohmann::json::array({403}));
  auto many = ws_client(port, "/ws/metrics", 101);
  ASSERT_TRUE(many.contains("results"));
  ASSERT_EQ(many["results"].size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(many["results"][i], "open") << i;
  EXPECT_EQ(many["results"][100], 503);
  EXPECT_EQ(many["bodies"], nlohmann::json::array({"Too many WebSocket connections"}));
  EXPECT_EQ(many["after_close"], "open");
}

TEST(HarnessVaultE2e, LockedVaultAnswers423ExceptHealth) {
  glimmerbox::test::TempDir dir("gb-engine-vault");
  std::ofstream(dir.path() / "vault.meta") << "{}";
  std::ofstream(dir.path() / ".vault_locked") << "";
  Harness harness(dir.path());
  HttpReply gated = http_request(harness.port(), "GET", "/vision/status");
  EXPECT_EQ(gated.status, 423u);
  EXPECT_EQ(gated.body, R"({"error":"vault is locked"})");
  EXPECT_EQ(http_request(harness.port(), "GET", "/health").status, 200u);
}

}  // namespace
