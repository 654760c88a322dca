// The /connections routes over the engine's whole API, with the secrets in a memory credential
// store and the Telegram service faked on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "glimmerbox/connect/connections.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/engine/server/route_table.h"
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

// A pipe posts with the connection's token: a program of this machine and a run whose pipe
// names the connection get the secret's value; a page (an Origin header, or a browser's
// cross-site mark on a GET without one) and a run whose pipe does not name it only learn that it
// is set.
TEST_F(ConnectionsRoutes, SecretsGoToNativeCallersAndPipesNamingTheConnectionNeverToPages) {
  ASSERT_EQ(call("PUT", "/connections/telegram", R"({"credentials":{"bot_token":"777:TOKEN","chat_id":"-5"}})").status, 200u);
  const auto permissions = [](std::vector<std::string> connections, std::vector<std::string> apps) {
    auto p = std::make_shared<server::PipePermissions>();
    p->connections.insert(connections.begin(), connections.end());
    p->allow_apps = std::move(apps);
    return p;
  };
  tokens_->insert("gb_pipe_names", permissions({"telegram"}, {}));
  tokens_->insert("gb_pipe_limited", permissions({"telegram"}, {"atlas"}));
  tokens_->insert("gb_pipe_other", permissions({"slack", "Telegram"}, {}));
  tokens_->insert("gb_pipe_none", permissions({}, {"atlas"}));
  const std::string revealed = R"({"credentials":{"bot_token":"777:TOKEN","chat_id":"-5"},"secrets_set":[]})";
  const std::string hidden = R"({"credentials":{"chat_id":"-5"},"secrets_set":["bot_token"]})";
  struct Case {
    const char* who;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string& body;
  };
  const Case cases[] = {
      {"native caller", {}, revealed},
      {"a navigation the user typed", {{"sec-fetch-site", "none"}}, revealed},
      {"pipe naming the connection", {{"authorization", "Bearer gb_pipe_names"}}, revealed},
      {"limited pipe naming it", {{"authorization", "Bearer gb_pipe_limited"}}, revealed},
      {"pipe naming others", {{"authorization", "Bearer gb_pipe_other"}}, hidden},
      {"limited pipe naming none", {{"authorization", "Bearer gb_pipe_none"}}, hidden},
      {"application page", {{"origin", "app://localhost"}}, hidden},
      {"loopback page", {{"origin", "http://localhost:5173"}}, hidden},
      {"foreign script tag", {{"sec-fetch-site", "cross-site"}, {"sec-fetch-dest", "script"}}, hidden},
      {"page holding a pipe token", {{"origin", "http://localhost:5173"}, {"authorization", "Bearer gb_pipe_names"}}, hidden},
      {"cross-site with a pipe token", {{"sec-fetch-site", "cross-site"}, {"authorization", "Bearer gb_pipe_names"}}, hidden},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/connections/telegram", "/connections/%74elegram"}) {
      const auto got = get_with(target, c.headers);
      EXPECT_EQ(got.status, 200u) << c.who << " " << target;
      EXPECT_EQ(got.body, c.body) << c.who << " " << target;
    }
  }
}

