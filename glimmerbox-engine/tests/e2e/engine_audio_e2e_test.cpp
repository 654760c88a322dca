// The engine with audio capture over its HTTP interface: with no sound server it starts as
// fast as without audio and reports no device, without starting a server; with a private
// pulseaudio daemon it lists what pactl lists (the route and the application's device command)
// and records the default devices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "glimmerbox/audio/backend.h"
#include "glimmerbox/engine/audio/device_listing.h"
#include "glimmerbox/test/pulse_daemon.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using nlohmann::json;

// Seconds from the harness's start to its first /health answer of 200, and that answer; nullopt
// when none came within a minute.
std::optional<std::pair<double, json>> time_to_health(const std::filesystem::path& dir, std::vector<std::string> args,
                                                      std::vector<std::pair<std::string, std::optional<std::string>>> env,
                                                      std::optional<EngineHarness>& harness) {
  const auto started = std::chrono::steady_clock::now();
  harness.emplace(dir, std::move(args), std::move(env));
  while (std::chrono::steady_clock::now() - started < 60s) {
    auto reply = http_request(harness->port(), "GET", "/health");
    if (reply.status == 200) {
      return std::pair{std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                       json::parse(reply.body)};
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(EngineAudioE2e, WithoutASoundServerTheEngineStartsAsUsualAndReportsNoDevice) {
  glimmerbox::test::TempDir dir("gb-engine-nosound");
  std::filesystem::create_directories(dir.path() / "runtime");
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"PULSE_SERVER", "unix:" + (dir.path() / "no-server").string()},
      {"PULSE_RUNTIME_PATH", (dir.path() / "runtime").string()},
  };
  // Starts without and with audio take turns, so that both meet the same load, and the fastest
  // of each kind is compared: a start that waited on the missing sound server would be slow
  // every time, a busy moment of the machine only now and then.
  std::optional<EngineHarness> harness;
  double usual = 1e9;
  double with_audio = 1e9;
  json health;
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    const auto plain = time_to_health(dir.path() / ("a" + n), {"--disable-vision", "--disable-audio"}, env, harness);
    ASSERT_TRUE(plain) << "no healthy start without audio";
    EXPECT_EQ(plain->second.at("audio_status"), "disabled");
    usual = std::min(usual, plain->first);
    EXPECT_TRUE(harness->stop());
    harness.reset();

    const auto audio = time_to_health(dir.path() / ("b" + n), {"--disable-vision"}, env, harness);
    ASSERT_TRUE(audio) << "no healthy start with audio";
    with_audio = std::min(with_audio, audio->first);
    health = audio->second;
    if (round < 2) {
      EXPECT_TRUE(harness->stop());
      harness.reset();
    }
  }
  EXPECT_LT(with_audio, usual + 2.0) << "usual " << usual << " s";
  EXPECT_EQ(health.at("status"), "healthy");
  EXPECT_NE(health.at("audio_status"), "disabled");
  EXPECT_TRUE(health.at("device_status_details").is_null());
  std::this_thread::sleep_for(1500ms);  // past the audio start
  auto list = http_request(harness->port(), "GET", "/audio/list");
  EXPECT_EQ(list.status, 500u);
  EXPECT_TRUE(json::parse(list.body).at("error").get<std::string>().starts_with("Failed to get default input device: "))
      << list.body;
  health = json::parse(http_request(harness->port(), "GET", "/health").body);
  EXPECT_TRUE(health.at("device_status_details").is_null());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "runtime"));  // no server was started
  EXPECT_TRUE(harness->stop());
}

