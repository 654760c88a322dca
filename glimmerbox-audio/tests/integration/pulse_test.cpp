// Audio capture against a private pulseaudio daemon, with ffmpeg, ffprobe and sox as outside
// judges: device listing and defaults as pactl reports them, capture and unplugging, chunk
// files as ffprobe reads them, and the manager recording through an unplug.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "glimmerbox/audio/audio_manager.h"
#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/convert.h"
#include "glimmerbox/audio/devices.h"
#include "glimmerbox/audio/stream.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/pulse_daemon.h"

namespace glimmerbox::audio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A tone file made by sox.
std::filesystem::path tone(const std::filesystem::path& dir, double freq, double seconds) {
  const auto path = dir / ("tone_" + std::to_string(static_cast<int>(freq)) + ".wav");
  base::ProcessOptions o;
  o.program = "sox";
  o.args = {"-n", "-r", "48000", "-c", "1", "-b", "16", path.string(), "synth", std::to_string(seconds), "sine",
            std::to_string(freq), "vol", "0.5"};
  auto r = base::run_process(o, 20s);
  EXPECT_TRUE(r && r->status.success());
  return path;
}

// Strength of `freq` in the strongest 50 ms window of 16 kHz samples (Goertzel), 0..~0.5.
double tone_strength(const std::vector<float>& samples, double freq) {
  constexpr std::size_t kWindow = 800;
  const double coeff = 2 * std::cos(2 * std::numbers::pi * freq / 16000.0);
  double best = 0;
  for (std::size_t start = 0; start + kWindow <= samples.size(); start += kWindow / 2) {
    double s1 = 0, s2 = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) {
      const double s0 = samples[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    best = std::max(best, 2 * std::sqrt(std::max(power, 0.0)) / kWindow);
  }
  return best;
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("pulseaudio", "pactl", "paplay", "sox", "ffmpeg", "ffprobe");
    daemon_.emplace();
    ASSERT_TRUE(daemon_->ready());
    backend_ = make_pulse_backend();
  }
  std::optional<test::PulseDaemon> daemon_;
  std::shared_ptr<AudioBackend> backend_;
};

TEST_F(PulseTest, ListsTheDevicesAndDefaultsPactlReports) {
  std::vector<AudioDevice> expected;
  for (const auto& s : json::parse(daemon_->pactl({"-f", "json", "list", "sources"}))) {
    if (s.at("monitor_source").get<std::string>().empty() || s.at("name") == "mic") {
      // Sources that monitor a sink are listed as that sink's output.
      if (s.at("name").get<std::string>().ends_with(".monitor")) continue;
      expected.push_back({s.at("properties").at("device.description"), DeviceType::kInput});
    }
  }
  for (const auto& s : json::parse(daemon_->pactl({"-f", "json", "list", "sinks"}))) {
    expected.push_back({s.at("properties").at("device.description"), DeviceType::kOutput});
  }
  auto listed = list_audio_devices(*backend_);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(*listed, (std::vector<AudioDevice>{{"Microphone", DeviceType::kInput},
                                               {"Speakers", DeviceType::kOutput},
                                               {"MicFeed", DeviceType::kOutput}}));

  EXPECT_EQ(daemon_->pactl({"get-default-source"}), "mic\n");
  EXPECT_EQ(*default_input_device(*backend_), (AudioDevice{"Microphone", DeviceType::kInput}));
  EXPECT_EQ(*default_output_device(*backend_), (AudioDevice{"Speakers", DeviceType::kOutput}));

  // New defaults are seen at the next question; a monitor as default source is no input.
  std::optional<std::string> last = "Speakers (output)";
  daemon_->pactl({"set-default-sink", "micfeed"});
  EXPECT_EQ(check_default_change(*backend_, DeviceType::kOutput, last), "MicFeed (output)");
  daemon_->pactl({"set-default-source", "spk.monitor"});
  auto none = default_input_device(*backend_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No default input device detected");
}

TEST(PulseWithoutServer, FailsFastAndStartsNoServer) {
  GLIMMERBOX_REQUIRE_TOOL("pulseaudio");
  test::TempDir dir("gb-nopulse");
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "nothing").string()).c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", dir.path().c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  test::LogCapture logs("glimmerbox_audio::core::device");
  auto backend = make_pulse_backend({.connect_timeout = 1500ms});
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto listed = backend->list_devices();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, base::ErrorCode::kUnavailable);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
  EXPECT_EQ(logs.count_starting("warning: sound server unavailable"), 1u);  // once per outage
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no server was spawned into it
}

