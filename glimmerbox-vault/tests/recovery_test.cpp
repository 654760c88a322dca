// A lock killed half-way (SIGKILL of the whole process, no clean-up) loses no file: the next
// start reports locked and an unlock brings every file back byte for byte.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/vault/file_format.h"
#include "glimmerbox/vault/manager.h"
#include "vault_test_support.h"

namespace glimmerbox::vault {
namespace {

namespace fs = std::filesystem;

// More files than one group of copies made durable together, so the kill lands while the first
// group is being put in place or the next one is being written.
constexpr int kMediaFiles = 600;
constexpr std::uint64_t kKillAfterFiles = 20;

// The child: sets the vault up, starts a lock and kills itself with SIGKILL once the media
// conversion has finished kKillAfterFiles files, while it is working on the next ones.
[[noreturn]] void lock_and_die(const fs::path& dir) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto manager = VaultManager::create(dir, runtime);
  if (!runtime.block_on(manager->setup("pw"))) _exit(10);
  auto progress = manager->subscribe_progress();
  if (!runtime.block_on(manager->lock())) _exit(11);
  for (;;) {
    if (progress.borrow().done_files >= kKillAfterFiles) ::kill(::getpid(), SIGKILL);
    progress.changed_blocking(base::deadline_after(std::chrono::milliseconds(100)));
  }
}

TEST(RecoveryTest, LockKilledHalfWayLosesNoFile) {
  test::TempDir dir;
  test_support::make_data_folder(dir.path(), 0);
  for (int i = 0; i < kMediaFiles; ++i) {
    test_support::write_file(dir.path() / "data" / std::to_string(i % 10) / ("frame_" + std::to_string(i) + ".jpg"),
                             test_support::pseudo_random(static_cast<std::size_t>(1 + (i % 7) * 9000), static_cast<unsigned>(i)));
  }
  const auto original = test_support::snapshot(dir.path());

  // Fork before this process starts any thread of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) lock_and_die(dir.path());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  // The kill left the vault half-converted (and, most likely, converted copies not yet in place).
  ASSERT_TRUE(fs::exists(dir.path() / ".vault_locked"));
  ASSERT_TRUE(fs::exists(dir.path() / ".vault_journal"));
  int encrypted = 0;
  for (const auto& [name, content] : original) {
    auto r = is_vault_encrypted_file(dir.path() / name);
    ASSERT_TRUE(r);
    encrypted += *r ? 1 : 0;
  }
  ASSERT_GT(encrypted, static_cast<int>(kKillAfterFiles));
  ASSERT_LT(encrypted, static_cast<int>(original.size())) << "the kill came after the lock had finished";

  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto manager = VaultManager::create(dir.path(), runtime);
  EXPECT_EQ(manager->state(), VaultState::locked());
  ASSERT_TRUE(runtime.block_on(manager->unlock("pw")));
  ASSERT_TRUE(manager->wait_idle_blocking(base::deadline_after(std::chrono::seconds(60))));
  EXPECT_EQ(manager->state(), VaultState::unlocked());
  EXPECT_FALSE(manager->status().migration_error) << *manager->status().migration_error;

  auto after = test_support::snapshot(dir.path());
  after.erase("vault.meta");
  EXPECT_EQ(after, original) << "every file back byte for byte, and no temporary copy left";
  EXPECT_FALSE(fs::exists(dir.path() / ".vault_journal"));
  EXPECT_FALSE(fs::exists(dir.path() / ".vault_locked"));
}

}  // namespace
}  // namespace glimmerbox::vault
