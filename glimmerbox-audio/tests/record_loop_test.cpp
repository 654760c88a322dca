// The recording task on the fake sound server: segment cutting with overlap, silence, a full
// or closed audio channel and a lost device.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "fake_audio_backend.h"
#include "glimmerbox/audio/convert.h"
#include "glimmerbox/audio/record_loop.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"

namespace glimmerbox::audio {
namespace {

using namespace std::chrono_literals;

class RecordLoopTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime_.shutdown(); }

  // A 1000 Hz stereo device, so one second is 1000 mono samples.
  std::shared_ptr<AudioStream> open(AudioDevice device) {
    backend_->add_device(device, 1000, 2);
    auto stream = AudioStream::from_device(backend_, device, running_);
    EXPECT_TRUE(stream) << stream.error().message;
    return *stream;
  }

  base::TaskHandle record(std::shared_ptr<AudioStream> stream, RecordTimings timings, AudioSender sender) {
    return runtime_.spawn(
        [](std::shared_ptr<AudioStream> s, RecordTimings t, AudioSender tx, RunningFlag r,
           std::shared_ptr<AudioMetrics> m, base::Result<void>* out) -> base::Task<void> {
          auto recording = record_device(std::move(s), t, std::move(tx), std::move(r), std::move(m));
          *out = co_await std::move(recording);
        }(stream, timings, std::move(sender), running_, metrics_, &result_),
        "record");
  }

  static void wait_for(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done());
  }

  // Pushes frames whose mono value is their running index, so segments can be checked by value.
  void push_frames(const AudioDevice& device, std::size_t frames) {
    std::vector<float> block;
    for (std::size_t i = 0; i < frames; ++i, ++next_value_) {
      block.push_back(next_value_);
      block.push_back(next_value_);
    }
    backend_->push(device, block);
  }

  static std::vector<float> range(float from, float to) {
    std::vector<float> v(static_cast<std::size_t>(to - from));
    std::iota(v.begin(), v.end(), from);
    return v;
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<fakes::FakeAudioBackend> backend_ = std::make_shared<fakes::FakeAudioBackend>();
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<AudioMetrics> metrics_ = std::make_shared<AudioMetrics>();
  base::Result<void> result_;
  float next_value_ = 0;
  const AudioDevice mic_{"Mic", DeviceType::kInput};
  const AudioDevice speakers_{"Speakers", DeviceType::kOutput};
};

TEST_F(RecordLoopTest, SegmentsOverlapByTwoSecondsAndAStopHandsOffOnlyNewAudio) {
  auto stream = open(mic_);
  auto [tx, rx] = base::make_channel<AudioInput>(10);
  auto task = record(stream, RecordTimings{.segment = 2s}, std::move(tx));
  wait_for([&] { return stream->subscribers() == 1; });
  for (int i = 0; i < 12; ++i) push_frames(mic_, 500);

  auto first = rx.recv_blocking(base::deadline_after(5s));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(*(*first)->data, range(0, 4000));  // two seconds plus the overlap, all new
  EXPECT_EQ((*first)->sample_rate, 1000u);
  EXPECT_EQ((*first)->channels, 2u);
  EXPECT_EQ((*first)->device, mic_);
  auto second = rx.recv_blocking(base::deadline_after(5s));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(*(*second)->data, range(2000, 6000));  // begins with the last two seconds

  push_frames(mic_, 500);
  push_frames(mic_, 500);
  wait_for([&] { return metrics_->audio_level_rms.load() > 0; });
  std::this_thread::sleep_for(100ms);
  running_->store(false);
  auto last = rx.recv_blocking(base::deadline_after(5s));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(*(*last)->data, range(4000, 7000));
  ASSERT_TRUE(task.join_blocking(base::deadline_after(5s)));
  // Nothing more: the tail already sent is not sent again.
  EXPECT_FALSE(rx.try_recv().has_value() && rx.try_recv()->has_value());
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().message, "recording handle for device Mic (input) exited unexpectedly");
  EXPECT_EQ(metrics_->chunks_sent.load(), 3u);
  EXPECT_TRUE(device_last_audio_secs("Mic (input)").has_value());
}

