// The health check against fake pipelines and a fake clock: the stall rules and their
// boundaries, statuses, messages, the per-second cache and the bounded meeting-detector wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/audio/metrics.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/engine/audio/audio_adapters.h"
#include "glimmerbox/engine/server/health.h"
#include "glimmerbox/engine/server/local_time.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/engine/server/status_routes.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::server {
namespace {

constexpr std::uint64_t kHealthNow = 1'740'000'000;  // 2025-02-19T21:20:00Z

struct HealthFakeVision : VisionMetricsSource {
  VisionMetricsSnapshot value;
  VisionMetricsSnapshot snapshot() const override { return value; }
};

struct FakeAudio : AudioMetricsSource {
  AudioMetricsSnapshot value;
  AudioMetricsSnapshot snapshot() const override { return value; }
  std::map<std::string, double> device_levels() const override { return {}; }
};

struct SlowDetector : MeetingDetectorView {
  std::chrono::milliseconds delay{0};
  bool is_in_meeting() override { return true; }
  base::Task<std::optional<std::string>> meeting_source() override {
    co_await base::sleep_for(delay);
    co_return std::string("zoom");
  }
};

struct FakeCapture : AudioCaptureView {
  std::vector<AudioDeviceId> devices;
  std::map<std::string, std::uint64_t> activity;
  std::uint64_t last_any = 0;
  std::shared_ptr<MeetingDetectorView> detector;
  std::vector<AudioDeviceId> running_devices() const override { return devices; }
  std::optional<std::uint64_t> device_last_activity(const std::string& label) const override {
    auto it = activity.find(label);
    return it == activity.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }
  std::uint64_t last_audio_activity_secs() const override { return last_any; }
  bool transcription_paused() const override { return false; }
  std::shared_ptr<MeetingDetectorView> meeting_detector() const override { return detector; }
};

// Monitors listed in `ids`; a lookup answers from `known` after `delay_ms[id]`, or throws for
// an id in `broken`.
struct FakeScreen : ScreenView {
  bool locked = false;
  std::vector<std::string> descriptions;
  std::vector<std::uint32_t> ids;
  std::map<std::uint32_t, MonitorDetails> known;
  std::map<std::uint32_t, int> delay_ms;
  std::set<std::uint32_t> broken;
  bool screen_locked() const override { return locked; }
  bool display_lost() const override { return lost; }
  bool lost = false;
  std::optional<DisplayHealthInfo> session;
  std::optional<DisplayHealthInfo> display_session() const override { return session; }
  std::vector<std::string> monitor_descriptions() const override { return descriptions; }
  std::optional<TreeWalkerSnapshot> tree_walker_snapshot() const override { return TreeWalkerSnapshot{}; }
  base::Task<base::Result<std::vector<std::uint32_t>>> try_list_monitors() override { co_return ids; }
  base::Task<std::optional<MonitorDetails>> find_monitor_by_id(std::uint32_t id) override {
    auto pause = base::sleep_for(std::chrono::milliseconds(delay_ms.contains(id) ? delay_ms.at(id) : 0));
    co_await std::move(pause);
    if (broken.contains(id)) throw std::runtime_error("display server gone");
    auto it = known.find(id);
    if (it == known.end()) co_return std::nullopt;
    co_return it->second;
  }
};

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<ServerState>();
    // An engine with its database, unless a test takes it away.
    auto database = test::create_database(runtime_, dir_.path() / "db.sqlite");
    ASSERT_TRUE(database.has_value()) << database.error().message;
    state_->db = *database;
    state_->vision_metrics = vision_;
    state_->audio_metrics = audio_;
    state_->audio_manager = capture_;
    state_->screen = screen_;
    // The server started an hour ago unless a test says otherwise.
    state_->start_time = *base::from_unix_seconds(static_cast<std::int64_t>(kHealthNow) - 3600);
    state_->health = std::make_shared<HealthChecker>([this] { return *base::from_unix_seconds(now_.load()); });
    capture_->last_any = kHealthNow - 3600;
  }

  HealthCheckResponse check() { return runtime_.block_on(health_check(state_)); }
  HealthCheckResponse compute() { return runtime_.block_on(state_->health->compute(*state_)); }

  // Vision running for 200 s with a capture attempt 10 s ago; audio disabled.
  void vision_running() {
    state_->audio_disabled = true;
    vision_->value.uptime_secs = 200;
    vision_->value.last_capture_attempt_ts = kHealthNow - 10;
    vision_->value.last_db_write_ts = kHealthNow - 5;
    vision_->value.frames_captured = 100;
    vision_->value.frames_db_written = 100;
  }

  test::TempDir dir_{"gb-health"};
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};
  std::atomic<std::int64_t> now_{static_cast<std::int64_t>(kHealthNow)};
  std::shared_ptr<HealthFakeVision> vision_ = std::make_shared<HealthFakeVision>();
  std::shared_ptr<FakeAudio> audio_ = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeCapture> capture_ = std::make_shared<FakeCapture>();
  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
  std::shared_ptr<ServerState> state_;
};

