// The vault routes through the engine router (every request layer included, no socket): the
// status before and after set-up, the body refusals, lock closing the gate for other routes
// while /vault/ stays open, and unlock with a wrong and then the right password.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/vault/manager.h"

namespace glimmerbox::engine::server {
namespace {

// Status objects are compared as values: the order of their members is the vault's affair.
nlohmann::json json_of(const std::string& text) { return nlohmann::json::parse(text); }

class VaultRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = vault::VaultManager::create(dir_.path(), runtime_);
    EngineServer server;
    server.data_dir = dir_.path();
    server.vault_manager = manager_;
    auto api = runtime_.block_on(build_api_router(server));
    ASSERT_TRUE(api) << api.error().message;
    router_ = api->router;
  }

  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->wait_idle_blocking(base::deadline_after(std::chrono::seconds(30))));
    }
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& content_type = "application/json") {
    HttpRequest request = HttpRequest::make(method, target);
    request.headers.set("host", "127.0.0.1:3030");
    if (!body.empty() && !content_type.empty()) request.headers.set("content-type", content_type);
    request.body = body;
    return runtime_.block_on(router_.handle(request));
  }

  // Waits for the conversion started by lock or unlock, then reads the status.
  nlohmann::json settled_status() {
    EXPECT_TRUE(manager_->wait_idle_blocking(base::deadline_after(std::chrono::seconds(30))));
    HttpResponse status = call("GET", "/vault/status");
    EXPECT_EQ(status.status, 200u);
    return json_of(status.body);
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};
  test::TempDir dir_{"gb-vault-routes"};
  std::shared_ptr<vault::VaultManager> manager_;
  Router router_;
};

TEST_F(VaultRoutesTest, FreshFolderHasNoVaultAndRefusesLockAndUnlock) {
  HttpResponse status = call("GET", "/vault/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.headers.get("content-type"), "application/json");
  EXPECT_EQ(json_of(status.body), json_of(R"({"state":"none","set_up":false})"));
  // Without a vault the gate lets everything through.
  EXPECT_EQ(call("GET", "/vision/status").status, 200u);

  HttpResponse lock = call("POST", "/vault/lock");
  EXPECT_EQ(lock.status, 400u);
  EXPECT_EQ(lock.body, R"({"error":"vault is not set up — run setup first"})");
  HttpResponse unlock = call("POST", "/vault/unlock", R"({"password":"pw"})");
  EXPECT_EQ(unlock.status, 400u);
  EXPECT_EQ(unlock.body, R"({"error":"vault is not set up — run setup first"})");
}

TEST_F(VaultRoutesTest, MalformedBodiesAreRefusedBeforeAnyVaultStep) {
  struct Case {
    const char* path;
    std::string body;
    std::string content_type;
    unsigned status;
  } cases[] = {
      {"/vault/setup", R"({"password":"pw"})", "", 415},
      {"/vault/setup", R"({"password":)", "application/json", 400},
      {"/vault/setup", R"({"passwd":"pw"})", "application/json", 422},
      {"/vault/setup", R"({"password":7})", "application/json", 422},
      {"/vault/unlock", R"({})", "application/json", 422},
      {"/vault/lock", R"([1)", "application/json", 400},
      {"/vault/lock", R"({"password":7})", "application/json", 400},
  };
  for (const auto& c : cases) {
    HttpRequest request = HttpRequest::make("POST", c.path);
    if (!c.content_type.empty()) request.headers.set("content-type", c.content_type);
    request.body = c.body;
    EXPECT_EQ(runtime_.block_on(router_.handle(request)).status, c.status) << c.path << " " << c.body;
  }
  // None of them set anything up.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "vault.meta"));
  EXPECT_EQ(json_of(call("GET", "/vault/status").body), json_of(R"({"state":"none","set_up":false})"));
}

TEST_F(VaultRoutesTest, SetupLockGateAndUnlock) {
  std::filesystem::create_directories(dir_.path() / "data");
  const std::string media = "frame bytes";
  std::ofstream(dir_.path() / "data" / "frame.mp4", std::ios::binary) << media;

  HttpResponse setup = call("POST", "/vault/setup", R"({"password":"correct horse"})");
  ASSERT_EQ(setup.status, 200u) << setup.body;
  EXPECT_EQ(setup.body, R"({"success":true})");
  EXPECT_EQ(json_of(call("GET", "/vault/status").body), json_of(R"({"state":"unlocked","set_up":true})"));
  // A second set-up is refused before any key derivation.
  HttpResponse again = call("POST", "/vault/setup", R"({"password":"other"})");
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, R"({"error":"vault already set up"})");

  HttpResponse lock = call("POST", "/vault/lock");
  ASSERT_EQ(lock.status, 200u) << lock.body;
  EXPECT_EQ(lock.body, R"({"success":true})");
  EXPECT_EQ(settled_status(), json_of(R"({"state":"locked","set_up":true})"));
  EXPECT_NE(test::read_file(dir_.path() / "data" / "frame.mp4"), media);

  // Locked: other routes are refused, the vault routes and /health still answer.
  HttpResponse gated = call("GET", "/vision/status");
  EXPECT_EQ(gated.status, 423u);
  EXPECT_EQ(gated.body, R"({"error":"vault is locked"})");
  EXPECT_EQ(call("GET", "/health").status, 200u);
  EXPECT_EQ(call("POST", "/vault/lock").body, R"({"error":"vault is already locked"})");

  HttpResponse wrong = call("POST", "/vault/unlock", R"({"password":"wrong horse"})");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.body, R"({"error":"wrong password"})");
  EXPECT_EQ(json_of(call("GET", "/vault/status").body), json_of(R"({"state":"locked","set_up":true})"));
  EXPECT_EQ(call("GET", "/vision/status").status, 423u);

  HttpResponse unlock = call("POST", "/vault/unlock", R"({"password":"correct horse"})");
  ASSERT_EQ(unlock.status, 200u) << unlock.body;
  EXPECT_EQ(unlock.body, R"({"success":true})");
  EXPECT_EQ(settled_status(), json_of(R"({"state":"unlocked","set_up":true})"));
  EXPECT_EQ(test::read_file(dir_.path() / "data" / "frame.mp4"), media);
  EXPECT_EQ(call("GET", "/vision/status").status, 200u);
}

TEST(VaultRoutesAbsent, NoManagerNoRoutesAndTheDetectedStateGates) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
  test::TempDir dir("gb-vault-routes");
  // A vault left locked by an earlier run: vault.meta and the marker.
  std::ofstream(dir.path() / "vault.meta") << "{}";
  std::ofstream(dir.path() / ".vault_locked") << "locked";
  EngineServer server;
  server.data_dir = dir.path();
  auto api = runtime.block_on(build_api_router(server));
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_EQ(api->router.match("GET", "/vault/status").kind, Router::Match::Kind::kNotFound);
  HttpRequest request = HttpRequest::make("GET", "/vision/status");
  EXPECT_EQ(runtime.block_on(api->router.handle(request)).status, 423u);
}

}  // namespace
}  // namespace glimmerbox::engine::server