// Blocks that do not divide the segment: every segment still has one length, and what a block
// brings past a segment's end opens the next one, so nothing is lost or repeated.
TEST_F(RecordLoopTest, SegmentsHaveOneLengthWhateverTheBlocks) {
  auto stream = open(mic_);
  auto [tx, rx] = base::make_channel<AudioInput>(10);
  auto task = record(stream, RecordTimings{.segment = 2s}, std::move(tx));
  wait_for([&] { return stream->subscribers() == 1; });
  for (int i = 0; i < 12; ++i) push_frames(mic_, 700);
  for (const float from : {0.0f, 2000.0f, 4000.0f}) {
    auto segment = rx.recv_blocking(base::deadline_after(5s));
    ASSERT_TRUE(segment && *segment);
    EXPECT_EQ(*(*segment)->data, range(from, from + 4000)) << "segment from " << from;
  }
  wait_for([&] { return metrics_->chunks_sent.load() == 3; });
  running_->store(false);
  auto last = rx.recv_blocking(base::deadline_after(5s));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(*(*last)->data, range(6000, 8400));  // the overlap and the 400 samples after the third
  ASSERT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

// A segment is marked silent only when every block in it was: sound in the overlap keeps the
// next segment unmarked too, so nothing after the loop skips a segment that has sound.
TEST_F(RecordLoopTest, SegmentsAreMarkedSilentOnlyWhenAllTheirBlocksWere) {
  auto stream = open(mic_);
  auto [tx, rx] = base::make_channel<AudioInput>(10);
  auto task = record(stream, RecordTimings{.segment = 2s}, std::move(tx));
  wait_for([&] { return stream->subscribers() == 1; });
  const auto silence = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) backend_->push(mic_, std::vector<float>(1000, 0.0f));  // 500 frames
  };
  silence(8);        // first segment: all silence
  push_frames(mic_, 500);
  silence(3);        // second: sound at its start, which falls in its overlap
  silence(4);        // third: begins with that overlap
  silence(4);        // fourth: silence again
  std::vector<AudioInput> segments;
  for (const bool expected : {true, false, false, true}) {
    auto segment = rx.recv_blocking(base::deadline_after(5s));
    ASSERT_TRUE(segment && *segment);
    EXPECT_EQ((*segment)->silent, expected);
    EXPECT_EQ((*segment)->silent, is_digital_silence(*(*segment)->data));
    EXPECT_EQ((*segment)->data->size(), 4000u);
    segments.push_back(std::move(**segment));
  }
  // Silent segments of one length are one block of zeros while held, not a copy each.
  EXPECT_EQ(segments[0].data, segments[3].data);
  running_->store(false);
  ASSERT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

// Silence is only counted while no sound follows it; sound after it, a whole segment of silence
// between sounds and sound in the overlap must still come out sample for sample as delivered.
TEST_F(RecordLoopTest, SoundBetweenRunsOfSilenceKeepsItsPlaceInEverySegment) {
  auto stream = open(mic_);
  auto [tx, rx] = base::make_channel<AudioInput>(10);
  auto task = record(stream, RecordTimings{.segment = 2s}, std::move(tx));
  wait_for([&] { return stream->subscribers() == 1; });
  // Blocks of 500 frames: S silence, X sound. Segments are 4000 samples, one every 2000.
  const std::string blocks = "SSSXSSSSXSSSSSSSSSSSSXSS";
  std::vector<float> delivered;
  for (const char b : blocks) {
    if (b == 'S') {
      backend_->push(mic_, std::vector<float>(1000, 0.0f));
      delivered.insert(delivered.end(), 500, 0.0f);
    } else {
      next_value_ += 1;  // never 0, so a block of sound is never taken for silence
      const auto sound = range(next_value_, next_value_ + 500);
      push_frames(mic_, 500);
      delivered.insert(delivered.end(), sound.begin(), sound.end());
    }
  }
  const std::vector<bool> silent{false, false, false, true, false};
  for (std::size_t k = 0; k < silent.size(); ++k) {
    auto segment = rx.recv_blocking(base::deadline_after(5s));
    ASSERT_TRUE(segment && *segment) << "segment " << k;
    const auto from = delivered.begin() + static_cast<std::ptrdiff_t>(2000 * k);
    EXPECT_EQ(*(*segment)->data, std::vector<float>(from, from + 4000)) << "segment " << k;
    EXPECT_EQ((*segment)->silent, silent[k]) << "segment " << k;
  }
  running_->store(false);
  ASSERT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

// Blocks of digital silence of one length are one block in the ring, sound is a block of its own.
TEST_F(RecordLoopTest, SilentBlocksShareOneBlockOfZeros) {
  auto stream = open(mic_);
  auto rx = stream->subscribe();
  const auto next = [&] {
    auto got = rx.recv_blocking(base::deadline_after(5s));
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : SampleBlock{};
  };
  backend_->push(mic_, std::vector<float>(1000, 0.0f));
  backend_->push(mic_, std::vector<float>(1000, 0.0f));
  push_frames(mic_, 500);
  backend_->push(mic_, std::vector<float>(600, 0.0f));
  const auto first = next(), second = next(), sound = next(), shorter = next();
  ASSERT_TRUE(first && second && sound && shorter);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->samples, std::vector<float>(500, 0.0f));  // stereo mixed to mono
  EXPECT_EQ(sound->samples, range(0, 500));
  EXPECT_EQ(shorter->samples, std::vector<float>(300, 0.0f));
  // The capture's finding travels with the block: nobody after it checks the samples again.
  EXPECT_TRUE(first->silent && shorter->silent);
  EXPECT_FALSE(sound->silent);
}