TEST_F(PulseTest, CapturesWhatIsPlayedAndReportsAnUnpluggedDevice) {
  test::LogCapture logs("glimmerbox_audio::core::stream");
  const AudioDevice mic{"Microphone", DeviceType::kInput};
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto stream = AudioStream::from_device(backend_, mic, running);
  ASSERT_TRUE(stream) << stream.error().message;
  auto rx = (*stream)->subscribe();
  std::thread player([&] { daemon_->play(tone(daemon_->dir(), 440, 1.0)); });
  double loudest = 0;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (loudest < 0.1 && std::chrono::steady_clock::now() < end) {
    auto got = rx.recv_blocking(base::deadline_after(200ms));
    if (got && *got) loudest = std::max(loudest, rms((**got)->samples));
  }
  player.join();
  EXPECT_GT(loudest, 0.1);  // a 0.5 sine has an RMS of about 0.35

  daemon_->unplug_microphone();
  ASSERT_TRUE(eventually([&] { return (*stream)->is_disconnected(); }));
  EXPECT_TRUE(logs.contains("warning: audio device Microphone disconnected. stopping recording."));
  EXPECT_TRUE(running->load());  // a lost device does not look like a lost server
  auto again = AudioStream::from_device(backend_, mic, running);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Audio device not found: Microphone");
}

// An idle microphone (digital silence) is read in the longer period; the first sound comes
// within about that period, and the short period is back while it plays.
TEST_F(PulseTest, SilentDeviceIsReadInLongerPeriodsUntilItsFirstSound) {
  auto backend = make_pulse_backend({.fragment = 100ms, .rest_fragment = 1000ms, .rest_after = 500ms});
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto stream = AudioStream::from_device(backend, {"Microphone", DeviceType::kInput}, running);
  ASSERT_TRUE(stream) << stream.error().message;
  const double rate = (*stream)->sample_rate();
  auto rx = (*stream)->subscribe();
  // Seconds of audio in each block received within `limit`, up to the first one that `stop`
  // accepts.
  const auto receive = [&](std::chrono::milliseconds limit, const std::function<bool(const std::vector<float>&)>& stop) {
    std::vector<double> seconds;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto got = rx.recv_blocking(base::deadline_after(100ms));
      if (!got || !*got) continue;
      // What the capture says of a block's silence is what its samples are.
      EXPECT_EQ((**got)->silent, is_digital_silence((**got)->samples));
      seconds.push_back(static_cast<double>((**got)->samples.size()) / rate);
      if (stop && stop((**got)->samples)) break;
    }
    return seconds;
  };
  const auto start = receive(8s, [&](const std::vector<float>& block) { return block.size() >= 0.9 * rate; });
  ASSERT_GE(start.back(), 0.9) << "the silence never started a rest";
  const auto resting = receive(2500ms, nullptr);
  ASSERT_FALSE(resting.empty());
  for (const double s : resting) EXPECT_GE(s, 0.9) << "a block at rest";

  std::thread player([&] { daemon_->play(tone(daemon_->dir(), 440, 3.0)); });
  const auto started = std::chrono::steady_clock::now();
  (void)receive(5s, [](const std::vector<float>& block) { return rms(block) > 0.1; });
  const auto first_sound = std::chrono::steady_clock::now() - started;
  auto playing = receive(1500ms, nullptr);
  player.join();
  EXPECT_LT(first_sound, 2500ms);  // the rest period, paplay's start and a loaded machine
  ASSERT_GE(playing.size(), 3u);
  std::sort(playing.begin(), playing.end());
  EXPECT_LE(playing[playing.size() / 2], 0.3) << "the short period is back while sound plays";
}

