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

}  // namespace
