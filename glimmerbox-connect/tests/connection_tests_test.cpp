// Each integration's connection test against a loopback fake of its service, and the two
// note-folder kinds on temporary folders.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/connect/connections.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::connect {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::LoopbackHttpServer;
using test::ReceivedRequest;

struct Answer {
  int status = 200;
  std::string body;
};

class ConnectionTestsTest : public ::testing::Test {
 protected:
  // Every service address points at the fake, which answers `answer_` (or follows `answers_`).
  ConnectionEndpoints endpoints() const {
    ConnectionEndpoints e;
    const std::string base = server_.url("");
    e.telegram = e.toggl = e.notion = e.linear = e.github = e.hubspot = e.todoist = e.airtable = e.perplexity =
        e.pushover = e.ntfy = base;
    e.test_timeout = std::chrono::milliseconds(1500);
    return e;
  }
  base::Result<std::string> run(const std::string& id, const Json& credentials) {
    const ConnectionEndpoints e = endpoints();
    const IntegrationRegistry registry{e};
    auto integration = find_integration(registry, id);
    EXPECT_TRUE(integration) << id;
    const TestContext context{http_, e};
    return run_connection_test(**integration, context, credentials);
  }
  std::string url(const std::string& path) const { return server_.url(path); }

  Answer answer_;
  base::HttpClient http_;
  LoopbackHttpServer server_{[this](const ReceivedRequest& request, LoopbackHttpServer::Connection& c) {
    if (request.target == "/hold") return c.hold();
    if (request.target == "/moved") return c.respond(302, "", {{"Location", "/final"}});
    c.respond(answer_.status, answer_.body, {{"Content-Type", "application/json"}});
  }};
};

TEST_F(ConnectionTestsTest, EachServiceGetsItsRequestAndSaysWhatItFound) {
  struct Case {
    std::string id;
    Json credentials;
    Answer answer;
    std::string method, target, content_type, body;
    std::pair<std::string, std::string> header;  // one header the request must carry
    std::string result;
  };
  const std::string event = R"({"event":"test","message":"glimmerbox connected","source":"glimmerbox"})";
  const std::vector<Case> cases = {
      {"n8n", {{"webhook_url", url("/hook")}}, {}, "POST", "/hook", "application/json", event, {}, "test event sent to n8n webhook"},
      {"make", {{"webhook_url", url("/hook")}}, {}, "POST", "/hook", "application/json", event, {}, "test event sent to Make webhook"},
      {"zapier", {{"webhook_url", url("/hook")}}, {}, "POST", "/hook", "application/json", event, {}, "test event sent to Zapier webhook"},
      {"slack", {{"webhook_url", url("/s")}}, {204, ""}, "POST", "/s", "application/json", R"({"text":"glimmerbox connected"})", {}, "test message sent"},
      {"teams", {{"webhook_url", url("/t")}}, {}, "POST", "/t", "application/json", R"({"text":"glimmerbox connected"})", {}, "message delivered to Teams channel"},
      {"discord", {{"webhook_url", url("/d")}}, {}, "POST", "/d", "application/json", R"({"content":"glimmerbox connected"})", {}, "test message sent"},
      // A group's chat id is negative: it still goes as a string.
      {"telegram", {{"bot_token", "123:AbC"}, {"chat_id", "-1001"}}, {}, "POST", "/bot123:AbC/sendMessage", "application/json",
       R"({"chat_id":"-1001","text":"glimmerbox connected"})", {}, "test message sent"},
      {"ntfy", {{"topic_url", url("/topic")}}, {}, "POST", "/topic", "text/plain", "glimmerbox connected", {}, "test notification sent"},
      {"toggl", {{"api_token", "tok"}}, {200, R"({"fullname":"Ana Lima"})"}, "GET", "/api/v9/me", "", "",
       {"Authorization", "Basic dG9rOmFwaV90b2tlbg=="}, "connected as Ana Lima"},
      {"notion", {{"api_key", "ntn_1"}}, {200, R"({"name":42})"}, "GET", "/v1/users/me", "", "", {"Notion-Version", "2022-06-28"}, "connected as unknown"},
      {"linear", {{"api_key", "lin_1"}}, {200, R"({"data":{"viewer":{"name":"Lin"}}})"}, "POST", "/graphql", "application/json",
       R"({"query":"{ viewer { id name email } }"})", {"Authorization", "Bearer lin_1"}, "connected as Lin"},
      {"github", {{"api_token", "ghp_1"}, {"repo", "owner/repo"}}, {200, "{}"}, "GET", "/repos/owner/repo", "", "",
       {"User-Agent", "glimmerbox"}, "connected to owner/repo"},
      {"github", {{"api_token", "ghp_1"}, {"repo", "o/r"}}, {200, R"({"full_name":"Owner/R"})"}, "GET", "/repos/o/r", "", "", {}, "connected to Owner/R"},
      {"hubspot", {{"api_token", "pat"}}, {200, "not read"}, "GET", "/crm/v3/objects/contacts?limit=1", "", "", {"Authorization", "Bearer pat"}, "connected to HubSpot"},
      {"todoist", {{"api_token", "td"}}, {200, "[]"}, "GET", "/rest/v2/projects", "", "", {}, "authenticated \u2014 0 projects found"},
      {"airtable", {{"api_token", "at"}}, {200, "{}"}, "GET", "/v0/meta/bases", "", "", {}, "connected, 0 bases found"},
      {"airtable", {{"api_token", "at"}}, {200, R"({"bases":[{},{}]})"}, "GET", "/v0/meta/bases", "", "", {}, "connected, 2 bases found"},
      {"perplexity", {{"api_key", "pplx"}}, {}, "POST", "/chat/completions", "application/json",
       R"({"messages":[{"content":"ping","role":"user"}],"model":"sonar"})", {}, "connected"},
      {"pushover", {{"api_token", "a+b"}, {"user_key", "u&1"}}, {}, "POST", "/1/users/validate.json",
       "application/x-www-form-urlencoded", "token=a%2Bb&user=u%261", {}, "connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.credentials.dump());
    answer_ = c.answer;
    const std::size_t before = server_.requests().size();
    auto result = run(c.id, c.credentials);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.result);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const ReceivedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.content_type);
    }
    if (!c.header.first.empty()) {
      EXPECT_EQ(r.header(c.header.first), c.header.second);
    }
  }
}

