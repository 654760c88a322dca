// The disk usage report: size texts, the hour-long cache and its acceptance rules, and one
// measurement over a small data folder (with a link loop in it).

#include <gtest/gtest.h>

#include <fstream>

#include "fake_shell.h"
#include "glimmerbox/app/disk_usage.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void write_bytes(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(DiskUsage, SizeTexts) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 KB"},          {1, "1 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},   {1073741824, "1.00 GB"},
      {1610612736, "1.50 GB"}, {1099511627776, "1.00 TB"}, {1125899906842624, "1024.00 TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(DiskUsage, CachedCopyIsUsedForUnderAnHourWhenComplete) {
  test::TempDir dir("gb-du");
  const fs::path file = dir.path() / "disk_usage.json";
  DiskUsage usage;
  usage.total_data_size = "1.0 KB";
  usage.total_cache_size = "0 KB";
  usage.media.monitors.push_back({"Display 1", "1 B", 1});
  ASSERT_TRUE(store_cached_disk_usage(file, usage, 10'000));
  EXPECT_EQ(load_cached_disk_usage(file, 10'000 + 3599), usage) << "written and read back field for field";
  EXPECT_FALSE(load_cached_disk_usage(file, 10'000 + 3600));
  EXPECT_TRUE(load_cached_disk_usage(file, 9'000)) << "a time in the future gives a negative age: used";

  const Json written = Json::parse(test::read_file(file));
  const auto refused = [&](const std::function<void(Json&)>& edit, std::string_view why, const std::string& tail = "") {
    Json copy = written;
    edit(copy);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << copy.dump(2) << tail;
    EXPECT_FALSE(load_cached_disk_usage(file, 10'001)) << why;
  };
  refused([](Json& j) { j["usage"]["total_data_size"] = "---"; }, "placeholder");
  refused([](Json& j) { j["usage"]["media"]["monitors"][0]["name"] = "a---b"; }, "placeholder in a name");
  refused([](Json& j) { j["usage"].erase("total_data_bytes"); }, "missing field");
  refused([](Json& j) { j["usage"]["total_data_bytes"] = -1; }, "negative count");
  refused([](Json& j) { j["usage"]["total_data_bytes"] = "5"; }, "count as text");
  refused([](Json& j) { j["usage"]["total_data_bytes"] = 1.5; }, "fractional count");
  refused([](Json&) {}, "text after the object", " x");

  Json extra = written;
  extra["usage"]["future_field"] = 1;
  extra["usage"].erase("recording_since");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << extra.dump(2);
  EXPECT_TRUE(load_cached_disk_usage(file, 10'001)) << "unknown keys and an absent recording_since are fine";
}

TEST(DiskUsage, MeasuresMediaByKindAndScreenAndSurvivesALinkLoop) {
  test::TempDir dir("gb-du");
  const fs::path data = dir.path() / "data-dir";
  write_bytes(data / "data" / "Display 1_2025-03-04_10-00-00.mp4", 100);
  write_bytes(data / "data" / "Display 1_2025-03-05_10-00-00.mp4", 20);
  write_bytes(data / "data" / "MacBook Microphone (input)_2025-01-02_09-00-00.mp4", 50);
  write_bytes(data / "data" / "nested" / "clip.WAV", 10);
  write_bytes(data / "data" / "notes.txt", 7);
  write_bytes(data / "db.sqlite", 30);
  write_bytes(data / "db.sqlite-wal", 3);
  write_bytes(data / "glimmerbox.2025-03-05.log", 5);
  fs::create_directory_symlink(data / "data", data / "data" / "nested" / "loop");

  auto usage = calculate_disk_usage(data, true, dir.path() / "cache");
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ(usage->media.videos_size, "120 B");
  EXPECT_EQ(usage->media.audios_size, "60 B");
  EXPECT_EQ(usage->media.monitors, (std::vector<MonitorUsage>{{"Display 1", "120 B", 120}}));
  EXPECT_EQ(usage->other.database_size, "33 B");
  EXPECT_EQ(usage->other.logs_size, "5 B");
  EXPECT_EQ(usage->recording_since, "2025-01-02");
  EXPECT_GE(usage->total_data_bytes, 225U);
  EXPECT_GT(usage->available_space_bytes, 0U);
  ASSERT_TRUE(fs::exists(dir.path() / "cache" / "disk_usage.json"));

  // Within the hour the cached copy answers, even though the folder changed.
  write_bytes(data / "data" / "more.mkv", 1000);
  auto cached = calculate_disk_usage(data, false, dir.path() / "cache");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->media.videos_size, "120 B");
}

// The command on the headless shell, its default data folder <dir>/default.
class DiskUsageCommand : public ::testing::Test {
 protected:
  DiskUsageCommand() {
    ::setenv("GLIMMERBOX_DATA_DIR", (dir.path() / "default").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    add_disk_usage_commands(dispatcher);
    dispatcher.install();
    EXPECT_TRUE(shell.create_window({.label = "home", .url = "app://localhost/home"}));
  }
  test::TempDir dir{"gb-du"};
  fakes::FakeShell shell;
  base::Runtime runtime;
  CommandDispatcher dispatcher{shell, runtime};
};

TEST_F(DiskUsageCommand, CommandMeasuresOnlyTheApplicationsDataFolder) {
  const CommandAnswer answer = shell.invoke("home", "get_disk_usage", "{}");
  ASSERT_TRUE(answer) << answer.error();
  const Json json = Json::parse(*answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << *answer;
  EXPECT_EQ(json["total_data_size"], "---") << "an empty data folder cannot be measured";

  const auto refused = shell.invoke("home", "get_disk_usage", R"({"dataDir":"/etc","forceRefresh":true})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to get disk usage: not the data folder of the settings: /etc");
  EXPECT_FALSE(shell.invoke("home", "get_disk_usage", R"({"forceRefresh":"yes"})").has_value());
}

// What the storage tab sends: the folder get_data_dir resolved. A fresh install's settings
// name "default" (or nothing), and that folder is the default data folder: the tab once
// failed on every fresh install. A custom folder in the settings is measured, the default no
// longer.
TEST_F(DiskUsageCommand, TheFolderThePageSendsIsMeasuredOnAFreshInstallAndWithACustomFolder) {
  const fs::path home = dir.path() / "default";
  const fs::path custom = dir.path() / "custom";
  fs::create_directories(home);
  fs::create_directories(custom / "data");
  const auto call = [&](const fs::path& folder) {
    return shell.invoke("home", "get_disk_usage",
                        Json{{"forceRefresh", true}, {"dataDir", folder.string()}}.dump());
  };
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // the settings' dataDir; none: no store at all
    fs::path sent;
    bool measured;
  } cases[] = {
      {"a fresh install, no store yet", std::nullopt, home, true},
      {"a fresh install", "default", home, true},
      {"the same folder with a trailing slash", "default", home.string() + "/", true},
      {"another folder", "default", custom, false},
      {"a custom folder", custom.string(), custom, true},
      {"the default folder beside a custom one", custom.string(), home, false},
  };
  auto store = get_store();
  ASSERT_TRUE(store) << store.error().message;
  for (const Case& c : cases) {
    (*store)->set("settings", c.stored ? Json{{"dataDir", *c.stored}} : Json(nullptr));
    const CommandAnswer answer = call(c.sent);
    EXPECT_EQ(answer.has_value(), c.measured) << c.what << ": " << (answer ? *answer : answer.error());
    if (!c.measured && !answer) {
      EXPECT_NE(answer.error().find("not the data folder of the settings"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace glimmerbox::app