TEST_F(HealthTest, BothDisabledIsHealthyWithOnlyPoolStats) {
  state_->vision_disabled = true;
  state_->audio_disabled = true;
  screen_->descriptions = {"Display 1 (1920x1080)"};
  HealthCheckResponse r = check();
  EXPECT_EQ(base::dump_json(to_json(r)),
            R"({"status":"healthy","status_code":200,"last_frame_timestamp":null,"last_audio_timestamp":null,)"
            R"("frame_status":"disabled","audio_status":"disabled","message":"all systems are functioning normally.",)"
            R"("verbose_instructions":null,"device_status_details":null,"pool_stats":{"read_pool_size":3,)"
            R"("read_pool_idle":3,"write_pool_size":1,"write_pool_idle":1},"vision_db_write_stalled":false,)"
            R"("audio_db_write_stalled":false,"database_status":"ok"})");
}

// A vault lock closes the database under a running engine: nothing is recorded or found until
// the unlock, and health says so instead of "healthy".
TEST_F(HealthTest, ADatabaseClosedByAVaultLockIsReportedUnavailable) {
  state_->vision_disabled = true;
  state_->audio_disabled = true;
  EXPECT_EQ(compute().database_status, "ok");
  state_->db->read_pool->close();
  state_->db->write_pool->close();
  const HealthCheckResponse r = compute();
  EXPECT_EQ(r.database_status, "unavailable");
  EXPECT_EQ(r.status, "degraded");
  EXPECT_EQ(r.status_code, 503);
  EXPECT_EQ(r.message,
            "some systems are not healthy: database (database is not available \xE2\x80\x94 unlock the vault to record "
            "and search again)");
}

TEST_F(HealthTest, VisionStallStartsAtSixtyOneSeconds) {
  vision_running();
  vision_->value.pipeline_stall_count = 1;
  struct Case {
    std::uint64_t write_age;
    bool stalled;
  } cases[] = {{5, false}, {60, false}, {61, true}, {3600, true}};
  for (const auto& c : cases) {
    vision_->value.last_db_write_ts = kHealthNow - c.write_age;
    HealthCheckResponse r = compute();
    EXPECT_EQ(r.vision_db_write_stalled, c.stalled) << c.write_age;
    EXPECT_EQ(r.status, c.stalled ? "degraded" : "healthy") << c.write_age;
    EXPECT_EQ(r.frame_status, "ok");  // a capture attempt 10 s ago keeps the status ok
  }
  HealthCheckResponse r = compute();
  EXPECT_EQ(r.message,
            "some systems are not healthy: vision (vision DB writes stalled for 3600s — capture running but data not "
            "saved (restart recommended))");
  // Without stalls or drops a slow writer is not a stall.
  vision_->value.pipeline_stall_count = 0;
  EXPECT_FALSE(compute().vision_db_write_stalled);
}

