// The vault manager: state transitions, refusals, the key after a restart, the engine hooks,
// reporting of files that failed, and detection of the state from the files.

#include "glimmerbox/vault/manager.h"

#include <atomic>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/vault/file_format.h"
#include "glimmerbox/vault/vault_meta.h"
#include "vault_test_support.h"

namespace glimmerbox::vault {
namespace {

namespace fs = std::filesystem;
using test_support::make_data_folder;
using test_support::snapshot;
using test_support::write_file;

bool encrypted(const fs::path& path) { return test_support::is_encrypted(path); }

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() { make_data_folder(dir_.path()); }

  std::shared_ptr<VaultManager> make(VaultHooks hooks = {}) { return VaultManager::create(dir_.path(), runtime_, std::move(hooks)); }
  template <class T>
  T run(base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  void settle(VaultManager& m) { ASSERT_TRUE(m.wait_idle_blocking(base::deadline_after(std::chrono::seconds(30)))); }

  test::TempDir dir_;
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
};

TEST_F(ManagerTest, FullCycleRestoresEveryFile) {
  const auto original = snapshot(dir_.path());
  auto m = make();
  EXPECT_EQ(m->state(), VaultState::none());
  EXPECT_FALSE(m->is_set_up());

  ASSERT_TRUE(run(m->setup("pw")));
  EXPECT_EQ(m->state(), VaultState::unlocked());
  EXPECT_TRUE(m->is_set_up());
  auto meta = read_vault_meta(dir_.path() / "vault.meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->encrypted_master_key.size(), 60U);
  EXPECT_FALSE(encrypted(dir_.path() / "db.sqlite")) << "set-up alone converts nothing";

  ASSERT_TRUE(run(m->lock()));
  settle(*m);
  EXPECT_EQ(m->state(), VaultState::locked());
  EXPECT_EQ(test::read_file(dir_.path() / ".vault_locked"), "locked");
  for (const auto& [name, content] : original) EXPECT_TRUE(encrypted(dir_.path() / name)) << name;
  EXPECT_FALSE(m->status().migration_error);

  auto wrong = run(m->unlock("nope"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, VaultErrorKind::kWrongPassword);
  EXPECT_EQ(m->state(), VaultState::locked());

  ASSERT_TRUE(run(m->unlock("pw")));
  settle(*m);
  EXPECT_EQ(m->state(), VaultState::unlocked());
  EXPECT_FALSE(fs::exists(dir_.path() / ".vault_locked"));
  EXPECT_FALSE(fs::exists(dir_.path() / ".vault_journal"));
  auto after = snapshot(dir_.path());
  after.erase("vault.meta");
  EXPECT_EQ(after, original);

  // The key stays in memory after unlock: lock again without the password.
  ASSERT_TRUE(run(m->lock()));
  settle(*m);
  EXPECT_EQ(m->state(), VaultState::locked());
}

TEST_F(ManagerTest, RefusalsInEachState) {
  auto m = make();
  struct Case {
    std::string name;
    VaultResult<void> result;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"lock before setup", run(m->lock()), "vault is not set up — run setup first"});
  cases.push_back({"unlock before setup", run(m->unlock("pw")), "vault is not set up — run setup first"});
  ASSERT_TRUE(run(m->setup("pw")));
  const std::string meta_before = test::read_file(dir_.path() / "vault.meta");
  cases.push_back({"second setup", run(m->setup("other")), "vault already set up"});
  cases.push_back({"unlock while unlocked", run(m->unlock("pw")), "vault is already unlocked"});
  ASSERT_TRUE(run(m->lock()));
  settle(*m);
  cases.push_back({"lock while locked", run(m->lock()), "vault is already locked"});
  cases.push_back({"second setup while locked", run(m->setup("other")), "vault already set up"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  EXPECT_EQ(test::read_file(dir_.path() / "vault.meta"), meta_before);
}

TEST_F(ManagerTest, AfterARestartLockNeedsThePasswordAgain) {
  {
    auto first = make();
    ASSERT_TRUE(run(first->setup("pw")));
  }
  auto m = make();  // the engine restarted: unlocked, key not in memory
  EXPECT_EQ(m->state(), VaultState::unlocked());
  auto no_password = run(m->lock());
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error().message(), "master key not in memory");
  auto wrong = run(m->lock(std::string("bad")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, VaultErrorKind::kWrongPassword);
  EXPECT_EQ(m->state(), VaultState::unlocked());

  ASSERT_TRUE(run(m->lock(std::string("pw"))));
  settle(*m);
  EXPECT_EQ(m->state(), VaultState::locked());
  EXPECT_TRUE(encrypted(dir_.path() / "db.sqlite"));
}

TEST_F(ManagerTest, LockStopsCaptureAndClosesTheDatabaseBeforeTouchingFiles) {
  std::vector<std::string> calls;
  std::shared_ptr<VaultManager> m;
  VaultHooks hooks;
  hooks.stop_capture = [&]() -> base::Task<base::Result<void>> {
    // The state already reads migrating, so no second conversion can start meanwhile.
    calls.push_back(std::string("stop_capture:") + std::string(m->state().name()) + ":" +
                    (fs::exists(dir_.path() / ".vault_locked") ? "marker" : "no marker"));
    co_return base::Result<void>{};
  };
  hooks.close_database = [&]() -> base::Task<base::Result<void>> {
    calls.push_back(std::string("close_database:") + (encrypted(dir_.path() / "db.sqlite") ? "encrypted" : "plain"));
    co_return base::Result<void>{};
  };
  std::atomic<int> reopened = 0;
  hooks.after_unlock = [&]() -> base::Task<void> {
    reopened = encrypted(dir_.path() / "db.sqlite") ? -1 : 1;
    co_return;
  };
  m = make(std::move(hooks));
  ASSERT_TRUE(run(m->setup("pw")));
  ASSERT_TRUE(run(m->lock()));
  settle(*m);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop_capture:migrating:no marker", "close_database:plain"}));
  EXPECT_EQ(m->status().state, VaultState::locked());
  ASSERT_TRUE(run(m->unlock("pw")));
  settle(*m);
  EXPECT_EQ(reopened.load(), 1) << "after_unlock runs once the database is plain again";
}

TEST_F(ManagerTest, FailedHookRefusesTheLockKeepsTheKeyAndRestartsTheEngine) {
  bool fail_close = true;
  int reopened = 0;
  VaultHooks hooks;
  hooks.close_database = [&]() -> base::Task<base::Result<void>> {
    if (fail_close) co_return base::fail(base::ErrorCode::kBusy, "write queue busy");
    co_return base::Result<void>{};
  };
  hooks.after_unlock = [&]() -> base::Task<void> {
    ++reopened;
    co_return;
  };
  auto m = make(std::move(hooks));
  ASSERT_TRUE(run(m->setup("pw")));
  auto refused = run(m->lock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to close database: write queue busy");
  EXPECT_EQ(m->state(), VaultState::unlocked());
  EXPECT_FALSE(fs::exists(dir_.path() / ".vault_locked"));
  EXPECT_FALSE(encrypted(dir_.path() / "db.sqlite"));
  EXPECT_EQ(reopened, 1) << "capture stopped for the lock: the engine is told to start again";

  fail_close = false;
  ASSERT_TRUE(run(m->lock())) << "the key went back into memory";
  settle(*m);
  EXPECT_EQ(m->state(), VaultState::locked());
}

TEST_F(ManagerTest, FilesThatFailedAreReportedInTheStatus) {
  auto m = make();
  ASSERT_TRUE(run(m->setup("pw")));
  ASSERT_TRUE(run(m->lock()));
  settle(*m);
  // A media file damaged while locked cannot be decrypted: the unlock finishes, but says so.
  const fs::path bad = dir_.path() / "data/2024-05-01/frame_0.jpg";
  std::string sealed = test::read_file(bad);
  sealed.resize(sealed.size() - 3);
  write_file(bad, sealed);
  ASSERT_TRUE(run(m->unlock("pw")));
  settle(*m);
  const VaultStatus status = m->status();
  EXPECT_EQ(status.state, VaultState::unlocked());
  ASSERT_TRUE(status.migration_error);
  EXPECT_TRUE(status.migration_error->starts_with("unlock incomplete, 1 file not converted: " + bad.string() + ": io error: chunk 0 truncated"))
      << *status.migration_error;
  EXPECT_NE(vault_status_json(status).find("\"migration_error\":"), std::string::npos);
  EXPECT_FALSE(encrypted(dir_.path() / "db.sqlite"));

  // The next conversion starts with a clean report.
  ASSERT_TRUE(run(m->lock()));
  settle(*m);
  EXPECT_FALSE(m->status().migration_error);
}

TEST_F(ManagerTest, ConcurrentUnlocksStartExactlyOneConversion) {
  {
    auto first = make();
    ASSERT_TRUE(run(first->setup("pw")));
    ASSERT_TRUE(run(first->lock()));
    settle(*first);
  }
  auto m = make();
  ASSERT_EQ(m->state(), VaultState::locked());
  std::atomic<int> successes = 0;
  std::atomic<int> done = 0;
  std::vector<std::string> errors(2);
  for (int i = 0; i < 2; ++i) {
    runtime_.spawn(
        [](std::shared_ptr<VaultManager> mgr, std::atomic<int>& ok, std::atomic<int>& finished, std::string& error) -> base::Task<void> {
          auto r = co_await mgr->unlock("pw");
          if (r) {
            ++ok;
          } else {
            error = r.error().message();
          }
          ++finished;
        }(m, successes, done, errors[static_cast<std::size_t>(i)]));
  }
  while (done.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  settle(*m);
  EXPECT_EQ(successes.load(), 1);
  for (const std::string& e : errors) {
    if (!e.empty()) {
      EXPECT_TRUE(e == "migration in progress" || e == "vault is already unlocked") << e;
    }
  }
  EXPECT_EQ(m->state(), VaultState::unlocked());
  EXPECT_FALSE(encrypted(dir_.path() / "db.sqlite"));
}

TEST_F(ManagerTest, StateIsDetectedFromTheFiles) {
  const fs::path d = dir_.path();
  EXPECT_EQ(detect_vault_state(d), VaultState::none());
  write_file(d / ".vault_locked", "locked");
  EXPECT_EQ(detect_vault_state(d), VaultState::none()) << "no vault.meta: none, whatever else exists";
  write_file(d / "vault.meta", "{}");
  EXPECT_EQ(detect_vault_state(d), VaultState::locked()) << "the marker alone, database plain";
  fs::remove(d / ".vault_locked");
  EXPECT_EQ(detect_vault_state(d), VaultState::unlocked());
  write_file(d / "db.sqlite", "GBVAULT1rest");
  EXPECT_EQ(detect_vault_state(d), VaultState::locked()) << "an encrypted database without the marker";
  fs::remove(d / "db.sqlite");
  EXPECT_EQ(detect_vault_state(d), VaultState::unlocked());
}

TEST(VaultStatusJsonTest, StateForms) {
  struct Case {
    VaultStatus status;
    std::string json;
  };
  const Case cases[] = {
      {{VaultState::none(), false, std::nullopt}, R"({"state":"none","set_up":false})"},
      {{VaultState::locked(), true, std::nullopt}, R"({"state":"locked","set_up":true})"},
      {{VaultState::migrating(0.0F), true, std::nullopt}, R"({"state":{"migrating":{"progress":0.0}},"set_up":true})"},
      {{VaultState::migrating(0.5F), true, std::nullopt}, R"({"state":{"migrating":{"progress":0.5}},"set_up":true})"},
      {{VaultState::migrating(std::numeric_limits<float>::quiet_NaN()), true, std::nullopt},
       R"({"state":{"migrating":{"progress":null}},"set_up":true})"},
      {{VaultState::unlocked(), true, std::string("unlock incomplete: x")},
       R"({"state":"unlocked","set_up":true,"migration_error":"unlock incomplete: x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(vault_status_json(c.status), c.json);
}

}  // namespace
}  // namespace glimmerbox::vault
