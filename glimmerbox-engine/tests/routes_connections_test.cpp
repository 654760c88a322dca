// The /connections routes over the engine's whole API, with the secrets in a memory credential
// store and the Telegram service faked on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "glimmerbox/connect/connections.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/route_fixture.h"
#include "glimmerbox/test/scoped_env.h"
#include "memory_credentials.h"

namespace glimmerbox::engine {
namespace {

namespace fs = std::filesystem;
using JsonValue = nlohmann::json;

class ConnectionsRoutes : public test::RouteTest {
 protected:
  void configure(server::EngineServer& server) override {
    server.credentials = secrets_;
    server.pipe_token_registry = tokens_;
  }
  // A GET with the given headers beside the loopback Host.
  server::HttpResponse get_with(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    server::HttpRequest request = server::HttpRequest::make("GET", target);
    request.headers.set("host", "127.0.0.1:3030");
    for (const auto& [name, value] : headers) request.headers.set(name, value);
    return runtime_.block_on(router_->handle(request));
  }
  std::shared_ptr<server::PipeTokenRegistry> tokens_ = std::make_shared<server::PipeTokenRegistry>();
  fs::path file() const { return data_dir() / "connections.json"; }
  std::string file_text() const { return test::read_file(file()); }
  JsonValue connection(const std::string& id) {
    const JsonValue list = json_of(call("GET", "/connections"));
    for (const JsonValue& entry : list["data"]) {
      if (entry["id"] == id) return entry;
    }
    return nullptr;
  }