TEST_F(ConnectionTestsTest, FailuresSayWhatWentWrongWithoutTheSecrets) {
  struct Case {
    std::string id;
    Json credentials;
    Answer answer;
    std::string error;  // the start of the message
    bool sends = true;
  };
  const std::vector<Case> cases = {
      {"slack", Json::object(), {}, "missing required field: webhook_url", false},
      {"jira", {{"api_token", "x"}}, {}, "missing required field: domain", false},
      {"email", {{"smtp_host", "h"}, {"smtp_port", 587}}, {}, "missing required field: smtp_port", false},
      {"slack", {{"webhook_url", url("/hooks/T1/B2/secretpart")}}, {404, ""}, "HTTP status 404 from <webhook_url>"},
      {"todoist", {{"api_token", "td"}}, {200, "{}"}, "error decoding response body: expected a JSON array"},
      {"notion", {{"api_key", "k"}}, {200, "<html>"}, "error decoding response body"},
      // The token sits in the request path: it never comes back in the message.
      {"telegram", {{"bot_token", "999:TopSecret"}, {"chat_id", "1"}}, {500, ""}, "HTTP status 500 from http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.credentials.dump());
    answer_ = c.answer;
    const std::size_t before = server_.requests().size();
    auto result = run(c.id, c.credentials);
    ASSERT_FALSE(result) << *result;
    EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
    EXPECT_EQ(result.error().message.find("TopSecret"), std::string::npos) << result.error().message;
    EXPECT_EQ(result.error().message.find("secretpart"), std::string::npos) << result.error().message;
    EXPECT_EQ(server_.requests().size(), before + (c.sends ? 1 : 0));
  }
}

TEST_F(ConnectionTestsTest, RedirectsAreFollowedAndASilentServiceTimesOut) {
  answer_ = {200, ""};
  auto redirected = run("n8n", {{"webhook_url", url("/moved")}});
  ASSERT_TRUE(redirected) << redirected.error().message;
  EXPECT_EQ(server_.requests().back().target, "/final");

  const auto start = std::chrono::steady_clock::now();
  auto silent = run("zapier", {{"webhook_url", url("/hold")}});
  ASSERT_FALSE(silent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(silent.error().code, base::ErrorCode::kTimeout) << silent.error().message;
}

TEST(NoteFolderTests, ObsidianAndLogseqLookAtTheFolder) {
  test::TempDir dir("gb-notes");
  const fs::path vault = dir.path() / "vault";
  const fs::path graph = dir.path() / "graph";
  fs::create_directories(vault);
  fs::create_directories(graph);
  std::ofstream(dir.path() / "file.txt") << "x";
  const IntegrationRegistry registry{ConnectionEndpoints{}};
  base::HttpClient http;
  const ConnectionEndpoints endpoints;
  const auto run = [&](const std::string& id, const Json& credentials) {
    return run_connection_test(**find_integration(registry, id), TestContext{http, endpoints}, credentials);
  };
  const auto message = [&](const std::string& id, const fs::path& path) {
    const char* key = id == "obsidian" ? "vault_path" : "graph_path";
    auto r = run(id, {{key, path.string()}});
    return r ? *r : r.error().message;
  };
  const std::string missing = (dir.path() / "nowhere").string();
  EXPECT_EQ(message("obsidian", missing), "vault path does not exist: " + missing);
  EXPECT_EQ(message("obsidian", dir.path() / "file.txt"), "vault path is not a directory: " + (dir.path() / "file.txt").string());
  EXPECT_EQ(message("obsidian", vault), "no .obsidian folder found \u2014 are you sure this is an Obsidian vault?");
  fs::create_directories(vault / ".obsidian");
  std::ofstream(vault / "a.md") << "#";
  std::ofstream(vault / "b.MD") << "#";
  std::ofstream(vault / ".md") << "#";
  fs::create_directories(vault / "folder.md");
  fs::create_directories(vault / "sub");
  std::ofstream(vault / "sub" / "deep.md") << "#";
  EXPECT_EQ(message("obsidian", vault), "vault found (2 top-level notes)");
  EXPECT_FALSE(fs::exists(vault / ".glimmerbox-test")) << "the probe is removed";
  // The probe cannot be written when its name is taken by a folder (root writes anywhere else).
  fs::create_directories(vault / ".glimmerbox-test");
  EXPECT_TRUE(message("obsidian", vault).starts_with("vault is not writable: "));

  EXPECT_EQ(message("logseq", missing), "path does not exist: " + missing);
  EXPECT_EQ(message("logseq", graph), "not a Logseq graph (missing logseq/ directory)");
  fs::create_directories(graph / "logseq");
  EXPECT_EQ(message("logseq", graph), "connected to graph at " + graph.string());
}

}  // namespace
}  // namespace glimmerbox::connect
