// Device texts, sample conversions, resampling and the pipeline counters.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>

#include "glimmerbox/audio/api_schemas.h"
#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/unencoded_segments.h"
#include "glimmerbox/audio/convert.h"
#include "glimmerbox/audio/device.h"
#include "glimmerbox/audio/metrics.h"
#include "glimmerbox/audio/resample.h"
#include <nlohmann/json.hpp>
#include <samplerate.h>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::audio {
namespace {

TEST(DeviceText, RoundTripsAndRefusesTextWithoutDirection) {
  struct Case {
    std::string text;
    std::optional<AudioDevice> device;
    std::string error;
  };
  const Case cases[] = {
      {"Microphone (USB Audio) (input)", AudioDevice{"Microphone (USB Audio)", DeviceType::kInput}, ""},
      {"  Speakers (OUTPUT)  ", AudioDevice{"Speakers", DeviceType::kOutput}, ""},
      // Every trailing repetition of the suffix goes, whatever its case.
      {"Mic (input)(Input)", AudioDevice{"Mic", DeviceType::kInput}, ""},
      {"   ", std::nullopt, "Device name cannot be empty"},
      {"Microphone", std::nullopt, "Device type (input/output) not specified in the name"},
      {"Mic (inputs)", std::nullopt, "Device type (input/output) not specified in the name"},
  };
  for (const auto& c : cases) {
    auto parsed = device_from_name(c.text);
    if (c.device) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, *c.device) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, c.error) << c.text;
    }
  }
  const AudioDevice usb{"Microphone (USB Audio)", DeviceType::kInput};
  EXPECT_EQ(device_text(usb), "Microphone (USB Audio) (input)");
  EXPECT_EQ(*device_from_name(device_text(usb)), usb);
}

TEST(Convert, MixesFramesIncludingAnIncompleteLastOne) {
  const std::vector<float> five{0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  EXPECT_EQ(mix_to_mono(five, 2), (std::vector<float>{(0.2f + 0.4f) / 2, (0.6f + 0.8f) / 2, 1.0f / 2}));
  const std::vector<float> stereo16{sample_to_float(std::int16_t{32767}), sample_to_float(std::int16_t{-32768})};
  EXPECT_FLOAT_EQ(mix_to_mono(stereo16, 2)[0], (32767.0f / 32768.0f - 1.0f) / 2);
  EXPECT_EQ(sample_to_float(std::int32_t{2147483647}), 1.0f);
  EXPECT_EQ(sample_to_float(std::int8_t{-128}), -1.0f);
}

TEST(Convert, EmbeddingHelpers) {
  const std::uint8_t bytes[10] = {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40, 1, 2};  // 1.0f, 2.0f, tail
  EXPECT_EQ(f32_vec_from_le_bytes(bytes), (std::vector<float>{1.0f, 2.0f}));
  const std::vector<float> centroid{1, 1}, added{3, 5, 7};
  EXPECT_EQ(running_mean_embedding(centroid, added, 0), (std::vector<float>{3, 5}));
  EXPECT_EQ(running_mean_embedding(centroid, added, 3), (std::vector<float>{1.5f, 2.0f}));
}

std::vector<float> sine_wave(double freq, std::uint32_t rate, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * freq * i / rate));
  return out;
}

TEST(Resample, OutputLengthFollowsTheFixedDelay) {
  struct Case {
    std::uint32_t rate;
    std::size_t n;
    std::size_t expected;
  };
  const Case cases[] = {
      {16000, 16000, 16000 - 130},       // ratio 1 still runs the filter
      {48000, 1440000, 480000 - 44},     // 30 s at 48 kHz
      {44100, 441000, 160000 - 47},      // 10 s at 44.1 kHz
      {48000, 100, 0},                   // too short for one output
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resampled_length(c.n, c.rate), c.expected) << c.rate;
    auto out = resample(sine_wave(440, c.rate, c.n), c.rate);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->size(), c.expected) << c.rate;
  }
  EXPECT_EQ(resample(std::vector<float>(1000), 0).error().code, base::ErrorCode::kInvalidInput);
}