  test::LoopbackHttpServer telegram_{[this](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(telegram_status_, R"({"ok":true})", {{"Content-Type", "application/json"}});
  }};
  int telegram_status_ = 200;
  test::ScopedEnv telegram_url_{"GLIMMERBOX_TELEGRAM_API_URL", telegram_.url("")};
  std::shared_ptr<connect::MemoryCredentials> secrets_ = std::make_shared<connect::MemoryCredentials>();
};

TEST_F(ConnectionsRoutes, ListsTheCatalogueAndTheWhatsAppEntry) {
  const auto answer = call("GET", "/connections");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.body.starts_with(R"({"data":[{"category":"notification","connected":false,"description":"Send messages via Telegram)"))
      << answer.body.substr(0, 120);
  const JsonValue data = json_of(answer)["data"];
  ASSERT_EQ(data.size(), 22u);
  EXPECT_EQ(data[0]["fields"][0], (JsonValue{{"help_url", "https://core.telegram.org/bots#botfather"},
                                        {"key", "bot_token"},
                                        {"label", "Bot Token"},
                                        {"placeholder", "123456789:ABCdefGHI..."},
                                        {"secret", true}}));
  const JsonValue whatsapp = data.back();
  EXPECT_EQ(whatsapp, (JsonValue{{"category", "notification"},
                            {"connected", false},
                            {"description", "Connect your personal WhatsApp via QR code pairing in Settings > Connections."},
                            {"fields", JsonValue::array()},
                            {"has_session", false},
                            {"icon", "whatsapp"},
                            {"id", "whatsapp"},
                            {"name", "WhatsApp"}}));
  EXPECT_EQ(whatsapp["description"].get<std::string>().size(), 77u);
}

// A pipe posts with the connection's token: a pipe run (its own token) and a program of this
// machine get the secret's value; a request from a page, which carries an Origin header, only
// learns that it is set.
TEST_F(ConnectionsRoutes, SecretsGoToPipeRunsAndNativeCallersNeverToPages) {
  ASSERT_EQ(call("PUT", "/connections/telegram", R"({"credentials":{"bot_token":"777:TOKEN","chat_id":"-5"}})").status, 200u);
  tokens_->insert("gb_pipe_run1", std::make_shared<server::PipePermissions>());
  const std::string revealed = R"({"credentials":{"bot_token":"777:TOKEN","chat_id":"-5"},"secrets_set":[]})";
  const std::string hidden = R"({"credentials":{"chat_id":"-5"},"secrets_set":["bot_token"]})";
  struct Case {
    const char* who;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string& body;
  };
  const Case cases[] = {
      {"native caller", {}, revealed},
      {"pipe run", {{"authorization", "Bearer gb_pipe_run1"}}, revealed},
      {"application page", {{"origin", "app://localhost"}}, hidden},
      {"loopback page", {{"origin", "http://localhost:5173"}}, hidden},
      {"page holding a pipe token", {{"origin", "http://localhost:5173"}, {"authorization", "Bearer gb_pipe_run1"}}, hidden},
  };
  for (const Case& c : cases) {
    const auto got = get_with("/connections/telegram", c.headers);
    EXPECT_EQ(got.status, 200u) << c.who;
    EXPECT_EQ(got.body, c.body) << c.who;
  }
}

TEST_F(ConnectionsRoutes, SavedSecretsStayInTheStoreAndPagesNeverReadThem) {
  const auto put = call("PUT", "/connections/telegram", R"({"credentials":{"bot_token":"777:TOKEN","chat_id":"-5"},"x":1})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(put.body, R"({"success":true})");
  EXPECT_EQ(file_text().find("777:TOKEN"), std::string::npos);
  EXPECT_EQ(secrets_->item(std::string(connect::kCredentialService), "telegram"), R"({"bot_token":"777:TOKEN"})");
  EXPECT_EQ(connection("telegram")["connected"], true);
  const auto got = get_with("/connections/telegram", {{"origin", "app://localhost"}});
  EXPECT_EQ(got.body, R"({"credentials":{"chat_id":"-5"},"secrets_set":["bot_token"]})");

  // PUT replaces whole: the other field is gone.
  ASSERT_EQ(call("PUT", "/connections/telegram", R"({"credentials":{"chat_id":"9"}})").status, 200u);
  EXPECT_EQ(call("GET", "/connections/telegram").body, R"({"credentials":{"chat_id":"9"},"secrets_set":[]})");
  EXPECT_EQ(secrets_->item(std::string(connect::kCredentialService), "telegram"), std::nullopt);

  // Empty credentials and a disabled entry are listed as not connected; the latter still reads.
  ASSERT_EQ(call("PUT", "/connections/slack", R"({"credentials":{}})").status, 200u);
  EXPECT_EQ(connection("slack")["connected"], false);
  std::ofstream(file()) << R"({"notion":{"enabled":false,"credentials":{"workspace":"w"}}})";
  EXPECT_EQ(connection("notion")["connected"], false);
  EXPECT_EQ(call("GET", "/connections/notion").body, R"({"credentials":{"workspace":"w"},"secrets_set":[]})");
  EXPECT_EQ(call("GET", "/connections/linear").body, R"({"credentials":{},"secrets_set":[]})");

  // DELETE needs no catalogue id and rewrites the file either way.
  for (const char* id : {"notion", "nothing-saved", "whatsapp"}) {
    EXPECT_EQ(call("DELETE", std::string("/connections/") + id).body, R"({"success":true})") << id;
  }
  EXPECT_EQ(file_text(), "{}");
}

TEST_F(ConnectionsRoutes, RefusesUnknownIdsAndUnreadableBodies) {
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/connections/whatsapp", ""},
           {"PUT", "/connections/whatsapp", R"({"credentials":{}})"},
           {"POST", "/connections/whatsapp/test", R"({"credentials":{}})"}}) {
    const auto answer = call(method, target, body);
    EXPECT_EQ(answer.status, 400u) << method << " " << target;
    EXPECT_EQ(answer.body, R"({"error":"unknown integration: whatsapp"})");
  }
  struct Case {
    std::string body, content_type;
    unsigned status;
  };
  const Case cases[] = {
      {R"({"credentials":{}})", "text/plain", 415},
      {"{not json", "application/json", 400},
      {R"({"creds":{}})", "application/json", 422},
      {R"({"credentials":[1]})", "application/json", 422},
      {R"({"credentials":{},"credentials":{}})", "application/json", 422},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("PUT", "/connections/slack", c.body, c.content_type).status, c.status) << c.body;
  }
  // A refusal of the shape names the field and never repeats a value, which is a credential.
  for (const char* body : {R"({"credentials":"xoxb-secret-1"})", R"("xoxb-secret-1")", R"({"credentials":["xoxb-secret-1"]})"}) {
    for (const char* target : {"/connections/slack", "/connections/slack/test"}) {
      const auto refused = call(target == std::string("/connections/slack") ? "PUT" : "POST", target, body);
      EXPECT_EQ(refused.status, 422u) << body;
      EXPECT_EQ(refused.body,
                "Failed to deserialize the JSON body into the target type: `credentials` must be an object of field "
                "names and values (the value sent is not repeated)")
          << body;
    }
  }
  EXPECT_FALSE(fs::exists(file())) << "nothing was read or written";
}