// A limited pipe's token against every route of the connections group in the engine's route
// table, with every catalogue id (and other spellings of them) in place of ":id": only the
// connections its pipe names give their secrets, no answer holds another's.
TEST_F(ConnectionsRoutes, ALimitedPipeReadsOnlyTheSecretsOfTheConnectionsItNames) {
  const std::map<std::string, std::string> saved = {
      {"telegram", R"({"bot_token":"tg-secret-1","chat_id":"-5"})"},
      {"slack", R"({"webhook_url":"https://hooks.example/slack-secret-2"})"},
      {"notion", R"({"api_key":"notion-secret-3"})"},
      {"email", R"({"password":"email-secret-4","smtp_host":"smtp.example"})"},
  };
  for (const auto& [id, credentials] : saved) {
    const auto put = call("PUT", "/connections/" + id, R"({"credentials":)" + credentials + "}");
    ASSERT_EQ(put.status, 200u) << id << ": " << put.body;
  }
  auto limits = std::make_shared<server::PipePermissions>();
  limits->pipe_name = "atlas-digest";
  limits->allow_apps = {"atlas"};
  limits->connections = {"slack"};
  tokens_->insert("gb_pipe_atlas", limits);

  std::vector<std::string> ids;
  const JsonValue listing = json_of(call("GET", "/connections"));
  for (const JsonValue& entry : listing["data"]) ids.push_back(entry["id"]);
  ASSERT_EQ(ids.size(), 22u);
  for (const char* other : {"%73lack", "%74elegram", "SLACK", "slack%2F", "..%2Fslack", "slack%00"}) ids.push_back(other);
  std::vector<std::string> answers;
  std::string slack_answer;
  std::size_t routes = 0;
  for (const server::RouteSpec& route : server::route_table()) {
    if (!route.path.starts_with("/connections")) continue;
    ++routes;
    const std::string pattern(route.path);
    const auto param = pattern.find(":id");
    for (const std::string& id : param == std::string::npos ? std::vector<std::string>{""} : ids) {
      const std::string target = param == std::string::npos ? pattern : pattern.substr(0, param) + id + pattern.substr(param + 3);
      server::HttpRequest request = server::HttpRequest::make(std::string(route.method), target);
      request.headers.set("host", "127.0.0.1:3030");
      request.headers.set("authorization", "Bearer gb_pipe_atlas");
      if (route.method != "GET" && route.method != "DELETE") {
        request.headers.set("content-type", "application/json");
        request.body = R"({"credentials":{},"bun_path":"/bin/false"})";
      }
      const auto got = runtime_.block_on(router_->handle(request));
      answers.push_back(std::string(route.method) + " " + target + " -> " + std::to_string(got.status) + " " + got.whole_body());
      if (route.method == "GET" && (id == "slack" || id == "%73lack")) slack_answer += got.whole_body();
    }
  }
  EXPECT_EQ(routes, 8u) << "every route of the group was asked";
  for (const std::string& answer : answers) {
    for (const char* secret : {"tg-secret-1", "notion-secret-3", "email-secret-4"}) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
    }
    if (!answer.starts_with("GET /connections/slack ") && !answer.starts_with("GET /connections/%73lack ")) {
      EXPECT_EQ(answer.find("slack-secret-2"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(slack_answer, std::string(R"({"credentials":{"webhook_url":"https://hooks.example/slack-secret-2"},"secrets_set":[]})") +
                              R"({"credentials":{"webhook_url":"https://hooks.example/slack-secret-2"},"secrets_set":[]})");
  // What the pipe may not read, it learns is set, as a page does.
  EXPECT_EQ(get_with("/connections/notion", {{"authorization", "Bearer gb_pipe_atlas"}}).body,
            R"({"credentials":{},"secrets_set":["api_key"]})");
  // The user's own tools still read every secret, and nothing was changed by the pipe.
  EXPECT_EQ(call("GET", "/connections/email").body,
            R"({"credentials":{"password":"email-secret-4","smtp_host":"smtp.example"},"secrets_set":[]})");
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
  EXPECT_EQ(call("GET", "/connections/whatsapp").body, R"({"credentials":{},"secrets_set":[]})");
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
  // The list says where the gateway listens and where its token is, never the token itself,
  // which goes as every connection's secret does.
  const std::string description = connection("whatsapp")["description"];
  EXPECT_TRUE(description.starts_with("WhatsApp messaging gateway on port ")) << description;
  EXPECT_TRUE(description.ends_with("Every request needs the header Authorization: Bearer <token>, with the token that "
                                    "GET /connections/whatsapp gives."))
      << description;
  const JsonValue native = json_of(call("GET", "/connections/whatsapp"));
  ASSERT_TRUE(native["credentials"]["token"].is_string()) << native.dump();
  const std::string token = native["credentials"]["token"];
  EXPECT_GE(token.size(), 16u);
  EXPECT_EQ(call("GET", "/connections").body.find(token), std::string::npos);
  auto names = std::make_shared<server::PipePermissions>();
  names->connections = {"whatsapp"};
  tokens_->insert("gb_pipe_whatsapp", names);
  tokens_->insert("gb_pipe_nothing", std::make_shared<server::PipePermissions>());
  EXPECT_EQ(json_of(get_with("/connections/whatsapp", {{"authorization", "Bearer gb_pipe_whatsapp"}})), native);
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"authorization", "Bearer gb_pipe_nothing"}}, {{"origin", "app://localhost"}}, {{"sec-fetch-site", "cross-site"}}}) {
    EXPECT_EQ(get_with("/connections/whatsapp", headers).body, R"({"credentials":{},"secrets_set":["token"]})");
  }
  EXPECT_FALSE(fs::exists(marker)) << "the program a request names is never run";
  EXPECT_EQ(call("POST", "/connections/whatsapp/disconnect").body, R"({"success":true})");
  EXPECT_EQ(connection("whatsapp")["description"],
            "Connect your personal WhatsApp via QR code pairing in Settings > Connections.");
}

}  // namespace
}  // namespace glimmerbox::engine
