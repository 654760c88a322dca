// The /audio routes and the device-listing commands on the fake sound server: the device list
// with its defaults, capture switched on and off as a whole and per device, and the refusals.
#include <gtest/gtest.h>

#include "fake_audio_backend.h"
#include "glimmerbox/audio/audio_manager.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/audio/device_listing.h"
#include "glimmerbox/engine/routes/audio_routes.h"
#include "glimmerbox/screen/fake_screen_source.h"
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::engine {
namespace {

using audio::AudioDevice;
using audio::DeviceType;

class AudioRoutesTest : public test::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    serve(routes::register_audio_routes);
    backend_->add_device(mic_);
    backend_->add_device(headset_);
    backend_->add_device(speakers_, 48000, 2);
    backend_->set_default(DeviceType::kInput, mic_);
    backend_->set_default(DeviceType::kOutput, speakers_);
    state_->audio_backend = backend_;
  }
  void TearDown() override {
    if (state_->audio_control) runtime_.block_on(state_->audio_control->stop());
    state_->audio_control.reset();
    RouteTest::TearDown();
  }

  void with_manager() {
    audio::AudioManagerOptions options;
    options.output_path = data_dir();
    options.enabled_devices = {"Mic (input)"};
    options.use_system_default_audio = false;
    auto built = runtime_.block_on(audio::AudioManager::build(options, db_, backend_, runtime_));
    ASSERT_TRUE(built) << built.error().message;
    state_->audio_control = *built;
  }

  std::string device_body(const std::string& name) { return nlohmann::json{{"device_name", name}}.dump(); }

  std::shared_ptr<audio::fakes::FakeAudioBackend> backend_ = std::make_shared<audio::fakes::FakeAudioBackend>();
  const AudioDevice mic_{"Mic", DeviceType::kInput};
  const AudioDevice headset_{"Headset", DeviceType::kInput};
  const AudioDevice speakers_{"Speakers", DeviceType::kOutput};
};

TEST_F(AudioRoutesTest, ListMarksBothDefaultsByNameAndDirection) {
  backend_->add_device(AudioDevice{"Speakers", DeviceType::kInput});  // same name, other direction
  auto r = call("GET", "/audio/list");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"j([{"name":"Mic (input)","is_default":true},{"name":"Headset (input)","is_default":false},)j"
                    R"j({"name":"Speakers (input)","is_default":false},{"name":"Speakers (output)","is_default":true}])j");
}

TEST_F(AudioRoutesTest, ListFailures) {
  backend_->set_default(DeviceType::kInput, std::nullopt);
  auto r = call("GET", "/audio/list");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"j({"error":"Failed to get default input device: No default input device detected"})j");
  backend_->set_default(DeviceType::kInput, mic_);
  backend_->set_server_down(true);
  r = call("GET", "/audio/list");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(json_of(r)["error"].get<std::string>().starts_with("Failed to get default input device: cannot connect"));
}

TEST_F(AudioRoutesTest, CaptureIsSwitchedOnAndOffAsAWholeAndPerDevice) {
  with_manager();
  auto r = call("POST", "/audio/start");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(call("POST", "/audio/start").status, 200u);  // already running

  r = call("POST", "/audio/device/start", device_body("Headset (input)"));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"j({"success":true,"message":"started device: Headset (input)"})j");
  EXPECT_TRUE(state_->audio_control->is_device_running(headset_));
  EXPECT_TRUE(state_->audio_control->enabled_devices().contains("Headset (input)"));

  r = call("POST", "/audio/device/stop", device_body("Headset (input)"));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"j({"success":true,"message":"stopped recording audio device: Headset (input)"})j");
  EXPECT_FALSE(state_->audio_control->is_device_running(headset_));
  EXPECT_FALSE(state_->audio_control->enabled_devices().contains("Headset (input)"));

  struct Case {
    std::string path, name;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {"/audio/device/start", "Mic", 422, "device Mic not found: Device type (input/output) not specified in the name"},
      {"/audio/device/start", " ", 422, "device   not found: Device name cannot be empty"},
      {"/audio/device/start", "Nothing (input)", 404,
       "Failed to start recording device Nothing (input): device Nothing (input) not found"},
      {"/audio/device/stop", "Mic", 404, "Failed to stop recording device Mic: Device Mic not found"},
      {"/audio/device/stop", "Headset (input)", 400,
       "Failed to stop recording device Headset (input): Device Headset (input) already stopped"},
  };
  for (const auto& c : cases) {
    r = call("POST", c.path, device_body(c.name));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.name;
    EXPECT_EQ(r.body, nlohmann::json({{"message", c.message}, {"success", false}}).dump()) << c.path << " " << c.name;
  }
  EXPECT_EQ(call("POST", "/audio/device/start", "{}").status, 422u);  // the body reader's refusal

  EXPECT_EQ(call("POST", "/audio/stop").status, 200u);
  EXPECT_EQ(state_->audio_control->status(), audio::AudioManagerStatus::kStopped);
  EXPECT_EQ(call("POST", "/audio/stop").status, 200u);
  // With audio off, starting a device is refused by the engine's state, not failed by it.
  r = call("POST", "/audio/device/start", device_body("Headset (input)"));
  EXPECT_EQ(r.status, 409u) << r.body;
  EXPECT_EQ(json_of(r)["message"], "Failed to start recording device Headset (input): audio manager is not running");
}

TEST_F(AudioRoutesTest, ControlWithoutAManagerSaysCaptureIsDisabled) {
  auto r = call("POST", "/audio/start");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, R"j({"message":"Failed to start audio processing: audio capture is disabled","success":false})j");
}

TEST_F(AudioRoutesTest, ListingCommandsOfTheApplication) {
  auto devices = audio_devices::get_audio_devices(*backend_);
  ASSERT_TRUE(devices);
  EXPECT_EQ(base::dump_json(base::write_json(*devices)),
            R"j([{"name":"Mic (input)","isDefault":true},{"name":"Headset (input)","isDefault":false},)j"
            R"j({"name":"Speakers (output)","isDefault":true}])j");
  backend_->set_default(DeviceType::kInput, std::nullopt);  // no default is no error here
  EXPECT_EQ(audio_devices::get_audio_devices(*backend_)->front().is_default, false);

  auto screens = std::make_shared<screen::testing::FakeScreenSource>();
  auto none = runtime_.block_on(audio_devices::get_monitors(screens));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No monitors found");
  screens->set_monitors({{7, {"Left", 1920, 1080, 0, 0, true}}, {9, {"", 1280, 1024, 1920, 0, false}}});
  auto monitors = runtime_.block_on(audio_devices::get_monitors(screens));
  ASSERT_TRUE(monitors) << monitors.error().message;
  EXPECT_EQ(base::dump_json(base::write_json(*monitors)),
            R"j([{"id":7,"stableId":"Left_1920x1080_0,0","name":"Left","isDefault":true,"width":1920,"height":1080},)j"
            R"j({"id":9,"stableId":"Display_1280x1024_1920,0","name":"Monitor 2","isDefault":false,"width":1280,"height":1024}])j");
}

}  // namespace
}  // namespace glimmerbox::engine