TEST(Resample, KeepsTheSignalAlignedAndDropsWhatCannotBeRepresented) {
  // Output k is the input at -128 + 3k: a 1 kHz tone survives with that delay, 9 kHz (above
  // the new Nyquist frequency) is filtered out.
  auto tone = resample(sine_wave(1000, 48000, 48000), 48000);
  ASSERT_TRUE(tone);
  double err = 0;
  for (std::size_t k = 200; k < tone->size() - 200; ++k) {
    const double t = (-128.0 + 3.0 * static_cast<double>(k)) / 48000.0;
    err = std::max(err, std::abs((*tone)[k - 1] - 0.5 * std::sin(2 * std::numbers::pi * 1000 * t)));
  }
  EXPECT_LT(err, 0.01);
  auto alias = resample(sine_wave(9000, 48000, 48000), 48000);
  ASSERT_TRUE(alias);
  EXPECT_LT(rms(std::span<const float>(*alias).subspan(200, alias->size() - 400)), 0.005);
}

// Digital silence skips the converter: its answer must be what the converter gives, the same
// number of exact zeros, and a segment with a single sound in it must still be converted.
TEST(Resample, DigitalSilenceComesOutAsTheConverterWouldGiveIt) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    const std::size_t n = rate * 2;
    auto out = resample(std::vector<float>(n, 0.0f), rate);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->size(), resampled_length(n, rate));
    EXPECT_TRUE(is_digital_silence(*out));

    std::vector<float> padded(n + 128, 0.0f);
    std::vector<float> converted(n);
    SRC_DATA data{};
    data.data_in = padded.data();
    data.input_frames = static_cast<long>(padded.size());
    data.data_out = converted.data();
    data.output_frames = static_cast<long>(converted.size());
    data.src_ratio = 16000.0 / rate;
    ASSERT_EQ(src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1), 0);
    ASSERT_GT(static_cast<std::size_t>(data.output_frames_gen), out->size());
    EXPECT_TRUE(is_digital_silence(std::span<const float>(converted).first(static_cast<std::size_t>(data.output_frames_gen))));

    std::vector<float> click(n, 0.0f);
    click[n / 2] = 0.5f;
    auto heard = resample(click, rate);
    ASSERT_TRUE(heard);
    EXPECT_FALSE(is_digital_silence(*heard)) << rate;
  }
  EXPECT_TRUE(is_digital_silence(std::vector<float>{0.0f, -0.0f}));
  EXPECT_FALSE(is_digital_silence(std::vector<float>{0.0f, 1e-30f}));
}

// The check reads the samples in strides: one odd sample anywhere, at a stride's edges or in the
// tail after the last whole stride, makes the block not silent; signed zeros do not.
TEST(DigitalSilence, OneSampleAnywhereIsSound) {
  constexpr std::size_t n = 3 * 4096 + 100;
  for (const std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{8191}, n - 100, n - 1}) {
    for (const float odd : {std::numeric_limits<float>::denorm_min(), -1e-30f, 1.0f,
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      std::vector<float> block(n, 0.0f);
      block[at] = odd;
      EXPECT_FALSE(is_digital_silence(block)) << "at " << at << " value " << odd;
    }
  }
  std::vector<float> zeros(n, 0.0f);
  for (std::size_t i = 0; i < n; i += 3) zeros[i] = -0.0f;
  EXPECT_TRUE(is_digital_silence(zeros));
  EXPECT_TRUE(is_digital_silence(std::span<const float>()));
  EXPECT_TRUE(is_digital_silence(std::span<const float>(zeros).subspan(1, 5000)));  // not aligned to a stride
}

