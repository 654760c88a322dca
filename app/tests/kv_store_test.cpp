// The store file's save rules: debounced autosave, atomic private writes, an unreadable file
// kept aside, serialised read-modify-write, and what survives a kill -9.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Json read_json_file(const std::filesystem::path& path) {
  return Json::parse(test::read_file(path), nullptr, false);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(KvStore, AutosavesOnceChangesPauseIntoAPrivateFile) {
  test::TempDir dir("gb-store");
  const auto path = dir.path() / "base" / "store.bin";
  constexpr auto kDelay = 300ms;
  auto store = KvStore::open(path, KvStoreOptions{.autosave_delay = kDelay});
  EXPECT_TRUE(store->is_empty());
  EXPECT_EQ(KvStore::open(dir.path() / "base" / "." / "store.bin"), store) << "one instance per file";

  // Each change pushes the save back, so the file's last write comes at least the delay after
  // the last change and holds it. Judged by the file's own time, so a slow machine (a sleep
  // that overran, a late check) cannot make it fail: it only writes later.
  for (int i = 0; i < 4; ++i) {
    store->set("n", i);
    std::this_thread::sleep_for(50ms);
  }
  store->set("n", 4);
  const auto last_change = std::chrono::system_clock::now();
  for (int i = 0; i < 500 && !(read_json_file(path) == Json({{"n", 4}})); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(read_json_file(path), Json({{"n", 4}}));
  const auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path));
  // The file system's clock may lag the system clock by one tick.
  EXPECT_GE(written, last_change + kDelay - 20ms) << "saved before the changes paused";
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(mode_of(path.parent_path()), 0700U);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(KvStore, ChangesNotYetSavedAreWrittenAtExit) {
  test::TempDir dir("gb-store");
  const auto path = dir.path() / "store.bin";
  auto store = KvStore::open(path, KvStoreOptions{.autosave_delay = std::chrono::hours(1)});
  store->set("late", "kept");
  save_all_stores();
  EXPECT_EQ(read_json_file(path), Json({{"late", "kept"}}));
}

TEST(KvStore, UnreadableFileIsSetAsideNeverOverwritten) {
  struct Case {
    const char* name;
    const char* content;
  };
  for (const Case& c : {Case{"garbage", "{not json"}, Case{"array", "[1,2]"}}) {
    test::TempDir dir("gb-store");
    const auto path = dir.path() / "store.bin";
    std::ofstream(path) << c.content;
    auto store = KvStore::open(path);
    EXPECT_TRUE(store->is_empty()) << c.name;
    const auto aside = store->set_aside_path();
    ASSERT_TRUE(aside) << c.name;
    EXPECT_EQ(test::read_file(*aside), c.content) << c.name;
    store->set("settings", Json::object());
    ASSERT_TRUE(store->save()) << c.name;
    EXPECT_EQ(test::read_file(*aside), c.content) << c.name;
    EXPECT_EQ(read_json_file(path), Json({{"settings", Json::object()}})) << c.name;
  }
}

// A store named like the database beside it (which this process holds open) would open the
// database's files, and, finding no JSON there, move them aside: neither happens.
TEST(KvStore, AFileOfTheDatabaseHeldHereIsNeitherReadNorMovedNorSavedOver) {
  test::TempDir dir("gb-store-db");
  for (const char* name : {"db.sqlite", "db.sqlite-wal"}) std::ofstream(dir.path() / name) << "SQLite format 3";
  const int held = ::open((dir.path() / "db.sqlite").c_str(), O_RDONLY | O_CLOEXEC);  // as SQLite holds it
  ASSERT_GE(held, 0);
  for (const char* name : {"db.sqlite", "db.sqlite-wal"}) {
    SCOPED_TRACE(name);
    auto store = KvStore::open(dir.path() / name);
    EXPECT_TRUE(store->is_empty());
    EXPECT_FALSE(store->set_aside_path());
    store->set("k", 1);
    const auto saved = store->save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find("is not opened as a store"), std::string::npos) << saved.error().message;
    EXPECT_EQ(test::read_file(dir.path() / name), "SQLite format 3");
  }
  ::close(held);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db.sqlite", "db.sqlite-wal"}));
}

// Exit codes of the scenario below: 0 when the store refused to save over the file.
int refuse_scenario(const std::filesystem::path& folder) {
  const auto path = folder / "store.bin";
  auto store = KvStore::open(path);
  store->set("k", 1);
  const auto saved = store->save();
  if (saved) return 1;
  if (saved.error().message.find("could not be moved aside") == std::string::npos) return 2;
  if (test::read_file(path) != "{broken") return 3;
  return 0;
}

TEST(KvStore, RefusesToSaveOverAFileItCouldNeitherReadNorMove) {
  test::TempDir dir("gb-store");
  const auto folder = dir.path() / "locked";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "store.bin") << "{broken";
  ::chmod(folder.c_str(), 0500);  // no rename inside, for its owner either
  if (::geteuid() != 0) {
    const int outcome = refuse_scenario(folder);
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(outcome, 0);
    return;
  }
  // Root may rename anything: run the scenario as an unprivileged user that owns the folder.
  for (const auto& p : {dir.path(), folder, folder / "store.bin"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ::_exit(refuse_scenario(folder));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(folder.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved over it, 2: wrong error, 3: file changed, 10: no user switch";
}

TEST(KvStore, ConcurrentUpdatesOfOneKeyLoseNothing) {
  test::TempDir dir("gb-store");
  auto store = KvStore::open(dir.path() / "store.bin");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto updated = store->update("count", [](std::optional<Json> current) -> base::Result<Json> {
          return current.value_or(0).get<int>() + 1;
        });
        ASSERT_TRUE(updated) << updated.error().message;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store->get("count"), Json(100));
  EXPECT_EQ(read_json_file(dir.path() / "store.bin"), Json({{"count", 100}}));
}

TEST(KvStore, AKillNineLosesAtMostTheLastChanges) {
  test::TempDir dir("gb-store");
  const auto path = dir.path() / "store.bin";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The delay is long enough that the kill below always lands before the second autosave,
    // and the first change is waited for on disk rather than for a fixed time, so a loaded
    // machine changes neither outcome.
    auto store = KvStore::open(path, KvStoreOptions{.autosave_delay = 1s});
    store->set("first", "kept");
    const auto saved_first = [&] {
      const Json on_disk = read_json_file(path);
      return on_disk.is_object() && on_disk.value("first", "") == "kept";
    };
    for (int i = 0; i < 1000 && !saved_first(); ++i) std::this_thread::sleep_for(10ms);
    store->set("last", "lost");
    const char byte = 'x';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);

  const Json saved = read_json_file(path);
  ASSERT_TRUE(saved.is_object()) << test::read_file(path);
  EXPECT_EQ(saved.value("first", ""), "kept");
  EXPECT_FALSE(saved.contains("last"));
}

}  // namespace
}  // namespace glimmerbox::app
