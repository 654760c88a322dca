// The vault routes' logic, request to response: status codes, bodies, and the body records.

#include "glimmerbox/vault/vault_endpoints.h"

#include <gtest/gtest.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/test/temp_dir.h"
#include "vault_test_support.h"

namespace glimmerbox::vault {
namespace {

class VaultEndpointsTest : public ::testing::Test {
 protected:
  VaultEndpointsTest() { test_support::make_data_folder(dir_.path(), 2); }
  template <class T>
  T run(base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  test::TempDir dir_;
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<VaultManager> manager_ = VaultManager::create(dir_.path(), runtime_);
};

TEST_F(VaultEndpointsTest, RoutesAnswerWithTheirStatusCodesAndBodies) {
  struct Step {
    std::string name;
    std::function<VaultResponse()> call;
    int status;
    std::string body;
  };
  VaultManager& m = *manager_;
  const std::vector<Step> steps = {
      {"status fresh", [&] { return vault_status_handler(m); }, 200, R"({"state":"none","set_up":false})"},
      {"lock before setup", [&] { return run(vault_lock_handler(m, {})); }, 400,
       R"({"error":"vault is not set up — run setup first"})"},
      {"unlock before setup", [&] { return run(vault_unlock_handler(m, {"pw"})); }, 400,
       R"({"error":"vault is not set up — run setup first"})"},
      {"setup with an empty password", [&] { return run(vault_setup_handler(m, {""})); }, 200, R"({"success":true})"},
      {"status after setup", [&] { return vault_status_handler(m); }, 200, R"({"state":"unlocked","set_up":true})"},
      {"second setup", [&] { return run(vault_setup_handler(m, {"x"})); }, 400, R"({"error":"vault already set up"})"},
      {"lock", [&] { return run(vault_lock_handler(m, {})); }, 200, R"({"success":true})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const VaultResponse r = step.call();
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.body, step.body);
  }
  ASSERT_TRUE(m.wait_idle_blocking(base::deadline_after(std::chrono::seconds(30))));
  EXPECT_EQ(vault_status_handler(m).body, R"({"state":"locked","set_up":true})");
  const VaultResponse wrong = run(vault_unlock_handler(m, {"nope"}));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"wrong password"})");
  EXPECT_EQ(run(vault_unlock_handler(m, {""})).status, 200);
  ASSERT_TRUE(m.wait_idle_blocking(base::deadline_after(std::chrono::seconds(30))));
  EXPECT_EQ(vault_status_handler(m).body, R"({"state":"unlocked","set_up":true})");
}

TEST_F(VaultEndpointsTest, CorruptMetaAnswers400AndBadKeyAnswers401) {
  ASSERT_EQ(run(vault_setup_handler(*manager_, {"pw"})).status, 200);
  ASSERT_EQ(run(vault_lock_handler(*manager_, {})).status, 200);
  ASSERT_TRUE(manager_->wait_idle_blocking(base::deadline_after(std::chrono::seconds(30))));

  std::string salt31 = "[";
  for (int i = 0; i < 31; ++i) salt31 += (i ? ",0" : "0");
  test_support::write_file(dir_.path() / "vault.meta", R"({"salt":)" + salt31 + R"(,"encrypted_master_key":[]})");
  const VaultResponse corrupt = run(vault_unlock_handler(*manager_, {"pw"}));
  EXPECT_EQ(corrupt.status, 400);
  EXPECT_TRUE(corrupt.body.starts_with(R"({"error":"corrupt vault.meta: )")) << corrupt.body;

  std::string salt32 = "[";
  for (int i = 0; i < 32; ++i) salt32 += (i ? ",0" : "0");
  std::string key20 = "[";
  for (int i = 0; i < 20; ++i) key20 += (i ? ",1" : "1");
  test_support::write_file(dir_.path() / "vault.meta",
                           R"({"salt":)" + salt32 + R"(],"encrypted_master_key":)" + key20 + "]}");
  const VaultResponse short_key = run(vault_unlock_handler(*manager_, {"pw"}));
  EXPECT_EQ(short_key.status, 401);
  EXPECT_EQ(short_key.body, R"({"error":"wrong password"})");
  EXPECT_EQ(manager_->state(), VaultState::locked());
}

TEST(VaultRequestsTest, BodiesAreReadAsTheirRecords) {
  auto setup = base::parse_json_as<SetupRequest>(R"({"password":"pw","other":1})");
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->password, "pw");
  EXPECT_FALSE(base::parse_json_as<UnlockRequest>(R"({})"));
  EXPECT_FALSE(base::parse_json_as<UnlockRequest>(R"({"password":5})"));

  auto empty = parse_lock_request(" \n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->password);
  auto with_password = parse_lock_request(R"({"password":"pw"})");
  ASSERT_TRUE(with_password);
  EXPECT_EQ(with_password->password, "pw");
  EXPECT_FALSE(parse_lock_request("{"));
}

}  // namespace
}  // namespace glimmerbox::vault
