// The harness restarts the engine after the vault was unlocked: the lock closed the database,
// and only a new engine opens it again. The main loop sleeps until a signal wakes it, so the
// restart request must reach it as one.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "glimmerbox/test/temp_dir.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;

// The status of a request, or 0 while the listener is away.
unsigned status_of(unsigned short port, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
  try {
    if (body.empty()) return http_request(port, method, target).status;
    return http_request(port, method, target, body, {{"Content-Type", "application/json"}}).status;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(EngineRestartE2e, UnlockingTheVaultRestartsTheEngineWithItsDatabase) {
  glimmerbox::test::TempDir dir("gb-engine-restart");
  EngineHarness harness(dir.path(), {"--disable-vision"});
  const unsigned short port = harness.port();
  const std::string password = R"({"password":"lantern harbour"})";
  ASSERT_EQ(status_of(port, "GET", "/search?limit=1"), 200u);

  ASSERT_EQ(status_of(port, "POST", "/vault/setup", password), 200u);
  ASSERT_EQ(status_of(port, "POST", "/vault/lock", password), 200u);
  // Locking encrypts in the background; the interface says locked from the start of it.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (status_of(port, "GET", "/search?limit=1") != 423u && std::chrono::steady_clock::now() < deadline) {
    harness.drain();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status_of(port, "GET", "/search?limit=1"), 423u);

  // Unlocking may answer once the files are decrypted, before the engine is back.
  deadline = std::chrono::steady_clock::now() + 60s;
  unsigned unlocked = 0;
  while (unlocked != 200u && std::chrono::steady_clock::now() < deadline) {
    unlocked = status_of(port, "POST", "/vault/unlock", password);
    if (unlocked != 200u) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(unlocked, 200u);
  deadline = std::chrono::steady_clock::now() + 60s;
  unsigned search = 0;
  while (search != 200u && std::chrono::steady_clock::now() < deadline) {
    harness.drain();
    search = status_of(port, "GET", "/search?limit=1");
    if (search != 200u) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(search, 200u) << "the restarted engine serves its database on the same port";
  EXPECT_TRUE(harness.stop());
}

}  // namespace