TEST_F(HealthTest, DropRateAndLatencyMessage) {
  vision_running();
  vision_->value.frame_drop_rate = 0.6;
  vision_->value.avg_db_latency_ms = 12000;
  HealthCheckResponse r = compute();
  EXPECT_EQ(r.status, "degraded");
  EXPECT_EQ(r.status_code, 503);
  EXPECT_EQ(r.message, "some systems are not healthy: vision (high frame drop rate (60%), high DB latency (12000ms))");
  EXPECT_EQ(r.verbose_instructions,
            "Vision system is not working properly. Check if screen recording permissions are enabled.\n");
  // During the first 120 s of the pipeline the thresholds do not count.
  vision_->value.uptime_secs = 100;
  EXPECT_EQ(compute().status, "healthy");
}

TEST_F(HealthTest, FrameStatus) {
  state_->audio_disabled = true;
  vision_->value.uptime_secs = 10;
  EXPECT_EQ(compute().frame_status, "not_started");
  vision_->value.last_capture_attempt_ts = kHealthNow - 59;
  EXPECT_EQ(compute().frame_status, "ok");
  vision_->value.last_capture_attempt_ts = kHealthNow - 3 * 3600;
  EXPECT_EQ(compute().frame_status, "stale");
  screen_->locked = true;
  EXPECT_EQ(compute().frame_status, "ok");
  // A lost X server is told apart from a stall and degrades the verdict, saying why.
  screen_->lost = true;
  HealthCheckResponse r = compute();
  EXPECT_EQ(r.frame_status, "display_lost");
  EXPECT_EQ(r.status, "degraded");
  EXPECT_EQ(r.message, "some systems are not healthy: vision (display lost — capture resumes when an X server is back)");
  state_->vision_disabled = true;
  EXPECT_EQ(compute().frame_status, "disabled");
}

// A Wayland session's refused screen sharing is said as such, with the portal's words and what to
// do, and not as a stall; input capture being off there is reported without degrading health.
TEST_F(HealthTest, ARefusedScreenShareIsSaidAndInputCaptureOffIsReported) {
  state_->audio_disabled = true;
  vision_->value.uptime_secs = 10;
  vision_->value.last_capture_attempt_ts = kHealthNow - 5;
  screen_->session = DisplayHealthInfo{"wayland", "granted", std::nullopt, "off", "no global input in Wayland"};
  HealthCheckResponse r = compute();
  EXPECT_EQ(r.status, "healthy");
  ASSERT_TRUE(r.display);
  EXPECT_EQ(to_json(*r.display).dump(),
            R"({"layer":"wayland","screen_access":"granted","screen_access_message":null,"input_capture":"off",)"
            R"("input_capture_reason":"no global input in Wayland"})");

  screen_->session->screen_access = "refused";
  screen_->session->screen_access_message = "screen sharing was refused in the desktop's dialog";
  r = compute();
  EXPECT_EQ(r.frame_status, "permission_denied");
  EXPECT_EQ(r.status, "degraded");
  EXPECT_EQ(r.message, "some systems are not healthy: vision (screen sharing was refused in the desktop's dialog)");
  ASSERT_TRUE(r.verbose_instructions);
  EXPECT_NE(r.verbose_instructions->find("Stop and start recording to be asked again"), std::string::npos);
  state_->vision_disabled = true;
  EXPECT_EQ(compute().frame_status, "disabled");
}

