// The shell's reading of the engine's health: the record, the device lines of the tray, the
// status rules, the capture-stall watch, and one check against a loopback server.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "glimmerbox/app/engine_health.h"
#include "glimmerbox/app/health_loop.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(HealthRecord, ReadsLooselyButRejectsMalformedAnswersWhole) {
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"status":"healthy"})", true},
      {R"({"status":"degraded","status_code":503,"frame_status":"ok","pipeline":{"x":1},"accessibility":{},)"
       R"j("pool_stats":[1],"monitors":["Display 1 (1920x1080)"],"audio_pipeline":null})j",
       true},
      {R"({"status":"healthy","vision_db_write_stalled":null})", false},
      {R"({"frame_status":"ok"})", false},
      {R"({"status":"healthy","status":"healthy"})", false},
      {R"({"status":"healthy","monitors":"Display 1"})", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_health_response(c.body).has_value(), c.ok) << c.body;

  auto minimal = parse_health_response(R"({"status":"healthy"})");
  EXPECT_FALSE(minimal->vision_db_write_stalled);
  EXPECT_FALSE(minimal->audio_pipeline);
  auto empty_pipeline = parse_health_response(R"({"status":"healthy","audio_pipeline":{}})");
  ASSERT_TRUE(empty_pipeline->audio_pipeline);
  EXPECT_EQ(empty_pipeline->audio_pipeline->chunks_sent, 0u);
  EXPECT_FALSE(empty_pipeline->audio_pipeline->meeting_detected);
}

// What the tray tells the user about speech: the missing speaker models and the engine while it
// is not ready, nothing once everything is. Short labels: the addresses and errors of the
// downloads (items of 300 characters once) are in the recording settings.
TEST(SpeechStatus, NamesWhatSpeechWaitsFor) {
  struct Case {
    const char* audio;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {R"({"transcription_engine_status":"ready"})", {}},
      {R"({})", {}},
      {R"x({"speech_models_missing":"segmentation-3.0.onnx (no route to host)",)x"
       R"x("transcription_engine_status":"downloading ggml-tiny.bin: 40% (30.0 of 75.0 MB)"})x",
       {"Speaker models missing: speech is kept without speakers", "Speech engine: downloading its model (40 %)"}},
      {R"({"transcription_engine_status":"failed: GET https://huggingface.co/ggerganov/whisper.cpp/resolve/main/)"
       R"(ggml-large-v3-turbo-q8_0.bin answered HTTP 404; next try in 40 s"})",
       {"Speech engine unavailable, retrying"}},
      {R"({"transcription_engine_status":"loading"})", {"Speech engine loading"}},
  };
  for (const Case& c : cases) {
    auto record = parse_health_response(std::string(R"({"status":"healthy","audio_pipeline":)") + c.audio + "}");
    ASSERT_TRUE(record) << c.audio;
    EXPECT_EQ(speech_status_lines(*record), c.lines) << c.audio;
    for (const std::string& line : speech_status_lines(*record)) EXPECT_LE(line.size(), 60u) << line;
  }
}

