// Connections through the engine as it really starts (the harness process): a Telegram-like
// connection saved with its token in gnome-keyring on a private session bus and tested green
// against a loopback fake, and WhatsApp paired against the stand-in of its library, then
// reconnected by the next engine start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "glimmerbox/test/wait_until.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using Json = nlohmann::json;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

glimmerbox::base::Result<glimmerbox::base::ProcessOutput> run_tool(std::string program, std::vector<std::string> args,
                                                              const Env& env, std::string input = {}) {
  glimmerbox::base::ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env_changes = env;
  return glimmerbox::base::run_process(options, 20s, std::move(input));
}

Json connections_get(EngineHarness& harness, const std::string& target) {
  const auto reply = http_request(harness.port(), "GET", target);
  harness.drain();
  return Json::parse(reply.body, nullptr, false);
}

Json whatsapp_entry(EngineHarness& harness) {
  const Json list = connections_get(harness, "/connections");
  return list.is_object() ? list["data"].back() : Json();
}

using test::wait_until;

TEST(ConnectionsE2e, SavesTestsAndPairsThroughTheRunningEngine) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gnome-keyring-daemon", "secret-tool", "node");
  glimmerbox::test::TempDir dir("gb-connections-e2e");
  auto bus = glimmerbox::test::DbusSessionBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  fs::create_directories(dir.path() / "home");
  const Env bus_env = {{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()},
                       {"HOME", (dir.path() / "home").string()},
                       {"XDG_DATA_HOME", (dir.path() / "home" / "data").string()},
                       {"XDG_CACHE_HOME", (dir.path() / "home" / "cache").string()}};
  auto keyring = run_tool("gnome-keyring-daemon", {"--unlock", "--components=secrets"}, bus_env, "keyring-password");
  ASSERT_TRUE(keyring && keyring->status.code == 0) << (keyring ? keyring->err : keyring.error().message);
  ASSERT_TRUE((*bus)->wait_for_name("org.freedesktop.secrets"));

  glimmerbox::test::LoopbackHttpServer telegram([](const glimmerbox::test::ReceivedRequest&,
                                                   glimmerbox::test::LoopbackHttpServer::Connection& c) {
    c.respond(200, R"({"ok":true,"result":{}})", {{"Content-Type", "application/json"}});
  });
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  fs::copy(GLIMMERBOX_GATEWAY_STUB_DIR, data / "node_modules", fs::copy_options::recursive);
  const fs::path control = dir.path() / "stub-control";
  fs::create_directories(control);
  Env env = bus_env;
  env.emplace_back("GLIMMERBOX_TELEGRAM_API_URL", telegram.url(""));
  env.emplace_back("WHATSAPP_HTTP_PORT", "0");
  env.emplace_back("BAILEYS_STUB_DIR", control.string());
  {
    EngineHarness harness(data, {"--disable-vision", "--disable-audio"}, env);
    const Json list = connections_get(harness, "/connections");
    ASSERT_EQ(list["data"].size(), 22u);

    // A Telegram connection: its token in the keyring, not in connections.json, and green.
    const std::string credentials = R"({"credentials":{"bot_token":"4242:KeyringOnly","chat_id":"-100"}})";
    auto put = http_request(harness.port(), "PUT", "/connections/telegram", credentials,
                            {{"Content-Type", "application/json"}});
    ASSERT_EQ(put.status, 200u) << put.body;
    auto tested = http_request(harness.port(), "POST", "/connections/telegram/test", credentials,
                               {{"Content-Type", "application/json"}});
    EXPECT_EQ(tested.body, R"({"message":"test message sent","success":true})");
    EXPECT_EQ(telegram.requests().back().target, "/bot4242:KeyringOnly/sendMessage");
    const std::string file = glimmerbox::test::read_file(data / "connections.json");
    EXPECT_EQ(file.find("KeyringOnly"), std::string::npos) << file;
    EXPECT_NE(file.find("\"chat_id\": \"-100\""), std::string::npos) << file;
    auto stored = run_tool("secret-tool", {"lookup", "service", "glimmerbox-connections", "account", "telegram"}, bus_env);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->out, R"({"bot_token":"4242:KeyringOnly"})");
    EXPECT_EQ(connections_get(harness, "/connections")["data"][0]["connected"], true);

    // WhatsApp: the pairing code, then the phone scans it.
    auto paired = http_request(harness.port(), "POST", "/connections/whatsapp/pair", R"({"bun_path":"/bin/false"})",
                               {{"Content-Type", "application/json"}});
    ASSERT_EQ(paired.body, R"({"success":true})");
    ASSERT_TRUE(wait_until([&] { return connections_get(harness, "/connections/whatsapp/status") == Json::parse(R"({"status":{"qr_ready":{"qr":"QR-1"}}})"); }));
    std::ofstream(control / "scan");
    ASSERT_TRUE(wait_until([&] { return whatsapp_entry(harness)["connected"] == true; }));
    EXPECT_EQ(connections_get(harness, "/connections/whatsapp/status"),
              Json::parse(R"({"status":{"connected":{"name":"Ana","phone":"15551234567"}}})"));
    const Json entry = whatsapp_entry(harness);
    EXPECT_EQ(entry["has_session"], true);
    // The advertised interface answers with the token GET /connections/whatsapp gives, which
    // the list never carries.
    const std::string description = entry["description"];
    const auto port_at = description.find("http://localhost:") + 17;
    const auto port = static_cast<std::uint16_t>(std::stoi(description.substr(port_at)));
    const Json gateway = connections_get(harness, "/connections/whatsapp")["credentials"];
    ASSERT_TRUE(gateway.contains("token")) << gateway.dump();
    const std::string token = gateway["token"];
    EXPECT_EQ(connections_get(harness, "/connections").dump().find(token), std::string::npos);
    EXPECT_EQ(http_request(port, "GET", "/status").status, 401u);
    const auto status = http_request(port, "GET", "/status", {}, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(Json::parse(status.body)["connected"], true) << status.body;
  }
  // The next start finds the paired session and reconnects on its own.
  EngineHarness again(data, {"--disable-vision", "--disable-audio"}, env);
  EXPECT_TRUE(wait_until([&] { return whatsapp_entry(again)["connected"] == true; }));
  EXPECT_EQ(http_request(again.port(), "POST", "/connections/whatsapp/disconnect").body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(data / "whatsapp-session"));
}