// A portal that failed while frames were still fresh (its backend just stopped) is said at once
// with its sentence, not as "ok" until the frames go stale; it clears when sharing works again.
TEST_F(HealthTest, AFailedScreenCastPortalIsSaidAtOnce) {
  state_->audio_disabled = true;
  vision_->value.uptime_secs = 300;
  vision_->value.last_capture_attempt_ts = kHealthNow - 2;
  vision_->value.last_db_write_ts = kHealthNow - 2;
  const std::string said = "the screen cast's stream ended; recording resumes by itself once the portal answers again";
  screen_->session = DisplayHealthInfo{"wayland", "failed", said, "off", "no global input in Wayland"};
  HealthCheckResponse r = compute();
  EXPECT_EQ(r.frame_status, "screen_unavailable");
  EXPECT_EQ(r.status, "degraded");
  EXPECT_EQ(r.message, "some systems are not healthy: vision (" + said + ")");
  ASSERT_TRUE(r.verbose_instructions);
  EXPECT_NE(r.verbose_instructions->find("Recording resumes by itself"), std::string::npos) << *r.verbose_instructions;

  screen_->session->screen_access = "granted";
  screen_->session->screen_access_message.reset();
  EXPECT_EQ(compute().frame_status, "ok");
  EXPECT_EQ(compute().status, "healthy");
}

// Snapshots and audio chunks that a recordings folder turned link refuses are said at once, each
// pipeline with the watch's sentence (once in the message and the instructions, whose generic
// advice about permissions would mislead), and not after a minute as a stall; a success clears.
TEST_F(HealthTest, RecordingsRefusedByTheirFolderAreSaidWithTheCause) {
  vision_running();
  state_->audio_disabled = false;
  audio_->value.uptime_secs = 10;
  audio_->value.chunks_sent = 3;
  capture_->last_any = kHealthNow - 1;
  test::TempDir tmp;
  const std::filesystem::path recordings = tmp.path() / "data";
  std::filesystem::create_directories(tmp.path() / "elsewhere");
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", recordings);
  auto watch = std::make_shared<core::RecordingWriteWatch>();
  state_->recording_writes = watch;
  using Kind = core::RecordingWriteWatch::Kind;
  for (std::uint32_t i = 0; i < core::RecordingWriteWatch::kFailuresInARow; ++i) {
    watch->failed(Kind::kScreen, "monitor 1", recordings, tmp.path());
    watch->failed(Kind::kAudio, "Mic (input)", recordings, tmp.path());
  }
  const std::string said = watch->problems(Kind::kScreen).at(0);
  ASSERT_NE(said.find("is a link"), std::string::npos) << said;
  // Minutes without a stored frame, with stalls counted: the known cause, not a stall.
  vision_->value.last_db_write_ts = kHealthNow - 300;
  vision_->value.pipeline_stall_count = 2;

  HealthCheckResponse r = compute();
  EXPECT_EQ(r.status, "degraded");
  EXPECT_EQ(r.frame_status, "write_failed");
  EXPECT_EQ(r.audio_status, "write_failed");
  EXPECT_EQ(r.message, "some systems are not healthy: vision, audio (" + said + ")");
  EXPECT_EQ(r.verbose_instructions, said + "\n");
  const auto json = to_json(r);
  EXPECT_EQ(json.at("pipeline").at("write_problem"), said);
  EXPECT_EQ(json.at("audio_pipeline").at("write_problem"), said);
  EXPECT_FALSE(r.vision_db_write_stalled);

  vision_->value.last_db_write_ts = kHealthNow - 1;
  watch->succeeded(Kind::kScreen, "monitor 1");
  watch->succeeded(Kind::kAudio, "Mic (input)");
  r = compute();
  EXPECT_EQ(r.status, "healthy") << r.message;
  EXPECT_EQ(r.frame_status, "ok");
  EXPECT_EQ(r.audio_status, "ok");
  EXPECT_FALSE(to_json(r).at("pipeline").contains("write_problem"));
}