TEST(ChunkFilesOnFfmpeg, ChunksAreAacLcMonoWithTheIndexFirst) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe");
  test::TempDir dir("gb-chunks");
  std::vector<float> samples(16000 * 5);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>(std::sin(i * 0.2));
  const auto path = audio_chunk_file_path("Mic (input)", dir.path(), std::nullopt);
  ASSERT_TRUE(encode_audio_chunk(samples, 16000, path));

  base::ProcessOptions probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-show_streams", "-show_format", "-of", "json", path.string()};
  auto out = base::run_process(probe, 20s);
  ASSERT_TRUE(out && out->status.success());
  const auto info = json::parse(out->out);
  const auto& s = info.at("streams").at(0);
  EXPECT_EQ(s.at("codec_name"), "aac");
  EXPECT_EQ(s.at("profile"), "LC");
  EXPECT_EQ(s.at("sample_rate"), "16000");
  EXPECT_EQ(s.at("channels"), 1);
  EXPECT_NEAR(std::stod(info.at("format").at("duration").get<std::string>()), 5.0, 0.1);
  probe.args = {"-v", "trace", path.string()};
  out = base::run_process(probe, 20s);
  ASSERT_TRUE(out);
  const auto moov = out->err.find("type:'moov'");
  const auto mdat = out->err.find("type:'mdat'");
  ASSERT_NE(moov, std::string::npos);
  ASSERT_NE(mdat, std::string::npos);
  EXPECT_LT(moov, mdat);

  auto decoded = decode_audio_file(path);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->sample_rate, 16000u);
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()), samples.size(), 1600);

  // An existing file is never overwritten, and something that is not audio is refused.
  const auto size = std::filesystem::file_size(path);
  auto again = encode_audio_chunk(samples, 48000, path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "cannot create " + path.string() + ": the file exists");
  EXPECT_EQ(std::filesystem::file_size(path), size);
  const auto text = dir.path() / "notes.txt";
  std::ofstream(text) << "not audio";
  auto refused = decode_audio_file(text);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("ffmpeg audio decode failed: ")) << refused.error().message;
}

// An idle device's segments are the same digital silence every time: ffmpeg runs for the first
// and the next ones of that length are written from its bytes. Everything else runs ffmpeg.
TEST(ChunkFilesOnFfmpeg, DigitalSilenceIsEncodedOnceAndWrittenAgainFromTheSameBytes) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe");
  test::TempDir dir("gb-silent-chunks");
  const auto real = core::find_ffmpeg_path();
  ASSERT_TRUE(real);
  const auto runs = dir.path() / "runs";
  const auto counting = dir.path() / "ffmpeg";
  std::ofstream(counting) << "#!/bin/sh\necho run >> '" << runs.string() << "'\nexec '" << real->string() << "' \"$@\"\n";
  std::filesystem::permissions(counting, std::filesystem::perms::owner_all);
  const FfmpegRun run{counting};
  auto run_count = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  auto bytes_of = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  const std::vector<float> silence(16000 * 3, 0.0f);
  ASSERT_TRUE(encode_audio_chunk(silence, 16000, dir.path() / "a.mp4", run));
  ASSERT_TRUE(encode_audio_chunk(silence, 16000, dir.path() / "b.mp4", run));
  // A segment the capture already knows is silent finds the same copy.
  ASSERT_TRUE(encode_audio_chunk(silence, 16000, dir.path() / "c.mp4", run, /*known_silent=*/true));
  EXPECT_EQ(run_count(), 1);
  // An existing file is still never overwritten.
  const std::string first = bytes_of(dir.path() / "a.mp4");
  auto again = encode_audio_chunk(silence, 16000, dir.path() / "a.mp4", run);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("cannot create")) << again.error().message;
  EXPECT_EQ(bytes_of(dir.path() / "a.mp4"), first);
  EXPECT_EQ(run_count(), 1);
  // The copy is what ffmpeg itself writes for that input.
  ASSERT_TRUE(encode_audio_chunk(silence, 16000, dir.path() / "direct.mp4"));
  EXPECT_EQ(bytes_of(dir.path() / "b.mp4"), bytes_of(dir.path() / "direct.mp4"));
  EXPECT_EQ(bytes_of(dir.path() / "c.mp4"), bytes_of(dir.path() / "direct.mp4"));
  auto decoded = decode_audio_file(dir.path() / "b.mp4");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()), silence.size(), 1600);

  struct Case {
    std::vector<float> samples;
    std::uint32_t rate;
  };
  std::vector<float> click = silence;
  click[100] = 0.5f;
  const Case others[] = {{std::vector<float>(16000 * 2, 0.0f), 16000}, {silence, 48000}, {click, 16000}, {click, 16000}};
  int n = 0;
  for (const auto& c : others) {
    ASSERT_TRUE(encode_audio_chunk(c.samples, c.rate, dir.path() / ("other" + std::to_string(n++) + ".mp4"), run));
  }
  EXPECT_EQ(run_count(), 1 + 4);
}