TEST(Metrics, SnapshotDerivesRatesWithoutDividingByZero) {
  AudioMetrics fresh;
  auto s = fresh.snapshot();
  EXPECT_EQ(s.vad_passthrough_rate, 0);
  EXPECT_EQ(s.avg_speech_ratio, 0);
  EXPECT_EQ(s.words_per_minute, 0);
  EXPECT_GE(s.uptime_secs, 0);

  AudioMetrics m(std::chrono::steady_clock::now() - std::chrono::seconds(120));
  m.vad_passed = 3;
  m.vad_rejected = 1;
  m.speech_ratio_sum = 2000;
  m.total_words = 600;
  m.record_level("mic (input)", AudioMetrics::level_of(std::nan("")));
  s = m.snapshot();
  EXPECT_DOUBLE_EQ(s.vad_passthrough_rate, 0.75);
  EXPECT_DOUBLE_EQ(s.avg_speech_ratio, 0.5);
  EXPECT_NEAR(s.words_per_minute, 300, 1);
  EXPECT_EQ(s.audio_level_rms, 1.0);
  EXPECT_EQ(m.device_levels(), (std::map<std::string, double>{{"mic (input)", 1.0}}));
  EXPECT_EQ(AudioMetrics::level_of(0.123456), 1234u);

  AudioMetrics young(std::chrono::steady_clock::now() - std::chrono::milliseconds(59900));
  young.total_words = 600;
  EXPECT_EQ(young.snapshot().words_per_minute, 0);
}

TEST(ChunkFiles, NamesAreSingleComponentsAndUniquePerSecond) {
  test::TempDir dir;
  const auto when = *base::parse_rfc3339("2025-03-07T14:05:09Z");
  const auto first = audio_chunk_file_path("a/b\\c (input)", dir.path(), when);
  EXPECT_EQ(first, dir.path() / "a_b_c (input)_2025-03-07_14-05-09.mp4");
  { std::ofstream(first) << "x"; }
  // A second segment of the same device in the same second gets its own name.
  EXPECT_EQ(audio_chunk_file_path("a/b\\c (input)", dir.path(), when),
            dir.path() / "a_b_c (input)_2025-03-07_14-05-09_2.mp4");
  const auto now = audio_chunk_file_path("mic (input)", dir.path(), std::nullopt).filename().string();
  EXPECT_TRUE(now.starts_with("mic (input)_20")) << now;
}

// The start's sweep reads the device and time back from a leftover's name: what the namer makes
// must parse to what it was given, and other files of the folder must not pass for chunks.
TEST(ChunkFiles, NamesParseBackToTheirDeviceAndSecondAndOthersDoNot) {
  test::TempDir dir;
  const auto when = *base::parse_rfc3339("2025-03-07T14:05:09Z");
  const auto first = audio_chunk_file_path("Mic_1 (input)", dir.path(), when);
  // An encoder at work holds the name through its temporary file.
  { std::ofstream(audio_chunk_temp_path(first)) << "x"; }
  const auto second = audio_chunk_file_path("Mic_1 (input)", dir.path(), when);
  EXPECT_EQ(second.filename(), "Mic_1 (input)_2025-03-07_14-05-09_2.mp4");
  for (const auto& path : {first, second}) {
    const auto parsed = parse_audio_chunk_file_name(path.filename().string());
    ASSERT_TRUE(parsed) << path;
    EXPECT_EQ(parsed->device, "Mic_1 (input)");
    EXPECT_EQ(parsed->captured, when);
  }
  for (const char* other : {"holiday.mp4", "Mic (input)_2025-03-07_14-05-09.mp4.encoding", "Mic_2025-03-07_14-05-09.mp4",
                            "Mic (input)_2025-13-07_14-05-09.mp4", "Mic (input)_2025-03-07T14-05-09_0123456789abcdef.mp4",
                            "compact_monitor_1_1767323045000.mp4"}) {
    EXPECT_FALSE(parse_audio_chunk_file_name(other)) << other;
  }
}