// A nearly full disk is said as such with its figures, for both pipelines, and not as a stall
// (the advice is to free space, not to check permissions or restart); once the watch measures
// enough space again the same pipelines are healthy.
TEST_F(HealthTest, NearlyFullDiskDegradesWithItsFreeBytesAndClearsWhenSpaceIsBack) {
  vision_running();
  state_->audio_disabled = false;
  audio_->value.uptime_secs = 10;
  audio_->value.chunks_sent = 3;
  audio_->value.chunks_dropped_disk_full = 4;
  capture_->last_any = kHealthNow - 1;
  auto disk = std::make_shared<base::DiskSpaceWatch>(100 << 20);
  state_->disk_space = disk;
  ASSERT_TRUE(disk->record(5 << 20));
  HealthCheckResponse r = compute();
  EXPECT_EQ(r.status, "degraded");
  EXPECT_EQ(r.frame_status, "disk_full");
  EXPECT_EQ(r.audio_status, "disk_full");
  EXPECT_EQ(r.message,
            "some systems are not healthy: disk, vision, audio (disk nearly full: 5242880 bytes free, below 104857600 — "
            "recording paused until space is freed)");
  EXPECT_EQ(r.verbose_instructions,
            "The disk that holds the data folder is nearly full. Free some space on it: recording resumes by itself.\n");
  const auto json = to_json(r);
  EXPECT_EQ(base::dump_json(json.at("disk")), R"({"status":"low","free_bytes":5242880,"threshold_bytes":104857600})");
  EXPECT_EQ(json.at("audio_pipeline").at("chunks_dropped_disk_full"), 4);

  ASSERT_TRUE(disk->record(200 << 20));
  r = compute();
  EXPECT_EQ(r.status, "healthy") << r.message;
  EXPECT_EQ(r.frame_status, "ok");
  EXPECT_EQ(r.audio_status, "ok");
  EXPECT_EQ(r.disk->status, "ok");
  // Disabled pipelines stay disabled; the disk alone still degrades the verdict.
  disk->record(0);
  state_->vision_disabled = true;
  state_->audio_disabled = true;
  r = compute();
  EXPECT_EQ(r.frame_status, "disabled");
  EXPECT_EQ(r.audio_status, "disabled");
  EXPECT_EQ(r.status, "degraded");
}

TEST_F(HealthTest, AudioStalledWithoutAnyWrite) {
  state_->vision_disabled = true;
  capture_->devices = {{"mic", true}};
  capture_->activity["mic (input)"] = kHealthNow - 1;
  audio_->value.uptime_secs = 300;
  audio_->value.chunks_sent = 10;
  audio_->value.last_transcription_attempt_ts = kHealthNow - 5;
  HealthCheckResponse r = compute();
  EXPECT_TRUE(r.audio_db_write_stalled);
  EXPECT_EQ(r.message,
            "some systems are not healthy: audio (audio DB writes stalled for 0s — devices active but data not saved "
            "(restart recommended))");
  EXPECT_EQ(r.device_status_details, "mic (input): active (last activity: 1s ago)");
  EXPECT_EQ(r.last_audio_timestamp, format_unix_seconds_z(kHealthNow - 1));
  ASSERT_TRUE(r.audio_pipeline);
  EXPECT_EQ(r.audio_pipeline->audio_devices, std::vector<std::string>{"mic (input)"});
  EXPECT_EQ(r.audio_pipeline->transcription_mode, "realtime");
  EXPECT_FALSE(r.audio_pipeline->segments_deferred);
}