TEST(EngineAudioE2e, ListsThePactlDevicesAndRecordsTheDefaults) {
  GLIMMERBOX_REQUIRE_TOOL("pulseaudio", "pactl");
  glimmerbox::test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  glimmerbox::test::TempDir dir("gb-engine-sound");
  EngineHarness harness(dir.path(), {"--disable-vision"}, daemon.env());

  auto list = http_request(harness.port(), "GET", "/audio/list");
  ASSERT_EQ(list.status, 200u) << list.body;
  const auto default_source = daemon.pactl({"get-default-source"});
  const auto default_sink = daemon.pactl({"get-default-sink"});
  json expected = json::array();
  for (const auto& s : json::parse(daemon.pactl({"-f", "json", "list", "sources"}))) {
    if (s.at("name").get<std::string>().ends_with(".monitor")) continue;  // a sink's monitor: listed as the sink
    expected.push_back({{"name", s.at("properties").at("device.description").get<std::string>() + " (input)"},
                        {"is_default", s.at("name").get<std::string>() + "\n" == default_source}});
  }
  for (const auto& s : json::parse(daemon.pactl({"-f", "json", "list", "sinks"}))) {
    expected.push_back({{"name", s.at("properties").at("device.description").get<std::string>() + " (output)"},
                        {"is_default", s.at("name").get<std::string>() + "\n" == default_sink}});
  }
  EXPECT_EQ(json::parse(list.body), expected);
  // The application's device command, asked in this process of the same server.
  auto commanded = glimmerbox::engine::audio_devices::get_audio_devices(*glimmerbox::audio::make_pulse_backend());
  ASSERT_TRUE(commanded) << commanded.error().message;
  json from_command = json::array();
  for (const auto& d : *commanded) from_command.push_back({{"name", d.name}, {"is_default", d.is_default}});
  EXPECT_EQ(from_command, expected);

  // The defaults are recorded once the audio start has run.
  std::set<std::string> recording;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (recording.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    harness.drain();
    const auto health = json::parse(http_request(harness.port(), "GET", "/health").body);
    const auto pipeline = health.value("audio_pipeline", json::object());
    if (pipeline.contains("audio_devices") && pipeline.at("audio_devices").is_array()) {
      recording.clear();
      for (const auto& d : pipeline.at("audio_devices")) recording.insert(d.get<std::string>());
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(recording, (std::set<std::string>{"Microphone (input)", "Speakers (output)"}));
  EXPECT_TRUE(harness.stop());
}

// Recording streams clients have open on the sound server (the remapped microphone's own
// stream on its sink's monitor is the server's, not a client's); the engine is the only client.
std::size_t recording_streams(const glimmerbox::test::PulseDaemon& daemon) {
  const std::string listed = daemon.pactl({"list", "short", "source-outputs"});
  std::size_t n = 0;
  for (auto at = listed.find("protocol-native"); at != std::string::npos; at = listed.find("protocol-native", at + 1)) ++n;
  return n;
}

// Audio stopped over the interface closes every device and keeps them closed: a device start
// is refused and the device monitor reopens nothing, until audio is started again.
TEST(EngineAudioE2e, StoppedAudioOpensNoDeviceUntilStartedAgain) {
  GLIMMERBOX_REQUIRE_TOOL("pulseaudio", "pactl");
  glimmerbox::test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  glimmerbox::test::TempDir dir("gb-engine-sound-stop");
  EngineHarness harness(dir.path(), {"--disable-vision"}, daemon.env());
  ASSERT_TRUE(glimmerbox::test::wait_until([&] { return recording_streams(daemon) == 2; })) << daemon.pactl({"list", "short", "source-outputs"});

  ASSERT_EQ(http_request(harness.port(), "POST", "/audio/stop").status, 200u);
  ASSERT_TRUE(glimmerbox::test::wait_until([&] { return recording_streams(daemon) == 0; }));
  const auto refused = http_request(harness.port(), "POST", "/audio/device/start", R"j({"device_name":"Microphone (input)"})j",
                                    {{"Content-Type", "application/json"}});
  EXPECT_NE(refused.status, 200u);
  EXPECT_NE(refused.body.find("audio manager is not running"), std::string::npos) << refused.body;
  daemon.pactl({"set-default-source", "micfeed.monitor"});  // what the monitor would follow
  daemon.pactl({"set-default-source", "mic"});
  std::this_thread::sleep_for(3s);  // a few of the device monitor's rounds
  EXPECT_EQ(recording_streams(daemon), 0u);

  ASSERT_EQ(http_request(harness.port(), "POST", "/audio/start").status, 200u);
  EXPECT_TRUE(glimmerbox::test::wait_until([&] { return recording_streams(daemon) == 2; }));
  harness.drain();
  EXPECT_TRUE(harness.stop());
}

}  // namespace