TEST_F(RecordLoopTest, SilentInputIsMarkedLostButSilentOutputKeepsRecording) {
  test::LogCapture logs("glimmerbox_audio::core::run_record_and_transcribe");
  auto mic = open(mic_);
  auto speakers = open(speakers_);
  auto [tx, rx] = base::make_channel<AudioInput>(10);
  const RecordTimings timings{.segment = 2s, .receive_timeout = 700ms, .restart_pause = 10ms};
  auto mic_task = record(mic, timings, tx);
  base::Result<void> speaker_result;
  auto speaker_task = runtime_.spawn(
      [](std::shared_ptr<AudioStream> s, RecordTimings t, AudioSender sender, RunningFlag r,
         std::shared_ptr<AudioMetrics> m) -> base::Task<void> {
        auto recording = record_device(std::move(s), t, std::move(sender), std::move(r), std::move(m));
        (void)co_await std::move(recording);
      }(speakers, timings, tx, std::make_shared<std::atomic<bool>>(true), metrics_),
      "speakers");
  ASSERT_TRUE(mic_task.join_blocking(base::deadline_after(5s)));
  EXPECT_TRUE(mic->is_disconnected());
  EXPECT_EQ(metrics_->stream_timeouts.load(), 1u);
  EXPECT_TRUE(logs.contains("debug: no audio received from Mic (input) for 0s - stream may be hijacked, triggering reconnect"));
  EXPECT_EQ(result_.error().message, "recording handle for device Mic (input) exited unexpectedly");
  // The output's own timeout counts from its start, which a loaded machine can delay past the
  // input's end: waited for, not assumed within a fixed sleep.
  wait_for([&] { return logs.contains("debug: no audio from output device Speakers (output) for 0s - idle (normal), continuing"); });
  EXPECT_FALSE(speaker_task.finished());
  speaker_task.cancel();
}

TEST_F(RecordLoopTest, FullChannelDropsSegmentsWithoutGrowingAndClosedChannelRestarts) {
  test::LogCapture logs("glimmerbox_audio::core::run_record_and_transcribe");
  auto stream = open(mic_);
  auto channel = base::make_channel<AudioInput>(1);
  auto task = record(stream, RecordTimings{.segment = 1s, .handoff_timeout = 100ms, .restart_pause = 10ms},
                     std::move(channel.first));
  wait_for([&] { return stream->subscribers() == 1; });
  for (int i = 0; i < 16; ++i) {
    push_frames(mic_, 500);
    std::this_thread::sleep_for(20ms);
  }
  wait_for([&] { return metrics_->chunks_channel_full.load() >= 1; });
  EXPECT_EQ(metrics_->chunks_sent.load(), 1u);
  EXPECT_GE(logs.count_starting("warning: whisper channel still full after 0s, dropping audio segment for Mic (input)"), 1u);
  // The queued segment is the first; dropping the receiver closes the channel.
  auto queued = channel.second.recv_blocking(base::deadline_after(1s));
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ(*(*queued)->data, range(0, 3000));
  { auto gone = std::move(channel.second); }
  for (int i = 0; i < 8; ++i) push_frames(mic_, 500);
  wait_for([&] { return logs.contains("error: whisper channel disconnected, restarting recording process"); });
  EXPECT_FALSE(task.finished());  // restarted while the device is meant to run
  running_->store(false);
  ASSERT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

TEST_F(RecordLoopTest, LostDeviceHandsOffWhatItHadAndEnds) {
  test::LogCapture stream_logs("glimmerbox_audio::core::stream");
  auto stream = open(mic_);
  auto [tx, rx] = base::make_channel<AudioInput>(10);
  auto task = record(stream, RecordTimings{.segment = 30s}, std::move(tx));
  wait_for([&] { return stream->subscribers() == 1; });
  push_frames(mic_, 700);
  wait_for([&] { return device_last_audio_secs("Mic (input)").has_value() && metrics_->audio_level_rms.load() > 0; });
  std::this_thread::sleep_for(100ms);
  backend_->remove_device(mic_);
  auto last = rx.recv_blocking(base::deadline_after(5s));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(*(*last)->data, range(0, 700));
  ASSERT_TRUE(task.join_blocking(base::deadline_after(5s)));
  EXPECT_TRUE(stream_logs.contains("warning: audio device Mic disconnected. stopping recording."));

  // A lost server clears the running flag instead.
  auto other = open(AudioDevice{"Other", DeviceType::kInput});
  backend_->set_server_down(true);
  EXPECT_FALSE(running_->load());
  EXPECT_TRUE(other->is_disconnected());
}

}  // namespace
}  // namespace glimmerbox::audio