// The audio pipeline's realtime failures, read through the engine's adapter of the audio
// metrics the recording tasks write: counted and stated while a stream is restarted; a device
// whose stream gave up makes the audio system unhealthy with the reason.
TEST_F(HealthTest, RealtimeStreamFailuresAreStatedAndAStreamGivenUpDegradesAudio) {
  auto metrics = std::make_shared<audio::AudioMetrics>();
  state_->audio_metrics = audio_devices::audio_metrics_source(metrics);
  state_->vision_disabled = true;
  capture_->last_any = kHealthNow - 1;
  metrics->chunks_sent = 10;
  metrics->last_db_write_ts = kHealthNow - 5;
  EXPECT_EQ(compute().status, "healthy");
  EXPECT_FALSE(compute().audio_pipeline->realtime_stream_failures);

  metrics->realtime_stream_failures = 1;
  metrics->set_realtime_status("mic (input)", audio::AudioMetrics::RealtimeStatus{"restarted after failure: reset", false});
  HealthCheckResponse retrying = compute();
  EXPECT_EQ(retrying.status, "healthy") << "a stream being restarted is not yet a fault";
  ASSERT_TRUE(retrying.audio_pipeline);
  EXPECT_EQ(retrying.audio_pipeline->realtime_stream_failures, 1u);
  EXPECT_EQ(retrying.audio_pipeline->realtime_stream_status, "mic (input): restarted after failure: reset");

  metrics->realtime_stream_failures = 6;
  metrics->set_realtime_status("mic (input)", audio::AudioMetrics::RealtimeStatus{"stopped after 6 failure(s): reset", true});
  HealthCheckResponse stopped = compute();
  EXPECT_EQ(stopped.status, "degraded");
  EXPECT_EQ(stopped.message,
            "some systems are not healthy: audio (realtime transcription of mic (input) stopped after 6 failure(s): reset)");
  EXPECT_EQ(stopped.audio_pipeline->realtime_stream_status, "mic (input): stopped after 6 failure(s): reset");
  const std::string json = base::dump_json(to_json(stopped));
  EXPECT_NE(json.find(R"("realtime_stream_failures":6,"realtime_stream_status":"mic (input): stopped after)"), std::string::npos)
      << json;
}

TEST_F(HealthTest, DeviceActivityAndGrace) {
  state_->vision_disabled = true;
  audio_->value.uptime_secs = 300;
  audio_->value.chunks_sent = 10;
  audio_->value.last_db_write_ts = kHealthNow - 30;
  capture_->devices = {{"mic", true}, {"speakers", false}};
  capture_->activity["mic (input)"] = kHealthNow - 100;
  capture_->last_any = kHealthNow - 50;  // the output device falls back to this
  HealthCheckResponse late = compute();
  EXPECT_EQ(late.device_status_details,
            "mic (input): inactive (last activity: 100s ago), speakers (output): inactive (last activity: 50s ago)");
  EXPECT_EQ(late.audio_status, "ok");  // the last write is recent
  // Within 120 s of the server's start every device is active.
  state_->start_time = *base::from_unix_seconds(static_cast<std::int64_t>(kHealthNow) - 60);
  EXPECT_EQ(compute().device_status_details,
            "mic (input): active (last activity: 100s ago), speakers (output): active (last activity: 50s ago)");
}

TEST_F(HealthTest, AudioNotStartedAndNoDevices) {
  state_->vision_disabled = true;
  audio_->value.uptime_secs = 300;
  capture_->last_any = kHealthNow;  // audio active, but nothing was ever sent
  HealthCheckResponse r = compute();
  EXPECT_EQ(r.audio_status, "not_started");
  EXPECT_FALSE(r.device_status_details);
  EXPECT_FALSE(r.last_audio_timestamp);
  ASSERT_TRUE(r.audio_pipeline);
  EXPECT_FALSE(r.audio_pipeline->audio_devices);
  EXPECT_EQ(r.message, "some systems are not healthy: audio");
}

TEST_F(HealthTest, SameSecondIsCachedNextSecondRecomputes) {
  state_->audio_disabled = true;
  vision_->value.uptime_secs = 10;
  HealthCheckResponse first = check();
  vision_->value.frames_captured = 99;
  EXPECT_EQ(check(), first);
  now_ += 1;
  HealthCheckResponse next = check();
  ASSERT_TRUE(next.pipeline);
  EXPECT_EQ(next.pipeline->frames_captured, 99u);
  EXPECT_EQ(next.pipeline->ocr_cache_hit_rate, 0.0);
}

// The handler writes an answer's texts once per record: a later second's record must not be
// served with the texts of an earlier one, and both forms are the record's bytes.
TEST_F(HealthTest, HandlerServesTheTextsOfTheCurrentRecordInBothForms) {
  vision_running();
  auto answer = [&](const std::string& target) {
    Handler handler = [&](HttpRequest& request) { return health_handler(state_, request); };
    HttpRequest request = HttpRequest::make("GET", target);
    return runtime_.block_on(local_time_layer(request, handler)).body;
  };
  for (int second = 0; second < 2; ++second) {
    const std::string utc = answer("/health?timezone=utc");
    EXPECT_EQ(utc, base::dump_json(to_json(check())));
    EXPECT_NE(utc.find("\"last_frame_timestamp\":\""), std::string::npos) << utc;
    EXPECT_EQ(answer("/health"), localize_json_text(utc));
    EXPECT_EQ(answer("/health?timezone=utc"), utc);  // same second, same bytes
    vision_->value.frames_captured += 7;
    vision_->value.last_db_write_ts += 1;
    now_ += 1;
  }
  EXPECT_NE(answer("/health?timezone=utc").find("\"frames_captured\":114"), std::string::npos);
}

TEST_F(HealthTest, SlowMeetingSourceIsCutAtHalfASecond) {
  state_->vision_disabled = true;
  auto detector = std::make_shared<SlowDetector>();
  capture_->detector = detector;
  detector->delay = std::chrono::milliseconds(5);
  HealthCheckResponse quick = compute();
  ASSERT_TRUE(quick.audio_pipeline);
  EXPECT_EQ(quick.audio_pipeline->meeting_app, "zoom");

  detector->delay = std::chrono::seconds(3);
  const auto started = std::chrono::steady_clock::now();
  HealthCheckResponse slow = compute();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_GE(took, std::chrono::milliseconds(450));
  ASSERT_TRUE(slow.audio_pipeline);
  EXPECT_EQ(slow.audio_pipeline->meeting_detected, true);
  EXPECT_FALSE(slow.audio_pipeline->meeting_app);
}

// The lookups run side by side and end in reverse order; the answer keeps the listing order, and
// a monitor that is gone or whose lookup throws is listed as unknown instead of failing the list.
TEST_F(HealthTest, MonitorListKeepsItsOrderAndListsUnreadableMonitorsAsUnknown) {
  screen_->ids = {3, 1, 2};
  screen_->known[3] = MonitorDetails{3, "Main", 1920, 1080, 0, 0, true};
  screen_->known[1] = MonitorDetails{1, "", 1280, 720, 1920, 0, false};
  screen_->broken = {2};
  screen_->delay_ms = {{3, 40}, {1, 20}, {2, 0}};
  HttpRequest request;
  HttpResponse listed = runtime_.block_on(api_list_monitors(state_, request));
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body,
            R"([{"id":3,"stable_id":"Main_1920x1080_0,0","name":"Main","width":1920,"height":1080,"is_default":true},)"
            R"({"id":1,"stable_id":"Display_1280x720_1920,0","name":"","width":1280,"height":720,"is_default":false},)"
            R"({"id":2,"stable_id":"unknown_2","name":"Unknown","width":0,"height":0,"is_default":false}])");

  screen_->ids.clear();
  EXPECT_EQ(runtime_.block_on(api_list_monitors(state_, request)).status, 404u);
}

TEST(HealthRecords, AudioOptionalMembersAreOmittedNotNull) {
  AudioPipelineHealthInfo info;
  info.transcription_paused = false;
  info.chunks_received = 0;
  info.uptime_secs = std::numeric_limits<double>::quiet_NaN();
  const auto json = to_json(info);
  EXPECT_TRUE(json["uptime_secs"].is_null());
  EXPECT_EQ(json["transcription_paused"], false);
  EXPECT_EQ(json["chunks_received"], 0);
  EXPECT_FALSE(json.contains("meeting_app"));
  EXPECT_FALSE(json.contains("batch_paused_reason"));
  EXPECT_EQ(json.size(), 16u);
}

}  // namespace
}  // namespace glimmerbox::engine::server
