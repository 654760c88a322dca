// An outside reader of the database never costs the engine a write, also once a vault exists:
// through the harness, set-up, lock and unlock (the harness starts the engine again on its
// database), then a write, the stock sqlite3 shell reading db.sqlite, and a second write. The
// engine holds SQLite's locks on the database and its index after every step (a plain open()
// and close() of those files by the engine would drop them, and the shell's close would then
// delete the log the engine goes on writing into); both writes are in db.sqlite as the shell
// sees it, while the engine runs and after it stopped, and no deleted log is held open.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "glimmerbox/test/database_hold.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "support/harness.h"

namespace glimmerbox::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class VaultOutsideReaderE2e : public ::testing::Test {
 protected:
  std::optional<HttpReply> ask(const std::string& method, const std::string& target, const Json& body = {}) {
    harness_.drain();  // its log, so that it never waits on a full pipe
    try {
      return body.is_null() ? http_request(harness_.port(), method, target)
                            : http_request(harness_.port(), method, target, body.dump(),
                                           {{"content-type", "application/json"}});
    } catch (const std::exception&) {
      return std::nullopt;  // the engine is down for a moment while the harness starts it again
    }
  }
  std::string vault_state() {
    auto reply = ask("GET", "/vault/status");
    if (!reply || reply->status != 200) return "";
    return Json::parse(reply->body, nullptr, false).value("state", Json()).dump();
  }
  void expect_held(const char* step) {
    const DatabaseHold hold = database_hold(harness_.child().pid(), db_);
    EXPECT_TRUE(hold.intact()) << "after " << step << ": " << hold.describe();
  }
  std::string outside(const std::string& sql) {
    const base::ProcessOutput out = run_sqlite3_script(db_, sql + "\n");
    EXPECT_TRUE(out.status.success()) << out.err;
    return out.out;
  }

  TempDir dir_{"gb-vault-outside-reader"};
  std::filesystem::path db_ = dir_.path() / "db.sqlite";
  EngineHarness harness_{dir_.path(), {"--disable-vision", "--disable-audio"}};
};

TEST_F(VaultOutsideReaderE2e, BothWritesAroundAnOutsideReadAreInTheDatabaseAfterAVaultUnlock) {
  GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  const Json password = {{"password", "lantern harbour"}};
  expect_held("the start");
  ASSERT_EQ(ask("POST", "/vault/setup", password)->status, 200u);
  expect_held("the vault set-up");
  ASSERT_EQ(ask("POST", "/vault/lock", Json::object())->status, 200u);
  ASSERT_TRUE(wait_until([&] { return vault_state() == "\"locked\""; }, 60s)) << vault_state();
  ASSERT_EQ(ask("POST", "/vault/unlock", password)->status, 200u);
  ASSERT_TRUE(wait_until(
      [&] {
        auto search = ask("GET", "/search?limit=1");
        return search && search->status == 200;
      },
      60s))
      << "the engine did not come back on its database";
  EXPECT_EQ(vault_state(), "\"unlocked\"");
  expect_held("the unlock and the engine's new start");

  auto first = ask("POST", "/memories", {{"content", "written before the outside read"}});
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  EXPECT_EQ(outside("SELECT count(*) FROM memories;"), "1\n");
  expect_held("the outside read");
  auto second = ask("POST", "/memories", {{"content", "written after the outside read"}});
  ASSERT_TRUE(second && second->status == 200) << (second ? second->body : "no answer");

  const std::string both = "written before the outside read\nwritten after the outside read\n";
  EXPECT_EQ(outside("SELECT content FROM memories ORDER BY id;"), both);
  expect_held("the second write and read");
  EXPECT_TRUE(harness_.stop());
  EXPECT_EQ(outside("SELECT content FROM memories ORDER BY id;"), both) << "what the stopped engine left";
}

}  // namespace
}  // namespace glimmerbox::test