// A failed encode leaves neither the chunk nor its temporary file; a good one only the chunk.
TEST(ChunkFiles, TheChunkAppearsUnderItsNameOnlyWhenTheEncodeSucceeded) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  const std::vector<float> tone(16000, 0.25f);
  const auto good = dir.path() / "mic (input)_2025-03-07_14-05-09.mp4";
  ASSERT_TRUE(encode_audio_chunk(tone, 16000, good));
  EXPECT_TRUE(std::filesystem::file_size(good) > 0);
  EXPECT_FALSE(std::filesystem::exists(audio_chunk_temp_path(good)));

  const auto bad = dir.path() / "mic (input)_2025-03-07_14-05-10.mp4";
  const auto refused = encode_audio_chunk(tone, 0, bad);  // a rate ffmpeg refuses
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_FALSE(std::filesystem::exists(audio_chunk_temp_path(bad)));
}

// Every segment's encode and every decode starts ffmpeg without the thread pool one of its
// libraries would otherwise start per core: the wrapper notes what each run was given.
TEST(ChunkFiles, EncodesAndDecodesStartFfmpegWithoutAThreadPerCore) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  const auto noted = dir.path() / "noted";
  FfmpegRun run;
  run.ffmpeg = dir.path() / "ffmpeg.sh";
  std::ofstream(run.ffmpeg) << "#!/bin/sh\necho \"${OPENBLAS_NUM_THREADS-unset}\" >> '" << noted.string()
                            << "'\nexec ffmpeg \"$@\"\n";
  std::filesystem::permissions(run.ffmpeg, std::filesystem::perms::owner_all);
  const auto chunk = dir.path() / "mic (input)_2025-03-07_14-05-09.mp4";
  ASSERT_TRUE(encode_audio_chunk(std::vector<float>(16000, 0.25f), 16000, chunk, run));
  ASSERT_TRUE(decode_audio_file(chunk, run));
  std::ifstream in(noted);
  const std::string runs{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(runs, "1\n1\n");
}

// The recording folder is reached from the data folder through real folders: one that is a
// link to elsewhere refuses the chunk (a sound one and a silent one, which skips ffmpeg) and
// the raw segment a stop keeps, and nothing lands where it points.
TEST(ChunkFiles, ALinkInPlaceOfTheRecordingFolderIsRefused) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(dir.path() / "data-dir");
  const std::filesystem::path recordings = dir.path() / "data-dir" / "data";
  std::filesystem::create_directory_symlink(outside, recordings);
  for (const float level : {0.25f, 0.0f}) {
    const std::vector<float> samples(16000, level);
    const auto path = recordings / "mic (input)_2025-03-07_14-05-09.mp4";
    const auto refused = encode_audio_chunk(samples, 16000, path);
    ASSERT_FALSE(refused) << level;
    EXPECT_EQ(refused.error().code, base::ErrorCode::kPermissionDenied) << refused.error().message;
    EXPECT_EQ(refused.error().message, "cannot create " + path.string() + ": refusing to create " + recordings.string() +
                                           ": " + recordings.string() + " is not a real folder inside " +
                                           (dir.path() / "data-dir").string());
  }
  AudioInput kept;
  kept.data = std::make_shared<const std::vector<float>>(std::vector<float>{0.5f});
  kept.sample_rate = 16000;
  kept.channels = 1;
  kept.device = AudioDevice{"Mic", DeviceType::kInput};
  EXPECT_FALSE(save_unencoded_segment(recordings, kept));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST(ApiSchemas, DeviceTypeNamesTheRecordsDirectionsAndDeviceControlRequiresBothFlags) {
  const auto device_type = base::api_schema_json(base::api_type_schema<DeviceType>());
  // The enumeration is what the device records are written as.
  const auto& names = db::EnumText<DeviceType>::names;
  EXPECT_EQ(device_type.dump(), nlohmann::ordered_json({{"type", "string"}, {"enum", {names[0], names[1]}}}).dump());
  const auto control = base::api_schema_json(base::api_type_schema<DeviceControl>());
  EXPECT_EQ(control.dump(),
            R"({"type":"object","properties":{"is_running":{"type":"boolean"},"is_paused":{"type":"boolean"}},)"
            R"("required":["is_running","is_paused"]})");
}

}  // namespace
}  // namespace glimmerbox::audio
