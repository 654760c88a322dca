// The integration catalogue and connections.json with its secrets in the credential store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "glimmerbox/connect/connections.h"
#include "glimmerbox/test/temp_dir.h"
#include "memory_credentials.h"

namespace glimmerbox::connect {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SavedConnectionsTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(file()) << text; }
  fs::path file() const { return dir_.path() / "connections.json"; }
  std::string file_text() const { return test::read_file(file()); }
  SavedConnections load() { return load_connections(registry_, dir_.path(), secrets_); }
  base::Result<void> save(const SavedConnections& connections, std::set<std::string> changed) {
    return save_connections(registry_, dir_.path(), secrets_, connections, changed);
  }
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("connections.json.unreadable-")) out.push_back(entry.path());
    }
    return out;
  }

  ConnectionEndpoints endpoints_;
  IntegrationRegistry registry_{endpoints_};
  MemoryCredentials secrets_;
  test::TempDir dir_{"gb-connections"};
};

TEST(IntegrationCatalogue, HoldsTheTwentyOneKindsInOrder) {
  const IntegrationRegistry registry{ConnectionEndpoints{}};
  std::vector<std::string> ids;
  int notifications = 0;
  for (const Integration& integration : registry.all()) {
    ids.push_back(integration.def.id);
    EXPECT_EQ(integration.def.icon, integration.def.id);
    EXPECT_NE(integration.test, nullptr) << integration.def.id;
    notifications += integration.def.category == IntegrationCategory::kNotification;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"telegram", "slack", "discord", "email", "todoist", "teams", "notion",
                                           "linear", "perplexity", "obsidian", "n8n", "make", "zapier", "github",
                                           "jira", "hubspot", "airtable", "logseq", "pushover", "ntfy", "toggl"}));
  EXPECT_EQ(notifications, 7);
  // Service addresses in descriptions follow the settings.
  ConnectionEndpoints local;
  local.telegram = "http://127.0.0.1:9";
  const IntegrationRegistry moved{local};
  EXPECT_NE((*find_integration(moved, "telegram"))->def.description.find("POST http://127.0.0.1:9/bot{bot_token}"),
            std::string::npos);
}

TEST(IntegrationCatalogue, LookupAndRequiredFieldsAreExact) {
  const IntegrationRegistry registry{ConnectionEndpoints{}};
  auto found = find_integration(registry, "telegram");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, &registry.all().front());
  for (const char* id : {"Telegram", "whatsapp"}) {
    auto missing = find_integration(registry, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, std::string("unknown integration: ") + id);
  }
  const Json credentials = {{"smtp_port", 587}, {"webhook_url", ""}};
  EXPECT_EQ(require_field(credentials, "smtp_port").error().message, "missing required field: smtp_port");
  EXPECT_EQ(require_field(credentials, "webhook_url").value(), "");
  EXPECT_EQ(require_field(credentials, "absent").error().message, "missing required field: absent");
}

TEST_F(SavedConnectionsTest, MalformedFilesLoadAsNothingAndAreKeptAside) {
  const char* cases[] = {
      R"({"telegram":{"enabled":true,"credentials":{}},"slack":{"credentials":{}}})",   // no enabled
      R"({"slack":{"enabled":"yes","credentials":{}}})",                                 // not a flag
      R"({"slack":{"enabled":true,"enabled":false,"credentials":{}}})",                  // twice
      R"({"slack":{"enabled":true,"credentials":[]}})",                                  // not an object
      R"({"slack":{"enabled":true,"credentials":{}}} trailing)",
      "[]",
      "{\"slack\":{\"enabled\":true,\"credentials\":{\"a\":\"\xff\"}}}",  // not UTF-8
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_TRUE(load().empty());
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside.front()), text) << "the unreadable file is kept as it was";
    EXPECT_FALSE(fs::exists(file()));
    fs::remove(aside.front());
  }
}