// One pip a second, each at its own frequency, while the microphone is unplugged and plugged
// back: every pip played while the device existed is in the chunk files.
class PulseManagerTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("pulseaudio", "pactl", "paplay", "sox", "ffmpeg", "ffprobe");
    MigratedDatabaseTest::SetUp();
    daemon_.emplace();
    ASSERT_TRUE(daemon_->ready());
  }
  void TearDown() override {
    if (manager_) runtime_.block_on(manager_->stop());
    manager_.reset();
    MigratedDatabaseTest::TearDown();
  }
  std::optional<test::PulseDaemon> daemon_;
  std::shared_ptr<AudioManager> manager_;
};

TEST_F(PulseManagerTest, PipsPlayedWhileTheMicrophoneExistsAreAllRecorded) {
  test::LogCapture stream_logs("glimmerbox_audio::core::stream");
  const AudioDevice mic{"Microphone", DeviceType::kInput};
  AudioManagerOptions o;
  o.timings.segment = 3s;
  o.output_path = dir_ / "audio";
  std::filesystem::create_directories(*o.output_path);
  o.enabled_devices = {"Microphone (input)"};
  o.use_system_default_audio = false;
  o.monitor_period = 200ms;
  auto built = runtime_.block_on(AudioManager::build(o, db_, make_pulse_backend(), runtime_));
  ASSERT_TRUE(built) << built.error().message;
  manager_ = *built;
  std::mutex mutex;
  std::vector<std::pair<std::filesystem::path, double>> chunks;  // file, seconds of audio
  manager_->set_persist_observer([&](const AudioInput& input, const std::optional<std::filesystem::path>& path) {
    std::lock_guard lock(mutex);
    if (path) chunks.emplace_back(*path, static_cast<double>(input.data->size()) / input.sample_rate);
  });
  ASSERT_TRUE(runtime_.block_on(manager_->start()));
  ASSERT_TRUE(eventually([&] { return manager_->is_device_running(mic); }));
  std::this_thread::sleep_for(300ms);

  std::vector<double> recorded, unheard;
  auto pip = [&](int i, bool device_there) {
    const double freq = 500 + 150 * i;
    daemon_->play(tone(daemon_->dir(), freq, 0.25));
    (device_there ? recorded : unheard).push_back(freq);
    std::this_thread::sleep_for(750ms);
  };
  for (int i = 0; i < 4; ++i) pip(i, true);
  daemon_->unplug_microphone();
  ASSERT_TRUE(eventually([&] { return !manager_->is_device_running(mic); }));
  EXPECT_TRUE(stream_logs.contains("warning: audio device Microphone disconnected. stopping recording."));
  for (int i = 4; i < 6; ++i) pip(i, false);
  daemon_->plug_microphone();
  ASSERT_TRUE(eventually([&] { return manager_->is_device_running(mic); }));  // the monitor restarted it
  std::this_thread::sleep_for(300ms);
  for (int i = 6; i < 10; ++i) pip(i, true);
  runtime_.block_on(manager_->stop());

  std::vector<float> all;
  std::lock_guard lock(mutex);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_chunks"), std::to_string(chunks.size()));
  for (const auto& [path, seconds] : chunks) {
    base::ProcessOptions probe;
    probe.program = "ffprobe";
    probe.args = {"-v", "error", "-show_entries", "stream=codec_name,profile,sample_rate,channels:format=duration",
                  "-of", "json", path.string()};
    auto out = base::run_process(probe, 20s);
    ASSERT_TRUE(out && out->status.success()) << path;
    const auto info = json::parse(out->out);
    EXPECT_EQ(info.at("streams").at(0).at("codec_name"), "aac");
    EXPECT_EQ(info.at("streams").at(0).at("profile"), "LC");
    EXPECT_EQ(info.at("streams").at(0).at("sample_rate"), "16000");
    EXPECT_EQ(info.at("streams").at(0).at("channels"), 1);
    EXPECT_NEAR(std::stod(info.at("format").at("duration").get<std::string>()), seconds, 0.1) << path;
    auto decoded = decode_audio_file(path);
    ASSERT_TRUE(decoded) << decoded.error().message;
    all.insert(all.end(), decoded->samples.begin(), decoded->samples.end());
  }
  for (double freq : recorded) EXPECT_GT(tone_strength(all, freq), 0.2) << freq << " Hz missing";
  for (double freq : unheard) EXPECT_LT(tone_strength(all, freq), 0.05) << freq << " Hz played with no device";
}

}  // namespace
}  // namespace glimmerbox::audio
