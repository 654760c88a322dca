// The sync, calendar and pipe-idea sections of store.bin; the sync password never in the file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/store_sections.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

class MemoryCredentials final : public CredentialStore {
 public:
  base::Result<void> store(std::string_view s, std::string_view a, std::string_view secret) override {
    if (refuse) return base::fail(base::ErrorCode::kUnavailable, "credential store: store failed: locked");
    entries[std::string(s) + "/" + std::string(a)] = std::string(secret);
    return {};
  }
  base::Result<std::optional<std::string>> load(std::string_view s, std::string_view a) override {
    const auto it = entries.find(std::string(s) + "/" + std::string(a));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Result<void> remove(std::string_view s, std::string_view a) override {
    entries.erase(std::string(s) + "/" + std::string(a));
    return {};
  }
  std::map<std::string, std::string> entries;
  bool refuse = false;
};

// The value of an expected, or nothing; keeps the comparisons below plain.
template <class T>
std::optional<T> value_of(const std::expected<std::optional<T>, std::string>& read) {
  EXPECT_TRUE(read) << read.error();
  return read ? *read : std::nullopt;
}

class StoreSections : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("GLIMMERBOX_DATA_DIR", dir_.path().c_str(), 1); }
  Json file() const { return Json::parse(test::read_file(dir_.path() / "store.bin")); }
  test::TempDir dir_{"gb-sections"};
  MemoryCredentials credentials_;
};

TEST_F(StoreSections, SyncPasswordLivesInTheCredentialStoreOnly) {
  ASSERT_TRUE(save_cloud_sync(true, "s3cret", credentials_));
  EXPECT_EQ(file()["cloud_sync"], Json::parse(R"({"enabled":true,"encrypted_password":""})"));
  EXPECT_EQ(test::read_file(dir_.path() / "store.bin").find("s3cret"), std::string::npos);
  EXPECT_EQ(value_of(sync_password(&credentials_)), "s3cret");

  credentials_.refuse = true;
  EXPECT_FALSE(save_cloud_sync(false, "other", credentials_));
  EXPECT_EQ(file()["cloud_sync"]["enabled"], true) << "a refused password changes nothing";
  credentials_.refuse = false;
  ASSERT_TRUE(save_cloud_sync(false, "", credentials_));
  EXPECT_TRUE(credentials_.entries.empty()) << "locking sync removes the entry";
}

TEST_F(StoreSections, AnOlderBase64CopyIsMovedIntoTheCredentialStore) {
  (*get_store())->set("cloud_sync", Json::parse(R"({"enabled":true,"encrypted_password":"aHVudGVyMg=="})"));
  EXPECT_EQ(value_of(sync_password(&credentials_)), "hunter2");
  EXPECT_EQ(credentials_.entries.begin()->second, "hunter2");
  EXPECT_EQ(file()["cloud_sync"]["encrypted_password"], "");

  (*get_store())->set("cloud_sync", Json::parse(R"({"encrypted_password":""})"));
  EXPECT_FALSE(read_cloud_sync()) << "enabled is required";
}

TEST_F(StoreSections, AnOlderPlainCopyIsMovedAndLeavesTheFileOnlyOnceKept) {
  credentials_.refuse = true;
  (*get_store())->set("sync_password", Json("plain old"));
  ASSERT_TRUE((*get_store())->save());
  EXPECT_EQ(value_of(sync_password(&credentials_)), "plain old");
  EXPECT_EQ(file()["sync_password"], "plain old") << "a refused move must not lose the only copy";
  credentials_.refuse = false;
  EXPECT_EQ(value_of(sync_password(&credentials_)), "plain old");
  EXPECT_EQ(credentials_.entries.begin()->second, "plain old");
  EXPECT_FALSE(file().contains("sync_password"));
  EXPECT_EQ(value_of(sync_password(&credentials_)), "plain old") << "read back from the credential store";
}

TEST_F(StoreSections, CalendarAndPipeIdeaSectionsReadOrAreIgnoredSilently) {
  ASSERT_TRUE(save_ics_calendars({{{"Work", "https://cal.example/ics", true}}}));
  auto calendars = read_ics_calendars();
  ASSERT_TRUE(calendars && *calendars);
  EXPECT_EQ((*calendars)->entries, (std::vector<IcsCalendarEntry>{{"Work", "https://cal.example/ics", true}}));
  (*get_store())->set("ics_calendars", Json::parse(R"({"entries":[{"name":"x","url":"y"}]})"));
  calendars = read_ics_calendars();
  ASSERT_TRUE(calendars);
  EXPECT_FALSE(*calendars) << "an entry without enabled: no record";

  for (const char* bad : {R"({"enabled":true,"frequency_hours":-1})", R"({"enabled":true,"frequency_hours":4294967296})",
                          R"({"enabled":true,"frequency_hours":1.5})", R"({"frequency_hours":3})"}) {
    (*get_store())->set("pipe_suggestions", Json::parse(bad));
    auto read = read_pipe_suggestions();
    ASSERT_TRUE(read) << bad;
    EXPECT_FALSE(*read) << bad;
  }
  (*get_store())->set("pipe_suggestions", Json::parse(R"({"enabled":true})"));
  EXPECT_EQ(value_of(read_pipe_suggestions()), (PipeSuggestionsSettingsStore{true, 24, std::nullopt}));
}

}  // namespace
}  // namespace glimmerbox::app