TEST_F(SavedConnectionsTest, ReadsLenientlyWhereTheFormatAllows) {
  write(R"({ "slack" : {"extra": 1, "enabled": true, "credentials": {}},
             "slack": {"enabled": false, "credentials": {"webhook_url": "https://hook/x"}},
             "custom": {"enabled": true, "credentials": {"token": "t"}} })");
  const SavedConnections loaded = load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.at("slack"), (SavedConnection{false, Json{{"webhook_url", "https://hook/x"}}})) << "later id wins";
  EXPECT_EQ(loaded.at("custom").credentials, (Json{{"token", "t"}}));
}

TEST_F(SavedConnectionsTest, SecretsGoToTheStoreAndComeBackOnLoad) {
  ASSERT_TRUE(save({}, {}));
  EXPECT_EQ(file_text(), "{}");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  SavedConnections connections;
  connections["telegram"] = {true, Json{{"bot_token", "123:secret-token"}, {"chat_id", "-100"}}};
  connections["custom"] = {true, Json{{"api_token", "kept in the file"}}};  // not in the catalogue
  ASSERT_TRUE(save(connections, {"telegram", "custom"}));
  EXPECT_EQ(file_text(),
            "{\n  \"custom\": {\n    \"enabled\": true,\n    \"credentials\": {\n      \"api_token\": \"kept in the "
            "file\"\n    }\n  },\n  \"telegram\": {\n    \"enabled\": true,\n    \"credentials\": {\n      \"chat_id\": "
            "\"-100\"\n    }\n  }\n}");
  EXPECT_EQ(secrets_.item(std::string(kCredentialService), "telegram"), R"({"bot_token":"123:secret-token"})");
  EXPECT_EQ(load(), connections);

  // Removing the entry removes its item.
  connections.erase("telegram");
  ASSERT_TRUE(save(connections, {"telegram"}));
  EXPECT_EQ(secrets_.item(std::string(kCredentialService), "telegram"), std::nullopt);
}

TEST_F(SavedConnectionsTest, PlainSecretsOfAnEarlierVersionMoveIntoTheStoreOnLoad) {
  write(R"({"telegram":{"enabled":true,"credentials":{"bot_token":"plain-token","chat_id":"42"}}})");
  secrets_.set_unavailable(true);
  EXPECT_EQ(load().at("telegram").credentials["bot_token"], "plain-token");
  EXPECT_NE(file_text().find("plain-token"), std::string::npos) << "kept in the file while the store is away";

  secrets_.set_unavailable(false);
  EXPECT_EQ(load().at("telegram").credentials, (Json{{"bot_token", "plain-token"}, {"chat_id", "42"}}));
  EXPECT_EQ(file_text().find("plain-token"), std::string::npos);
  EXPECT_EQ(secrets_.item(std::string(kCredentialService), "telegram"), R"({"bot_token":"plain-token"})");
  EXPECT_EQ(load().at("telegram").credentials["bot_token"], "plain-token");
}

TEST_F(SavedConnectionsTest, ASaveTouchesOnlyTheItemsOfWhatChanged) {
  // slack's item could not be read when its entry was loaded: saving telegram keeps it.
  secrets_.put(std::string(kCredentialService), "slack", R"({"webhook_url":"https://hooks/secret"})");
  secrets_.put(std::string(kCredentialService), "notion", R"({"api_key":"orphan"})");
  SavedConnections connections;
  connections["slack"] = {true, Json::object()};
  connections["telegram"] = {true, Json{{"bot_token", "b"}, {"chat_id", "c"}}};
  ASSERT_TRUE(save(connections, {"telegram"}));
  EXPECT_EQ(secrets_.item(std::string(kCredentialService), "slack"), R"({"webhook_url":"https://hooks/secret"})");
  EXPECT_EQ(secrets_.item(std::string(kCredentialService), "notion"), R"({"api_key":"orphan"})");

  // A store that refuses leaves the file as it was.
  const std::string before = file_text();
  secrets_.set_unavailable(true);
  connections["telegram"].credentials["bot_token"] = "new";
  auto refused = save(connections, {"telegram"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "credential store: store failed: no Secret Service");
  EXPECT_EQ(file_text(), before);
}

}  // namespace
}  // namespace glimmerbox::connect
