// The power endpoints against a fake power manager: the answer's shape, the stored preference,
// and the body refusals of POST /power.

#include <gtest/gtest.h>

#include <mutex>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/power.h"

namespace glimmerbox::engine::server {
namespace {

// Stores the mode and forces the tier the way a forced preference does; auto keeps the tier.
class FakePower final : public PowerControl {
 public:
  base::Task<PowerState> current_state() override {
    std::lock_guard lock(mutex_);
    co_return state_;
  }
  PowerTier active_profile() override {
    std::lock_guard lock(mutex_);
    return tier_;
  }
  base::Task<PowerMode> user_mode() override {
    std::lock_guard lock(mutex_);
    co_return mode_;
  }
  base::Task<void> set_user_mode(PowerMode mode) override {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    ++sets_;
    if (mode == PowerMode::kPerformance) tier_ = PowerTier::kPerformance;
    if (mode == PowerMode::kBatterySaver) tier_ = PowerTier::kSaver;
    co_return;
  }
  void set_state(PowerState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  int sets() {
    std::lock_guard lock(mutex_);
    return sets_;
  }

 private:
  std::mutex mutex_;
  PowerState state_;
  PowerTier tier_ = PowerTier::kBalanced;
  PowerMode mode_ = PowerMode::kAuto;
  int sets_ = 0;
};

class PowerTest : public ::testing::Test {
 protected:
  HttpResponse get() {
    HttpRequest request = HttpRequest::make("GET", "/power");
    return runtime_.block_on(get_power_status_handler(power_, request));
  }
  HttpResponse post(const std::string& body, const std::string& content_type = "application/json") {
    HttpRequest request = HttpRequest::make("POST", "/power");
    if (!content_type.empty()) request.headers.set("content-type", content_type);
    request.body = body;
    return runtime_.block_on(set_power_mode_handler(power_, request));
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<FakePower> power_ = std::make_shared<FakePower>();
};

TEST_F(PowerTest, GetReportsStateTierAndPreference) {
  EXPECT_EQ(get().body,
            R"({"state":{"battery_pct":null,"on_ac":false,"thermal_state":"nominal","os_low_power":false},)"
            R"("active_profile":"balanced","user_pref":"auto"})");
  power_->set_state(PowerState{85, true, ThermalState::kSerious, true});
  HttpResponse response = get();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.body,
            R"({"state":{"battery_pct":85,"on_ac":true,"thermal_state":"serious","os_low_power":true},)"
            R"("active_profile":"balanced","user_pref":"auto"})");
}

TEST_F(PowerTest, PostStoresAndAnswersTheRecomputedTier) {
  HttpResponse response = post(R"({"mode":"battery_saver","other":1})");
  EXPECT_EQ(response.status, 200u);
  EXPECT_NE(response.body.find(R"("active_profile":"saver","user_pref":"battery_saver")"), std::string::npos)
      << response.body;
  EXPECT_EQ(post(R"({"mode":{"performance":null}})").status, 200u);
  EXPECT_NE(get().body.find(R"("user_pref":"performance")"), std::string::npos);
  EXPECT_EQ(post(R"(["auto"])").status, 200u);
  EXPECT_EQ(power_->sets(), 3);
}

TEST_F(PowerTest, RefusedBodiesChangeNothing) {
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body, content_type;
    unsigned status;
    std::string message;  // a prefix of the answer
  } cases[] = {
      {R"({"mode":"auto"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"mode":"auto"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({"mode":"Auto"})", "application/json", 422,
       prefix + "mode: unknown variant `Auto`, expected one of `auto`, `performance`, `battery_saver` at line 1 column"},
      {R"({"mode":"battery-saver"})", "application/json", 422, prefix + "mode: unknown variant `battery-saver`"},
      {R"({})", "application/json", 422, prefix + "missing field `mode` at line 1 column 2"},
      {R"({"mode":"auto","mode":"auto"})", "application/json", 422, prefix + "duplicate field `mode`"},
      {R"([])", "application/json", 422, prefix + "invalid length 0, expected struct SetPowerModeRequest with 1 element"},
      {R"({"mode":null})", "application/json", 400, "Failed to parse the request body as JSON: expected value at line 1"},
      {R"({"mode":5})", "application/json", 400, "Failed to parse the request body as JSON: expected value"},
      {R"({"mode":{"auto":null,"performance":null}})", "application/json+x", 415, "Expected request"},
      {R"({"mode":{"auto":null,"performance":null}})", "application/vnd.x+json", 400,
       "Failed to parse the request body as JSON: expected value"},
  };
  for (const auto& c : cases) {
    HttpResponse response = post(c.body, c.content_type);
    EXPECT_EQ(response.status, c.status) << c.body << " " << response.body;
    EXPECT_TRUE(response.body.starts_with(c.message)) << c.body << ": " << response.body;
    EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(power_->sets(), 0);
  EXPECT_NE(get().body.find(R"("user_pref":"auto")"), std::string::npos);
}

}  // namespace
}  // namespace glimmerbox::engine::server