TEST(TrayDevices, AudioDetailsAndMonitorSelection) {
  EXPECT_EQ(parse_audio_devices("Mic (input): active (last activity: 12s ago), Speakers (output): inactive "
                                "(last activity: 340s ago), no colon here, Line (input): active"),
            (std::vector<TrayDeviceHealth>{{"Mic", 12, true, TrayDeviceKind::kInput},
                                           {"Speakers", 340, false, TrayDeviceKind::kOutput},
                                           {"Line", 0, true, TrayDeviceKind::kInput}}));

  HealthCheckResponse record;
  record.status = "healthy";
  record.frame_status = "ok";
  record.monitors = {"Display 1 (1920x1080)", "Display 2 (2560x1440)"};
  record.device_status_details = "Mic (input): active (last activity: 1s ago)";
  struct Case {
    bool use_all;
    std::vector<std::string> ids;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {true, {"x_Display 2_y"}, {"Display 1 (1920x1080)", "Display 2 (2560x1440)", "Mic"}},
      {false, {"default"}, {"Display 1 (1920x1080)", "Display 2 (2560x1440)", "Mic"}},
      {false, {}, {"Display 1 (1920x1080)", "Display 2 (2560x1440)", "Mic"}},
      {false, {"a_Display 2_b"}, {"Display 2 (2560x1440)", "Mic"}},
      {false, {"nothing"}, {"Mic"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const TrayDeviceHealth& device : tray_devices(record, c.use_all, c.ids)) names.push_back(device.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(TraySnapshot, CopiesDoNotChangeWhenTheLoopPublishesAgain) {
  publish_tray_health(TrayHealthStatus::kHealthy, {{"Mic", 1, true, TrayDeviceKind::kInput}});
  const TrayHealthSnapshot copy = get_tray_health_snapshot();
  publish_tray_health(TrayHealthStatus::kError, {});
  EXPECT_EQ(copy.status, TrayHealthStatus::kHealthy);
  ASSERT_EQ(copy.devices.size(), 1u);
  EXPECT_EQ(get_tray_health_status(), TrayHealthStatus::kError);
  EXPECT_TRUE(get_tray_health_snapshot().devices.empty());
}

HealthCheck record_with(std::string status) {
  HealthCheckResponse record;
  record.status = std::move(status);
  return record;
}
const HealthCheck kFailed = std::unexpected(std::string("sidecar connection refused, it may not be running"));

TEST(HealthTracker, StatusRules) {
  // Never reached: starting for 30 s, then error.
  HealthTracker unreachable;
  EXPECT_EQ(unreachable.next(kFailed, TrayHealthStatus::kStarting, 29), TrayHealthStatus::kStarting);
  EXPECT_EQ(unreachable.next(kFailed, TrayHealthStatus::kStarting, 30), TrayHealthStatus::kError);

  // Healthy survives 29 failures in a row; the 30th shows error.
  HealthTracker flaky;
  TrayHealthStatus status = flaky.next(record_with("healthy"), TrayHealthStatus::kStarting, 0);
  EXPECT_EQ(status, TrayHealthStatus::kHealthy);
  for (int i = 1; i <= 29; ++i) status = flaky.next(kFailed, status, 40);
  EXPECT_EQ(status, TrayHealthStatus::kHealthy);
  EXPECT_EQ(flaky.next(kFailed, status, 40), TrayHealthStatus::kError);

  // Nine bad records keep the status (even starting); the tenth shows unhealthy; degraded is good.
  HealthTracker bad;
  status = TrayHealthStatus::kStarting;
  for (int i = 1; i <= 9; ++i) status = bad.next(record_with("unhealthy"), status, 1);
  EXPECT_EQ(status, TrayHealthStatus::kStarting);
  status = bad.next(record_with("error"), status, 1);
  EXPECT_EQ(status, TrayHealthStatus::kUnhealthy);
  EXPECT_EQ(bad.next(record_with("degraded"), status, 1), TrayHealthStatus::kHealthy);
}

HealthCheck stale(bool audio, bool screen, bool paused = false) {
  HealthCheckResponse record;
  record.status = "healthy";
  record.audio_status = audio ? "stale" : "ok";
  record.frame_status = screen ? "not_started" : "ok";
  if (paused) record.audio_pipeline = AudioPipelineInfo{.meeting_detected = true};
  return record;
}

TEST(StallWatch, NotifiesOncePerStreakAfterTheStartupWindow) {
  const auto t0 = StallWatch::Clock::time_point{} + 1000s;
  StallWatch watch(t0);
  auto now = t0;
  auto tick = [&](const HealthCheck& check, std::uint64_t start = 1) {
    now += 1s;
    return watch.tick(check, TrayHealthStatus::kHealthy, start, true, now);
  };
  // Nothing counts during the first 300 s.
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(tick(stale(true, true)).empty());
  EXPECT_EQ(watch.audio_stale_checks(), 0u);

  // Paused audio is not counted; the screen is.
  std::vector<StallWatch::Kind> shown;
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(tick(stale(true, true, /*paused=*/true)).empty());
  shown = tick(stale(true, true, true));
  EXPECT_EQ(shown, (std::vector<StallWatch::Kind>{StallWatch::Kind::kScreen}));
  EXPECT_EQ(watch.audio_stale_checks(), 0u);

  // The notification starts a grace period: 300 s without counting.
  for (int i = 0; i < 299; ++i) EXPECT_TRUE(tick(stale(true, false)).empty());
  EXPECT_EQ(watch.audio_stale_checks(), 0u);
  for (int i = 0; i < 30; ++i) shown = tick(stale(true, false));
  EXPECT_EQ(shown, (std::vector<StallWatch::Kind>{StallWatch::Kind::kAudio}));

  // An engine restart (a new start time) starts a grace period as well.
  now += 400s;
  for (int i = 0; i < 5; ++i) (void)tick(stale(true, false));
  EXPECT_GT(watch.audio_stale_checks(), 0u);
  (void)tick(stale(true, false), /*start=*/2);
  EXPECT_EQ(watch.audio_stale_checks(), 0u);
}

TEST(StallWatch, PayloadNamesTheKind) {
  EXPECT_EQ(capture_stall_notification(StallWatch::Kind::kAudio),
            R"({"id":"capture_stall_audio","type":"capture_stall","title":"audio recording stopped",)"
            R"("body":"audio capture appears to have stopped. you can restart to fix this.",)"
            R"("actions":[{"label":"RESTART","action":"restart_recording","primary":true}],"autoDismissMs":30000})");
  // Without a sound server a restart cannot help: the notice says what is missing instead.
  const Json none = Json::parse(capture_stall_notification(StallWatch::Kind::kAudio, /*sound_server=*/false));
  EXPECT_EQ(none["type"], "no_sound_server");
  EXPECT_NE(none["body"].get<std::string>().find("no sound server"), std::string::npos);
  EXPECT_EQ(none["actions"][0]["action"], "open_recording_settings");
  EXPECT_EQ(Json::parse(capture_stall_notification(StallWatch::Kind::kScreen, false))["type"], "capture_stall");
}

// The sound server is the one at PULSE_SERVER, else the socket of the user's runtime folder
// when something listens there.
TEST(StallWatch, ASoundServerIsOneThatTakesAConnection) {
  test::TempDir dir("gb-pulse");
  test::ScopedEnv server("PULSE_SERVER", std::nullopt);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_FALSE(sound_server_present()) << "no socket";
  std::filesystem::create_directories(dir.path() / "pulse");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir.path() / "pulse" / "native").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_FALSE(sound_server_present()) << "a socket file nobody listens on";
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(sound_server_present());
  ::close(fd);
  test::ScopedEnv named("PULSE_SERVER", "tcp:127.0.0.1:4713");
  EXPECT_TRUE(sound_server_present());
}

TEST(HealthFetch, DegradedAnswerIsARecordBrokenAnswerAndNoServerAreFailures) {
  std::atomic<int> mode{0};
  test::LoopbackHttpServer server([&](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    if (mode.load() == 0) {
      c.respond(503, R"({"status":"degraded","frame_status":"stale"})");
    } else {
      c.respond(500, "<html>oops</html>");
    }
  });
  HealthCheck degraded = fetch_engine_health(server.url("/health"));
  ASSERT_TRUE(degraded);
  EXPECT_EQ(degraded->status, "degraded");
  EXPECT_EQ(server.requests().at(0).header("Cache-Control"), "no-cache");

  mode.store(1);
  HealthCheck broken = fetch_engine_health(server.url("/health"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("health check non-2xx with unparseable body: ")) << broken.error();

  // Nothing listens on port 1.
  HealthCheck refused = fetch_engine_health("http://127.0.0.1:1/health");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sidecar connection refused, it may not be running");
}

}  // namespace
}  // namespace glimmerbox::app