TEST_F(ConnectionsRoutes, ATestTriesTheTypedCredentialsAndSavesNothing) {
  ASSERT_EQ(call("PUT", "/connections/telegram", R"({"credentials":{"bot_token":"saved","chat_id":"1"}})").status, 200u);
  const std::string before = file_text();
  const auto ok = call("POST", "/connections/telegram/test", R"({"credentials":{"bot_token":"typed:1","chat_id":"-7"}})");
  EXPECT_EQ(ok.body, R"({"message":"test message sent","success":true})");
  ASSERT_FALSE(telegram_.requests().empty());
  EXPECT_EQ(telegram_.requests().back().target, "/bottyped:1/sendMessage");
  telegram_status_ = 401;
  const auto refused = call("POST", "/connections/telegram/test", R"({"credentials":{"bot_token":"typed:1","chat_id":"-7"}})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"HTTP status 401 from )")) << refused.body;
  EXPECT_EQ(refused.body.find("typed:1"), std::string::npos) << refused.body;
  EXPECT_EQ(file_text(), before);
}

TEST_F(ConnectionsRoutes, AnUnreadableFileIsSetAsideBeforeTheNextSave) {
  std::ofstream(file()) << "{\"telegram\": {\"enabled\": tr";
  ASSERT_EQ(call("PUT", "/connections/slack", R"({"credentials":{"webhook_url":"https://hooks.example/x"}})").status, 200u);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    if (entry.path().filename().string().starts_with("connections.json.unreadable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0]), "{\"telegram\": {\"enabled\": tr");
  EXPECT_EQ(connection("slack")["connected"], true);
}

TEST_F(ConnectionsRoutes, WhatsAppStatusAndUnlinkBeforeAnyPairing) {
  EXPECT_EQ(call("GET", "/connections/whatsapp/status").body, R"({"status":"disconnected"})");
  fs::create_directories(data_dir() / "whatsapp-session");
  std::ofstream(data_dir() / "whatsapp-session" / "creds.json") << "{}";
  EXPECT_EQ(connection("whatsapp")["has_session"], true);
  EXPECT_EQ(connection("whatsapp")["connected"], false);
  EXPECT_EQ(call("POST", "/connections/whatsapp/disconnect").body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(data_dir() / "whatsapp-session"));
  EXPECT_EQ(call("POST", "/connections/whatsapp/pair", R"({"bun":"x"})").status, 422u);
}

TEST_F(ConnectionsRoutes, PairingRunsOnlyOurOwnInstallerAndAnnouncesTheGateway) {
  GLIMMERBOX_REQUIRE_TOOL("node");
  test::ScopedEnv port("WHATSAPP_HTTP_PORT", "0");
  fs::copy(GLIMMERBOX_GATEWAY_STUB_DIR, data_dir() / "node_modules", fs::copy_options::recursive);
  const fs::path marker = data_dir() / "ran";
  const fs::path program = data_dir() / "named-installer";
  std::ofstream(program) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  const auto paired = call("POST", "/connections/whatsapp/pair", JsonValue{{"bun_path", program.string()}}.dump());
  ASSERT_EQ(paired.body, R"({"success":true})");
  std::string status;
  for (int i = 0; i < 500 && status.find("qr_ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = call("GET", "/connections/whatsapp/status").body;
  }
  EXPECT_EQ(status, R"({"status":{"qr_ready":{"qr":"QR-1"}}})");
  const std::string description = connection("whatsapp")["description"];
  EXPECT_TRUE(description.starts_with("WhatsApp messaging gateway on port ")) << description;
  EXPECT_NE(description.find("Authorization: Bearer "), std::string::npos);
  EXPECT_FALSE(fs::exists(marker)) << "the program a request names is never run";
  EXPECT_EQ(call("POST", "/connections/whatsapp/disconnect").body, R"({"success":true})");
  EXPECT_EQ(connection("whatsapp")["description"],
            "Connect your personal WhatsApp via QR code pairing in Settings > Connections.");
}

}  // namespace
}  // namespace glimmerbox::engine