// The Obsidian test writes its probe file in the vault without ever writing through a name
// someone placed there: a symbolic or a hard link to another file leaves that file as it was
// (and the link in place), while a plain vault is tested green and keeps no probe.
TEST(ConnectionsE2e, TheVaultTestNeverWritesThroughALink) {
  glimmerbox::test::TempDir dir("gb-vault-link-e2e");
  const fs::path data = dir.path() / "data";
  const fs::path vault = dir.path() / "vault";
  fs::create_directories(data);
  fs::create_directories(vault / ".obsidian");
  std::ofstream(vault / "today.md") << "# today\n";
  const fs::path victim = dir.path() / "precious.txt";
  std::ofstream(victim) << "keep me";
  EngineHarness harness(data, {"--disable-vision", "--disable-audio"});
  const auto test_vault = [&] {
    const Json body = {{"credentials", {{"vault_path", vault.string()}}}};
    auto reply = http_request(harness.port(), "POST", "/connections/obsidian/test", body.dump(),
                              {{"Content-Type", "application/json"}});
    harness.drain();
    return Json::parse(reply.body, nullptr, false);
  };
  const fs::path probe = vault / ".glimmerbox-test";
  EXPECT_EQ(test_vault(), Json::parse(R"x({"message":"vault found (1 top-level notes)","success":true})x"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));

  for (const bool symbolic : {true, false}) {
    if (symbolic) {
      fs::create_symlink(victim, probe);
    } else {
      fs::create_hard_link(victim, probe);
    }
    const Json answer = test_vault();
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("vault is not writable: ")) << answer.dump();
    EXPECT_EQ(glimmerbox::test::read_file(victim), "keep me") << (symbolic ? "symbolic" : "hard") << " link";
    EXPECT_TRUE(fs::exists(fs::symlink_status(probe))) << "a name the test did not create stays";
    fs::remove(probe);
  }
  // A probe left behind by an interrupted test is no link: it is replaced and removed.
  std::ofstream(probe) << "test";
  EXPECT_EQ(test_vault()["success"], true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));
}

// Kinds without a secret field need no credential store: with no session bus at all, an ntfy
// connection is saved, listed and deleted, while a kind with a secret still refuses to save it
// anywhere but the store.
TEST(ConnectionsE2e, AConnectionWithoutSecretsNeedsNoCredentialStore) {
  glimmerbox::test::TempDir dir("gb-no-bus-e2e");
  const fs::path data = dir.path() / "data";
  const fs::path runtime_dir = dir.path() / "runtime";  // holds no "bus"
  fs::create_directories(data);
  fs::create_directories(runtime_dir);
  const Env env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", runtime_dir.string()}};
  EngineHarness harness(data, {"--disable-vision", "--disable-audio"}, env);
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  auto saved = http_request(harness.port(), "PUT", "/connections/ntfy",
                            R"({"credentials":{"topic_url":"http://127.0.0.1:9/alerts"}})", {json});
  EXPECT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(connections_get(harness, "/connections/ntfy"),
            Json::parse(R"({"credentials":{"topic_url":"http://127.0.0.1:9/alerts"},"secrets_set":[]})"));
  EXPECT_NE(glimmerbox::test::read_file(data / "connections.json").find("alerts"), std::string::npos);
  auto secret = http_request(harness.port(), "PUT", "/connections/telegram",
                             R"({"credentials":{"bot_token":"1:x","chat_id":"2"}})", {json});
  EXPECT_NE(secret.status, 200u) << "a secret is not kept without the store";
  EXPECT_EQ(glimmerbox::test::read_file(data / "connections.json").find("1:x"), std::string::npos);
  auto removed = http_request(harness.port(), "DELETE", "/connections/ntfy");
  EXPECT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(connections_get(harness, "/connections/ntfy"), Json::parse(R"({"credentials":{},"secrets_set":[]})"));
  harness.drain();
}

}  // namespace
