// Speaker segmentation: where cuts fall and how long they are (a scripted window classifier and
// embedder), the registry's numbering, and the whole path on stand-in ONNX models written with
// python3-onnx.

#include "glimmerbox/audio/speaker/segment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fmt/format.h>
#include <fstream>
#include <set>

#include "glimmerbox/audio/speaker/identify.h"
#include "glimmerbox/audio/speaker/model_cache.h"
#include "glimmerbox/audio/speaker/speech_pass.h"
#include "glimmerbox/audio/speaker/voice_models.h"
#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/speech_pipeline.h"
#include "glimmerbox/audio/stt/engine.h"
#include "glimmerbox/audio/transcribe_input.h"
#include "glimmerbox/audio/transcript_handler.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/migrated_db.h"
#include "speech_fixtures.h"
#include "stt/qwen_fixture.h"

namespace glimmerbox::audio {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::size_t kFramesPerWindow = 589;

// Marks the frames whose global index (counting across windows) is in `speech` as speech.
class ScriptedClassifier final : public WindowClassifier {
 public:
  explicit ScriptedClassifier(std::set<std::size_t> speech, std::set<std::size_t> failing_windows = {})
      : speech_(std::move(speech)), failing_(std::move(failing_windows)) {}
  base::Result<std::vector<std::vector<float>>> classify(std::span<const float>) override {
    const std::size_t w = window_++;
    if (failing_.contains(w)) return base::fail(base::ErrorCode::kInternal, "Failed to run the session");
    std::vector<std::vector<float>> rows;
    for (std::size_t f = 0; f < kFramesPerWindow; ++f) {
      const bool speech = speech_.contains(w * kFramesPerWindow + f);
      rows.push_back({speech ? 0.1f : 0.9f, speech ? 0.8f : 0.05f, 0.0f});
    }
    return rows;
  }

 private:
  std::set<std::size_t> speech_;
  std::set<std::size_t> failing_;
  std::size_t window_ = 0;
};

// Fails like the real one on fewer than 400 samples; otherwise hands out scripted embeddings
// (the last one again when they run out) and records each cut's length.
class ScriptedEmbedder final : public SpeakerEmbedder {
 public:
  ScriptedEmbedder(std::deque<std::vector<float>> embeddings, std::vector<std::size_t>* cuts)
      : embeddings_(std::move(embeddings)), cuts_(cuts) {}
  base::Result<std::vector<float>> compute(std::span<const float> samples) override {
    cuts_->push_back(samples.size());
    if (samples.size() < 400) return base::fail(base::ErrorCode::kInvalidInput, "compute_fbank failed");
    auto e = embeddings_.front();
    if (embeddings_.size() > 1) embeddings_.pop_front();
    return e;
  }

 private:
  std::deque<std::vector<float>> embeddings_;
  std::vector<std::size_t>* cuts_;
};

struct Run {
  std::vector<SpeechSegment> segments;
  std::vector<std::size_t> cuts;
  std::optional<base::Error> error;
};

// Global frame index of a sample offset: offsets are 721 + 270 k.
std::size_t frame_at(std::size_t offset) { return (offset - 721) / 270; }

Run run(std::size_t n, std::set<std::size_t> speech_frames, std::deque<std::vector<float>> embeddings = {{1.0f, 0.0f}},
        std::set<std::size_t> failing_windows = {}) {
  Run r;
  auto embedder = std::make_shared<LockedEmbedder>();
  embedder->embedder = std::make_unique<ScriptedEmbedder>(std::move(embeddings), &r.cuts);
  SpeechSegmentIter iter(std::vector<float>(n, 0.25f), 16000,
                         std::make_unique<ScriptedClassifier>(std::move(speech_frames), std::move(failing_windows)),
                         embedder, std::make_shared<LockedRegistry>());
  for (int guard = 0; guard < 100; ++guard) {
    auto next = iter.next();
    if (!next) {
      r.error = next.error();
      continue;  // reading on after an error continues with the following windows
    }
    if (!*next) break;
    r.segments.push_back(std::move(**next));
  }
  return r;
}

TEST(SpeechSegmentIter, CutsArePaddedToAMinimumWhereTheBufferAllows) {
  struct Case {
    const char* what;
    std::size_t n;
    std::set<std::size_t> speech;
    std::size_t cut;  // length handed to the embedder
    double start, end;
  };
  const std::vector<Case> cases = {
      {"three frames from 1531, closed at 2341: padded to 1600", 16000,
       {frame_at(1531), frame_at(1801), frame_at(2071)}, 1600, 0.0956875, 0.1463125},
      {"three frames from 721, closed at 1531: too close to the start to pad", 16000,
       {frame_at(721), frame_at(991), frame_at(1261)}, 810, 721 / 16000.0, 1531 / 16000.0},
      {"near the end the cut starts earlier", 20000, {frame_at(19621), frame_at(19891), frame_at(20161)}, 1600, 1.2263125,
       1.2769375},
  };
  for (const auto& c : cases) {
    const auto r = run(c.n, c.speech);
    ASSERT_FALSE(r.error) << c.what;
    ASSERT_EQ(r.segments.size(), 1u) << c.what;
    EXPECT_THAT(r.cuts, ElementsAre(c.cut)) << c.what;
    EXPECT_EQ(r.segments[0].samples.size(), c.cut) << c.what;
    EXPECT_DOUBLE_EQ(r.segments[0].start, c.start) << c.what;
    EXPECT_DOUBLE_EQ(r.segments[0].end, c.end) << c.what;
    EXPECT_EQ(r.segments[0].speaker, "1");
    EXPECT_EQ(r.segments[0].sample_rate, 16000u);
  }
}

TEST(SpeechSegmentIter, ShortCutHasNoEmbeddingAndIsDropped) {
  const auto r = run(16000, {frame_at(721)});
  EXPECT_THAT(r.cuts, ElementsAre(270u));
  EXPECT_TRUE(r.segments.empty());
  EXPECT_FALSE(r.error);
}

TEST(SpeechSegmentIter, WindowsPaddingAndOpenSpeech) {
  // 160000 samples fill one window exactly and get a second one of zeros; frame offsets run on
  // across windows (the second window's first frame is 721 + 589 * 270).
  const auto r = run(160000 + 5000, {589, 590});
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(r.segments[0].start, (721 + 589 * 270) / 16000.0);
  // Speech still open when the last window ends is no segment; an empty buffer has none.
  std::set<std::size_t> to_the_end;
  for (std::size_t f = 500; f < kFramesPerWindow; ++f) to_the_end.insert(f);
  EXPECT_TRUE(run(16000, to_the_end).segments.empty());
  EXPECT_TRUE(run(0, {}).segments.empty());
  // In a buffer shorter than a cut, speech found in the padding past its end is ignored.
  EXPECT_TRUE(run(1000, {10, 11}).segments.empty());
}

TEST(SpeechSegmentIter, ConsecutiveSegmentsOfOneSpeakerMerge) {
  const std::set<std::size_t> three_runs = {10, 11, 12, 20, 21, 22, 30, 31, 32};
  // Speakers 1, 1, 2: the first two merge (first start and embedding, last end, samples joined).
  auto merged = run(32000, three_runs, {{1.0f, 0.0f}, {1.0f, 0.1f}, {0.0f, 1.0f}});
  ASSERT_EQ(merged.segments.size(), 2u);
  EXPECT_EQ(merged.segments[0].speaker, "1");
  EXPECT_DOUBLE_EQ(merged.segments[0].start, (721 + 10 * 270) / 16000.0);
  EXPECT_DOUBLE_EQ(merged.segments[0].end, (721 + 23 * 270) / 16000.0);
  EXPECT_EQ(merged.segments[0].samples.size(), merged.cuts[0] + merged.cuts[1]);
  EXPECT_THAT(merged.segments[0].embedding, ElementsAre(1.0f, 0.0f));
  EXPECT_EQ(merged.segments[1].speaker, "2");
  // Speakers 1, 2, 1 stay three segments in order.
  auto alternating = run(32000, three_runs, {{1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 0.0f}});
  std::vector<std::string> speakers;
  for (const auto& s : alternating.segments) speakers.push_back(s.speaker);
  EXPECT_THAT(speakers, ElementsAre("1", "2", "1"));
}

TEST(SpeechSegmentIter, WindowErrorDropsFinishedSegmentsAndReadingGoesOn) {
  // Window 0: speaker 1 (finished once speaker 2 begins), then speaker 2 (still open). Window 1
  // fails: the finished segment goes with the error. Window 2 (zeros past 320000 + 1) still runs
  // and its speech of speaker 2 joins the open segment.
  const auto r = run(2 * 160000 + 1, {10, 11, 12, 20, 21, 22, 2 * 589 + 10, 2 * 589 + 11, 2 * 589 + 12},
                     {{1.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}}, {1});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "Failed to run the session");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].speaker, "2");
  EXPECT_DOUBLE_EQ(r.segments[0].start, (721 + 20 * 270) / 16000.0);
  // Frame offsets count the frames of windows that were judged; the failed one had none.
  EXPECT_DOUBLE_EQ(r.segments[0].end, (721 + (589 + 13) * 270) / 16000.0);
}

TEST(SpeakerRegistry, NumbersVoicesFromOne) {
  SpeakerRegistry registry;
  const auto add = [&](std::vector<float> e) { return registry.find_or_add(e, 0.2f); };
  EXPECT_EQ(add({1, 0, 0, 0}), 1u);
  EXPECT_EQ(add({0.9f, 0.1f, 0, 0}), 1u);
  EXPECT_EQ(add({0, 1, -1, 0}), 2u);
  // Similarity exactly 1/5 with speaker 1 and 0 with speaker 2: no match.
  EXPECT_EQ(add({1, 2, 2, 4}), 3u);
  // A zero vector matches nothing, every time.
  EXPECT_EQ(add({0, 0, 0, 0}), 4u);
  EXPECT_EQ(add({0, 0, 0, 0}), 5u);
  // The most similar speaker wins.
  EXPECT_EQ(add({0.1f, 1, -0.9f, 0}), 2u);
  EXPECT_EQ(add({1, 2, 2, 4.1f}), 3u);
}

// Stand-in segmentation and embedding models (see the script's head), shared with the speech
// benchmark.
::testing::AssertionResult write_stand_in_models(const fs::path& dir, const char* variant) {
  return testing::run_python(test::read_file(GLIMMERBOX_STAND_IN_MODELS_SCRIPT), {dir.string(), variant});
}

class StandInModels : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_PYTHON_MODULES("onnx, numpy");
    ASSERT_TRUE(write_stand_in_models(dir_.path(), "good"));
  }
  fs::path model(const char* name) const { return dir_.path() / name; }
  test::TempDir dir_;
};

// Noise bursts of the given lengths (samples) at the given offsets in silence.
std::vector<float> bursts(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& at) {
  std::vector<float> x(n, 0.0f);
  std::uint32_t state = 1;
  for (auto [offset, length] : at) {
    for (std::size_t i = offset; i < offset + length; ++i) {
      state = state * 1664525u + 1013904223u;
      x[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.4f;
    }
  }
  return x;
}

TEST_F(StandInModels, SegmentsAndEmbedsWithTheOnnxModels) {
  auto embedder = open_speaker_embedder(model("wespeaker_en_voxceleb_CAM++.onnx"));
  ASSERT_TRUE(embedder) << embedder.error().message;
  auto locked = std::make_shared<LockedEmbedder>();
  locked->embedder = std::move(*embedder);
  auto registry = std::make_shared<LockedRegistry>();

  const auto samples = bursts(48000, {{8000, 8000}, {30000, 6000}});
  auto iter = segment_speech(samples, 16000, model("segmentation-3.0.onnx"), locked, registry);
  ASSERT_TRUE(iter) << iter.error().message;
  std::vector<SpeechSegment> segments;
  for (;;) {
    auto next = iter->next();
    ASSERT_TRUE(next) << next.error().message;
    if (!*next) break;
    segments.push_back(std::move(**next));
  }
  // Two bursts of the same noise: one voice, so one merged segment from the first burst's start
  // (within a frame) to the second one's end.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speaker, "1");
  EXPECT_EQ(segments[0].embedding.size(), 512u);
  EXPECT_NEAR(segments[0].start, 0.5, 0.04);
  EXPECT_NEAR(segments[0].end, 36000 / 16000.0, 0.06);
  EXPECT_GE(segments[0].samples.size(), 14000u);

  // The embedding is deterministic and depends on the sound.
  auto again = locked->embedder->compute(std::span(samples).subspan(8000, 8000));
  ASSERT_TRUE(again);
  auto tone = std::vector<float>(8000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  auto other = locked->embedder->compute(tone);
  ASSERT_TRUE(other);
  EXPECT_NE(*again, *other);
  EXPECT_EQ(*again, *locked->embedder->compute(std::span(samples).subspan(8000, 8000)));
}

TEST_F(StandInModels, ModelFaultsAreErrors) {
  auto locked = std::make_shared<LockedEmbedder>();
  locked->embedder = std::move(*open_speaker_embedder(model("wespeaker_en_voxceleb_CAM++.onnx")));
  auto registry = std::make_shared<LockedRegistry>();

  auto missing = segment_speech({}, 16000, dir_.path() / "absent.onnx", locked, registry);
  ASSERT_FALSE(missing);

  // A published export that names its one output otherwise is read by position.
  ASSERT_TRUE(write_stand_in_models(dir_.path(), "renamed"));
  auto iter = segment_speech(std::vector<float>(100, 0.0f), 16000, model("segmentation-3.0.onnx"), locked, registry);
  ASSERT_TRUE(iter);
  auto next = iter->next();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(*next);  // silence: no segment
  EXPECT_TRUE(check_speaker_model_shapes(model("segmentation-3.0.onnx"), model("wespeaker_en_voxceleb_CAM++.onnx")));

  // A file of the other model at either address is reported as the wrong shape.
  auto swapped = check_speaker_model_shapes(model("wespeaker_en_voxceleb_CAM++.onnx"), model("segmentation-3.0.onnx"));
  ASSERT_FALSE(swapped);
  EXPECT_THAT(swapped.error().message,
              ::testing::StartsWith("segmentation-3.0.onnx has the wrong shape: expected one input [N, 1, samples] "
                                    "and one output [N, frames, 7], found 1 input(s) and 1 output(s): [1, ?, 80] -> "
                                    "[1, 512]"));
  auto embedding_swapped =
      check_speaker_model_shapes(model("segmentation-3.0.onnx"), model("segmentation-3.0.onnx"));
  ASSERT_FALSE(embedding_swapped);
  EXPECT_THAT(embedding_swapped.error().message, ::testing::StartsWith("wespeaker_en_voxceleb_CAM++.onnx has the wrong shape"));

  auto short_cut = locked->embedder->compute(std::vector<float>(399, 0.1f));
  ASSERT_FALSE(short_cut);
  EXPECT_EQ(short_cut.error().message, "compute_fbank failed");
}

TEST_F(StandInModels, ManagerFetchesTheModelsAndReplacesACorruptEmbeddingModel) {
  const std::string good_embedding = test::read_file(model("wespeaker_en_voxceleb_CAM++.onnx"));
  std::atomic<int> embedding_requests{0};
  test::LoopbackHttpServer host([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.target == "/segmentation.onnx") return c.respond(200, test::read_file(model("segmentation-3.0.onnx")));
    c.respond(200, ++embedding_requests == 1 ? std::string("<html>not a model</html>") : good_embedding);
  });
  test::TempDir cache_root;
  ModelCacheSettings settings;
  settings.root = cache_root.path();
  settings.segmentation.url = host.url("/segmentation.onnx");
  settings.embedding.url = host.url("/embedding.onnx");
  ModelCache cache(settings, std::make_shared<base::HttpClient>());

  auto manager = SegmentationManager::create(cache);
  ASSERT_TRUE(manager) << manager.error().message;
  EXPECT_EQ(embedding_requests, 2);  // the first answer did not load and was fetched again
  EXPECT_EQ((*manager)->segmentation_model_path, cache.models_dir() / "segmentation-3.0.onnx");
  EXPECT_TRUE((*manager)->speaker_embedder->embedder->compute(std::vector<float>(1600, 0.1f)));
}

// Says Speech for the frames whose index is listed (an error for those in `failing`), and
// records the threshold in force at each frame and every threshold change.
class ScriptedDetector final : public VoiceDetector {
 public:
  ScriptedDetector(std::set<std::size_t> speech, std::set<std::size_t> failing)
      : speech_(std::move(speech)), failing_(std::move(failing)) {}
  base::Result<bool> is_speech(std::span<const float> frame) override {
    auto v = classify(frame);
    if (!v) return base::fail(v.error());
    return *v == VadVerdict::kSpeech;
  }
  base::Result<VadVerdict> classify(std::span<const float>) override {
    const std::size_t i = frames_++;
    thresholds_at_frames.push_back(threshold_);
    if (failing_.contains(i)) return base::fail(base::ErrorCode::kInternal, "Vad compute error: x");
    return speech_.contains(i) ? VadVerdict::kSpeech : VadVerdict::kSilence;
  }
  void set_threshold(std::optional<float> t) override {
    threshold_ = t;
    changes.push_back(t);
  }
  std::vector<std::optional<float>> thresholds_at_frames;
  std::vector<std::optional<float>> changes;

 private:
  std::set<std::size_t> speech_, failing_;
  std::size_t frames_ = 0;
  std::optional<float> threshold_;
};

std::set<std::size_t> first_n(std::size_t n) {
  std::set<std::size_t> s;
  for (std::size_t i = 0; i < n; ++i) s.insert(i);
  return s;
}

TEST(SpeechPass, RatioDecidesAndOnlyAPassingInputIsSegmented) {
  // A model path that does not exist: segmentation would fail, so a pass that is not expected to
  // segment proves it did not.
  SegmentationManager nowhere{"/nonexistent/segmentation.onnx", nullptr, nullptr};
  struct Case {
    const char* what;
    std::size_t samples;
    std::set<std::size_t> speech, failing;
    float min_ratio;
    float ratio;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"1000 samples are two frames", 1000, {}, {}, 0.02f, 0.0f, false},
      {"1 of 50 is exactly the minimum", 50 * 512, {7}, {}, 0.02f, 0.02f, false},
      {"a failed frame is examined, not speech", 50 * 512, {7, 8}, {8}, 0.02f, 0.02f, false},
      {"the minimum comes from the power profile", 50 * 512, {7}, {}, 0.01f, 0.02f, true},
  };
  for (const auto& c : cases) {
    LockedDetector detector;
    detector.detector = std::make_unique<ScriptedDetector>(c.speech, c.failing);
    auto pass = prepare_segments(std::vector<float>(c.samples, 0.1f), AudioDevice{"mic", DeviceType::kInput}, detector,
                                 &nowhere, c.min_ratio);
    if (c.passed) {
      ASSERT_FALSE(pass) << c.what;  // segmentation was attempted
      continue;
    }
    ASSERT_TRUE(pass) << c.what << ": " << pass.error().message;
    EXPECT_FLOAT_EQ(pass->speech_ratio, c.ratio) << c.what;
    EXPECT_FALSE(pass->passed) << c.what;
    EXPECT_TRUE(pass->segments.empty());
  }
  LockedDetector detector;
  detector.detector = std::make_unique<ScriptedDetector>(first_n(1), std::set<std::size_t>{});
  auto empty = prepare_segments({}, AudioDevice{"mic", DeviceType::kInput}, detector, &nowhere, 0.02f);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::isnan(empty->speech_ratio));
  EXPECT_FALSE(empty->passed);
}

TEST(SpeechPass, WithoutSpeakerModelsSpeechIsOneSegmentWithoutEmbedding) {
  LockedDetector detector;
  detector.detector = std::make_unique<ScriptedDetector>(first_n(4), std::set<std::size_t>{});
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 100) / 1000.0f;
  auto pass = prepare_segments(samples, AudioDevice{"mic", DeviceType::kInput}, detector, nullptr, 0.02f);
  ASSERT_TRUE(pass) << pass.error().message;
  ASSERT_TRUE(pass->passed);
  ASSERT_EQ(pass->segments.size(), 1u);
  EXPECT_EQ(pass->segments[0].samples, samples);
  EXPECT_DOUBLE_EQ(pass->segments[0].end, 1.0);
  EXPECT_TRUE(pass->segments[0].embedding.empty());

  detector.detector = std::make_unique<ScriptedDetector>(std::set<std::size_t>{}, std::set<std::size_t>{});
  auto silent = prepare_segments(samples, AudioDevice{"mic", DeviceType::kInput}, detector, nullptr, 0.02f);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->passed);
  EXPECT_TRUE(silent->segments.empty());
}

TEST(SpeechPass, OutputDevicesAreJudgedAtTheLowerThresholdThenReset) {
  SegmentationManager nowhere{"/nonexistent/segmentation.onnx", nullptr, nullptr};
  for (auto type : {DeviceType::kInput, DeviceType::kOutput}) {
    LockedDetector detector;
    auto scripted = std::make_unique<ScriptedDetector>(std::set<std::size_t>{}, std::set<std::size_t>{});
    auto* seen = scripted.get();
    detector.detector = std::move(scripted);
    auto pass = prepare_segments(std::vector<float>(1024, 0.0f), AudioDevice{"speakers", type}, detector, &nowhere, 0.02f);
    ASSERT_TRUE(pass);
    if (type == DeviceType::kInput) {
      EXPECT_TRUE(seen->changes.empty());
      EXPECT_THAT(seen->thresholds_at_frames, ElementsAre(std::nullopt, std::nullopt));
    } else {
      EXPECT_THAT(seen->changes, ElementsAre(0.15f, std::nullopt));
      EXPECT_THAT(seen->thresholds_at_frames, ElementsAre(0.15f, 0.15f));
    }
  }
}

TEST_F(StandInModels, PassingInputIsCutIntoSegments) {
  auto manager = std::make_shared<SegmentationManager>();
  manager->segmentation_model_path = model("segmentation-3.0.onnx");
  manager->speaker_embedder = std::make_shared<LockedEmbedder>();
  manager->speaker_embedder->embedder = std::move(*open_speaker_embedder(model("wespeaker_en_voxceleb_CAM++.onnx")));
  manager->speaker_registry = std::make_shared<LockedRegistry>();
  LockedDetector detector;
  detector.detector = std::make_unique<ScriptedDetector>(first_n(32), std::set<std::size_t>{});
  auto pass = prepare_segments(bursts(32000, {{8000, 8000}}), AudioDevice{"mic", DeviceType::kInput}, detector, manager.get(),
                               0.02f);
  ASSERT_TRUE(pass) << pass.error().message;
  EXPECT_TRUE(pass->passed);
  ASSERT_EQ(pass->segments.size(), 1u);
  EXPECT_EQ(pass->segments[0].embedding.size(), 512u);
}

TEST_F(StandInModels, LoadingWaitsForAnUnreachableHostInTheBackground) {
  std::atomic<bool> up{false};
  test::LoopbackHttpServer host([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (!up) return c.respond(503, "down");
    c.respond(200, test::read_file(model(request.target == "/segmentation.onnx" ? "segmentation-3.0.onnx"
                                                                                 : "wespeaker_en_voxceleb_CAM++.onnx")));
  });
  test::TempDir cache_root;
  auto settings = default_model_cache_settings();
  ASSERT_TRUE(settings);
  settings->root = cache_root.path();
  settings->segmentation.url = host.url("/segmentation.onnx");
  settings->embedding.url = host.url("/embedding.onnx");
  auto models = std::make_shared<VoiceModels>(
      std::make_shared<ModelCache>(*settings, std::make_shared<base::HttpClient>()),
      VoiceModels::Options{VadEngine::kSilero, std::chrono::milliseconds(50), std::chrono::milliseconds(200)});
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});

  const auto start = std::chrono::steady_clock::now();
  models->start(runtime);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));  // start does not wait
  const auto wait_until = [&](auto done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return models->status().attempts >= 2; }));
  auto status = models->status();
  EXPECT_FALSE(status.ready);
  EXPECT_THAT(status.missing, ElementsAre("wespeaker_en_voxceleb_CAM++.onnx", "segmentation-3.0.onnx"));
  EXPECT_THAT(status.last_error, ::testing::HasSubstr("error downloading wespeaker_en_voxceleb_CAM++.onnx model"));
  EXPECT_NE(models->detector(), nullptr);  // the installed Silero copy needs no host
  EXPECT_EQ(models->segmentation(), nullptr);

  up = true;  // the host comes back: a retry brings the models
  ASSERT_TRUE(wait_until([&] { return models->status().ready; })) << models->status().last_error;
  EXPECT_THAT(models->status().missing, ::testing::IsEmpty());
  auto segmentation = models->segmentation();
  ASSERT_NE(segmentation, nullptr);
  EXPECT_TRUE(segmentation->speaker_embedder->embedder->compute(std::vector<float>(1600, 0.1f)));
  models->stop();
  runtime.shutdown();
}

TEST(TranscribeInput, NormalisesToTheTargetOrThePeakCeiling) {
  struct Case {
    std::vector<float> in, out;
  };
  std::vector<float> spike(100, 0.0f), held(100, 0.0f);
  spike[0] = 0.5f;  // RMS 0.05: reaching 0.2 would lift the peak to 2.0
  held[0] = 0.95f;
  for (const Case& c : {Case{{}, {}}, Case{{0.0f, 0.0f}, {0.0f, 0.0f}},
                        Case{{0.1f, -0.1f, 0.1f, -0.1f}, {0.2f, -0.2f, 0.2f, -0.2f}},  // RMS to 0.2
                        Case{{0.5f, 0.0f, 0.0f, 0.0f}, {0.4f, 0.0f, 0.0f, 0.0f}},      // RMS 0.25 to 0.2
                        Case{spike, held}}) {
    const auto out = normalize_audio(c.in);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6f);
  }
}

class InputToResults : public StandInModels {
 protected:
  void SetUp() override {
    StandInModels::SetUp();
    if (IsSkipped() || HasFailure()) return;
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
    auto [sender, receiver] = base::make_channel<TranscriptionResult>(10);
    receiver_.emplace(std::move(receiver));
    sender_.emplace(std::move(sender));
    context_.output_dir = out_.path();
    context_.detector = std::make_shared<LockedDetector>();
    context_.detector->detector = std::make_unique<ScriptedDetector>(first_n(100000), std::set<std::size_t>{});
    context_.segmentation = std::make_shared<SegmentationManager>();
    context_.segmentation->segmentation_model_path = model("segmentation-3.0.onnx");
    context_.segmentation->speaker_embedder = std::make_shared<LockedEmbedder>();
    context_.segmentation->speaker_embedder->embedder =
        std::move(*open_speaker_embedder(model("wespeaker_en_voxceleb_CAM++.onnx")));
    context_.segmentation->speaker_registry = std::make_shared<LockedRegistry>();
    context_.metrics = std::make_shared<AudioMetrics>();
    context_.transcribe = [this](std::vector<float> samples, std::uint32_t rate,
                                 std::string device) -> base::Task<base::Result<std::string>> {
      calls_.emplace_back(device, samples.size(), rate);
      if (fail_) co_return base::fail(base::ErrorCode::kUnavailable, "engine down");
      co_return std::string("hello");
    };
  }
  AudioInput input_48k() {
    auto at_16k = bursts(32000, {{8000, 8000}});
    std::vector<float> at_48k;
    for (float x : at_16k) at_48k.insert(at_48k.end(), 3, x);
    return AudioInput{std::make_shared<const std::vector<float>>(std::move(at_48k)), 48000, 2,
                      AudioDevice{"Desk Mic", DeviceType::kInput}, 1714979289, {}};
  }
  base::Result<InputOutcome> run(AudioInput input, std::optional<fs::path> chunk = {}) {
    return runtime_.block_on(transcribe_audio_input(std::move(input), std::move(chunk), *sender_, context_));
  }
  std::optional<TranscriptionResult> next_result() {
    auto r = receiver_->recv_blocking(base::Clock::now() + std::chrono::milliseconds(50));
    return r && *r ? std::move(**r) : std::optional<TranscriptionResult>();
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  test::TempDir out_;
  SpeechInputContext context_;
  std::optional<base::Sender<TranscriptionResult>> sender_;
  std::optional<base::Receiver<TranscriptionResult>> receiver_;
  std::vector<std::tuple<std::string, std::size_t, std::uint32_t>> calls_;
  bool fail_ = false;
};

TEST_F(InputToResults, SpeechBecomesAResultPerSegmentWithItsChunkFile) {
  ASSERT_TRUE(run(input_48k()));
  auto result = next_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->transcription, "hello");
  EXPECT_FALSE(result->error);
  EXPECT_EQ(result->timestamp, 1714979289u);
  EXPECT_EQ(result->input.sample_rate, 16000u);
  EXPECT_EQ(result->input.channels, 1u);
  EXPECT_EQ(result->speaker_embedding.size(), 512u);
  EXPECT_NEAR(result->start_time, 0.5, 0.04);
  EXPECT_FALSE(next_result());
  // The engine saw the segment at 16 kHz under the device's display text; the chunk file of the
  // whole input was written from the 16 kHz copy.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(std::get<0>(calls_[0]), "Desk Mic (input)");
  EXPECT_EQ(std::get<2>(calls_[0]), 16000u);
  EXPECT_EQ(fs::path(result->path).parent_path(), out_.path());
  auto decoded = decode_audio_file(result->path);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()), 32000.0, 2000.0);
  EXPECT_EQ(context_.metrics->vad_passed.load(), 1u);
  EXPECT_EQ(context_.metrics->speech_ratio_sum.load(), 1000u);
}

TEST_F(InputToResults, EngineFailureIsAResultAndAGivenPathIsKept) {
  fail_ = true;
  ASSERT_TRUE(run(input_48k(), out_.path() / "given.mp4"));
  auto result = next_result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->transcription);
  EXPECT_EQ(result->error, "engine down");
  EXPECT_EQ(result->path, (out_.path() / "given.mp4").string());
  EXPECT_TRUE(fs::is_empty(out_.path()));  // nothing encoded
}

TEST_F(InputToResults, TooLittleSpeechOrAGoneHandlerEndsQuietly) {
  context_.detector->detector = std::make_unique<ScriptedDetector>(std::set<std::size_t>{}, std::set<std::size_t>{});
  ASSERT_TRUE(run(input_48k()));
  EXPECT_FALSE(next_result());
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::is_empty(out_.path()));
  EXPECT_EQ(context_.metrics->vad_rejected.load(), 1u);

  context_.detector->detector = std::make_unique<ScriptedDetector>(first_n(100000), std::set<std::size_t>{});
  receiver_.reset();  // the handler has stopped
  ASSERT_TRUE(run(input_48k()));
  EXPECT_EQ(calls_.size(), 1u);
}

// Digital silence is rejected without the voice-activity pass over it (the real model finds no
// speech in zeros, see SileroVad): a detector that calls everything speech hears only the last
// frames, which set what it carries into the next input, and nothing is sent or encoded.
TEST_F(InputToResults, DigitalSilenceIsRejectedAfterItsLastFramesOnly) {
  auto detector = std::make_unique<ScriptedDetector>(first_n(100000), std::set<std::size_t>{});
  auto* scripted = detector.get();
  context_.detector->detector = std::move(detector);
  AudioInput silence{std::make_shared<const std::vector<float>>(48000 * 30, 0.0f), 48000, 1,
                     AudioDevice{"Speakers", DeviceType::kOutput}, 1714979289, {}};
  auto outcome = run(silence);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->speech);
  EXPECT_FALSE(next_result());
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::is_empty(out_.path()));
  EXPECT_EQ(context_.metrics->vad_rejected.load(), 1u);
  EXPECT_EQ(context_.metrics->speech_ratio_sum.load(), 0u);
  // Sixteen frames of 512 samples, judged at the output devices' threshold, which is reset after.
  ASSERT_EQ(scripted->thresholds_at_frames.size(), 16u);
  EXPECT_EQ(scripted->thresholds_at_frames.front(), kOutputDeviceThreshold);
  EXPECT_EQ(scripted->changes.back(), std::nullopt);

  // One sound in it and the whole input is judged.
  auto click = std::vector<float>(48000 * 30, 0.0f);
  click[1000] = 0.5f;
  silence.data = std::make_shared<const std::vector<float>>(std::move(click));
  ASSERT_TRUE(run(silence));
  EXPECT_EQ(scripted->thresholds_at_frames.size(), 16u + (16000 * 30 - 44 + 511) / 512);
}

class BatchSpeaker : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    test::MigratedDatabaseTest::SetUp();
    GLIMMERBOX_REQUIRE_PYTHON_MODULES("onnx, numpy");
    ASSERT_TRUE(write_stand_in_models(models_.path(), "good"));
    manager_.segmentation_model_path = models_.path() / "segmentation-3.0.onnx";
    manager_.speaker_embedder = std::make_shared<LockedEmbedder>();
    manager_.speaker_embedder->embedder =
        std::move(*open_speaker_embedder(models_.path() / "wespeaker_en_voxceleb_CAM++.onnx"));
    manager_.speaker_registry = std::make_shared<LockedRegistry>();
  }
  std::optional<std::int64_t> match(std::vector<float> samples) {
    return runtime_.block_on(reconciliation_match_speaker(*db_, std::move(samples), 16000, manager_));
  }
  // Voice models over a model cache that already holds the stand-in speaker models (Silero
  // comes from the install); not started.
  std::shared_ptr<VoiceModels> voice_models_from_cache() {
    fs::create_directories(cache_root_.path() / "models");
    for (const char* name : {"segmentation-3.0.onnx", "wespeaker_en_voxceleb_CAM++.onnx"}) {
      fs::copy_file(models_.path() / name, cache_root_.path() / "models" / name, fs::copy_options::overwrite_existing);
    }
    auto settings = default_model_cache_settings();
    if (!settings) return nullptr;
    settings->root = cache_root_.path();
    return std::make_shared<VoiceModels>(
        std::make_shared<ModelCache>(*settings, std::make_shared<base::HttpClient>()),
        VoiceModels::Options{VadEngine::kSilero, std::chrono::milliseconds(50), std::chrono::milliseconds(200)});
  }
  bool start_voice_models(VoiceModels& voice_models) {
    voice_models.start(runtime_);
    for (int i = 0; i < 400 && !voice_models.status().ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return voice_models.status().ready;
  }
  // The transcription channel, read by a new-transcript handler storing into the test
  // database; sessions send on the returned end. The handler ends once every sender is gone.
  TranscriptionSender start_transcript_handler() {
    auto [sender, receiver] = base::make_channel<TranscriptionResult>(100);
    TranscriptHandlerContext context;
    context.db = db_;
    context.engine_name = "test engine";
    context.metrics = std::make_shared<AudioMetrics>();
    runtime_.spawn(handle_new_transcript(std::make_shared<TranscriptionReceiver>(std::move(receiver)), context),
                   "new-transcript handler");
    return std::move(sender);
  }
  SpeechPipelineOptions pipeline_options(std::shared_ptr<VoiceModels> voice_models, EngineLoader engine_loader) {
    SpeechPipelineOptions options;
    options.db = db_;
    options.voice_models = std::move(voice_models);
    options.engine_loader = std::move(engine_loader);
    options.data_dir = dir_;
    options.output_dir = dir_;
    return options;
  }
  // The pipeline's engine (the kind reaches only the engine loader, which builds what the test
  // gives it) and one session on a transcript handler storing into the test database.
  struct PipelineRun {
    std::shared_ptr<TranscriptionEngine> engine;
    std::unique_ptr<TranscriptionSession> session;
  };
  PipelineRun start_pipeline(SpeechPipelineOptions options) {
    SpeechPipelineLoader loader(std::move(options));
    auto engine = runtime_.block_on(loader.load(TranscriptionEngineKind::kWhisperLargeV3Turbo));
    EXPECT_TRUE(engine) << engine.error().message;
    if (!engine) return {};
    auto session = (*engine)->create_session(start_transcript_handler());
    EXPECT_TRUE(session) << session.error().message;
    if (!session) return {};
    return {*engine, std::move(*session)};
  }
  test::TempDir models_;
  test::TempDir cache_root_;
  SegmentationManager manager_;
};

// One session of a speech-to-text engine per call: what the pipeline's transcriber needs.
base::Task<base::Result<std::string>> transcribe_with(std::shared_ptr<stt::TranscriptionEngine> engine,
                                                      std::vector<float> samples, std::uint32_t rate,
                                                      std::string device) {
  auto session = engine->create_session();
  if (!session) co_return base::fail(session.error());
  auto text = (*session)->transcribe(samples, rate, std::move(device));
  co_return co_await std::move(text);
}

TEST_F(BatchSpeaker, LongestSegmentIsIdentifiedAgainstTheDatabase) {
  // Silence has no segment: no speaker and no row.
  EXPECT_EQ(match(std::vector<float>(32000, 0.0f)), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers"), "0");

  const auto batch = bursts(64000, {{4000, 3000}, {20000, 16000}});
  const auto first = match(batch);
  ASSERT_TRUE(first);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers"), "1");
  EXPECT_EQ(scalar("SELECT embedding_count FROM speakers WHERE id = " + std::to_string(*first)), "1");
  // The same voice again: the same speaker, its profile updated.
  EXPECT_EQ(match(batch), first);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = " + std::to_string(*first)), "2");
}

TEST_F(BatchSpeaker, SegmentationFailureIsNoSpeaker) {
  manager_.segmentation_model_path = models_.path() / "absent.onnx";
  EXPECT_EQ(match(bursts(32000, {{8000, 8000}})), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers"), "0");
}

TEST_F(BatchSpeaker, CapturedSpeechBecomesRowsAndTheSameVoiceKeepsItsSpeaker) {
  GLIMMERBOX_REQUIRE_TOOL("espeak-ng", "sox", "ffmpeg");
  auto voice_models = voice_models_from_cache();
  ASSERT_TRUE(voice_models);

  std::atomic<int> calls{0};
  const auto options = pipeline_options(voice_models, [&](TranscriptionEngineKind) -> base::Task<base::Result<TranscribeSamples>> {
    co_return TranscribeSamples([&](std::vector<float>, std::uint32_t, std::string) -> base::Task<base::Result<std::string>> {
      // A text of its own for every segment, so no row is dropped as a repeat of the last.
      const int n = calls++;
      co_return fmt::format("utterance{} word{}", n, n);
    });
  });
  auto run = start_pipeline(options);
  ASSERT_TRUE(run.session);

  test::TempDir speech_dir;
  // Two sentences of one low voice, then a high voice of other formants.
  const auto first = testing::espeak_16k("The weather today is sunny with a light breeze from the west.", "en+m3",
                                         speech_dir.path(), 20);
  const auto second_dir = speech_dir.path() / "second";
  const auto third_dir = speech_dir.path() / "third";
  fs::create_directories(second_dir);
  fs::create_directories(third_dir);
  const auto second = testing::espeak_16k("Please remember to send the report before the meeting on Friday.", "en+m3",
                                          second_dir, 20);
  const auto third = testing::espeak_16k("Please remember to send the report before the meeting on Friday.", "en+f4",
                                         third_dir, 80);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(third.empty());
  const auto input = [](const std::vector<float>& samples, std::uint64_t when) {
    return AudioInput{std::make_shared<const std::vector<float>>(samples), 16000, 1,
                      AudioDevice{"Desk Mic", DeviceType::kInput}, when, {}};
  };
  const auto now = static_cast<std::uint64_t>(base::to_unix_seconds(base::now_utc()));

  // Before the models are loaded the input is refused with the reason; nothing waits.
  auto early = runtime_.block_on(run.session->transcribe(input(first, now), dir_ / "early.mp4"));
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().message, ::testing::HasSubstr("segmentation-3.0.onnx"));

  ASSERT_TRUE(start_voice_models(*voice_models)) << voice_models->status().last_error;

  ASSERT_TRUE(runtime_.block_on(run.session->transcribe(input(first, now), dir_ / "one.mp4")));
  ASSERT_TRUE(runtime_.block_on(run.session->transcribe(input(second, now + 30), dir_ / "two.mp4")));
  ASSERT_TRUE(runtime_.block_on(run.session->transcribe(input(third, now + 60), dir_ / "three.mp4")));
  for (int i = 0; i < 400 && scalar("SELECT COUNT(*) FROM audio_transcriptions") != std::to_string(calls.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GE(calls.load(), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions"), std::to_string(calls.load()));
  // A chunk's voice is the speaker of its longest segment: cuts of a tenth of a second carry too
  // little of a voice for any model to place.
  const auto speaker_of = [&](const std::string& chunk) {
    return scalar("SELECT t.speaker_id FROM audio_transcriptions t JOIN audio_chunks c ON c.id = t.audio_chunk_id "
                  "WHERE c.file_path LIKE '%/" + chunk + "' ORDER BY t.end_time - t.start_time DESC LIMIT 1");
  };
  // One voice: both sentences name the same speaker; the other voice is a second one, though it
  // says the same words as the second sentence.
  const std::string one = speaker_of("one.mp4");
  EXPECT_THAT(one, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_EQ(speaker_of("two.mp4"), one);
  const std::string three = speaker_of("three.mp4");
  EXPECT_THAT(three, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_NE(three, one);
  // Each segment of a chunk is stored at a position of its own, in the order spoken.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions a JOIN audio_transcriptions b "
                   "ON a.audio_chunk_id = b.audio_chunk_id AND a.id < b.id "
                   "WHERE a.offset_index = b.offset_index OR (a.offset_index < b.offset_index) != "
                   "(a.start_time < b.start_time)"),
            "0");
  run = {};
  voice_models->stop();
}

TEST_F(BatchSpeaker, SpeechTranscribedByTheBuiltInEngineBecomesARowWithItsExactText) {
  GLIMMERBOX_REQUIRE_TOOL("espeak-ng", "sox", "ffmpeg");
  auto voice_models = voice_models_from_cache();
  ASSERT_TRUE(voice_models);
  ASSERT_TRUE(start_voice_models(*voice_models)) << voice_models->status().last_error;
  test::TempDir model_dir;
  ASSERT_TRUE(stt::testing::write_known_qwen_model(model_dir.path()));
  stt::testing::QwenHub hub(model_dir.path());
  test::TempDir hub_cache;

  const auto options = pipeline_options(voice_models, [&](TranscriptionEngineKind) -> base::Task<base::Result<TranscribeSamples>> {
    stt::EngineSettings settings;
    settings.choice = stt::EngineChoice::kQwen3Asr;
    settings.hub.endpoint = hub.server.url("");
    settings.hub.cache_dir = hub_cache.path();
    auto built = stt::TranscriptionEngine::create(std::move(settings), nullptr);
    auto engine = co_await std::move(built);
    if (!engine) co_return base::fail(engine.error());
    co_return TranscribeSamples([engine = *engine](std::vector<float> samples, std::uint32_t rate, std::string device) {
      return transcribe_with(engine, std::move(samples), rate, std::move(device));
    });
  });
  auto run = start_pipeline(options);
  ASSERT_TRUE(run.session);

  test::TempDir speech_dir;
  const auto speech = testing::espeak_16k("The weather today is sunny with a light breeze from the west.", "en",
                                          speech_dir.path());
  ASSERT_FALSE(speech.empty());
  const auto now = static_cast<std::uint64_t>(base::to_unix_seconds(base::now_utc()));
  ASSERT_TRUE(runtime_.block_on(run.session->transcribe(
      AudioInput{std::make_shared<const std::vector<float>>(speech), 16000, 1,
                 AudioDevice{"Desk Mic", DeviceType::kInput}, now, {}},
      dir_ / "speech.mp4")));
  for (int i = 0; i < 400 && scalar("SELECT COUNT(*) FROM audio_transcriptions") != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(scalar("SELECT transcription FROM audio_transcriptions"), "Hello world");
  EXPECT_EQ(hub.downloads, 4);
  run = {};
  voice_models->stop();
}

// Speech does not wait for the speaker models: with only the voice-activity model (installed
// with the program) and no address for the speaker models, speech becomes a row without a
// speaker, and an input without speech is settled so reconciliation never sends it.
TEST_F(BatchSpeaker, WithoutSpeakerModelsSpeechIsStoredAndSilenceIsSettled) {
  GLIMMERBOX_REQUIRE_TOOL("espeak-ng", "sox", "ffmpeg");
  auto settings = default_model_cache_settings();
  ASSERT_TRUE(settings);
  settings->root = cache_root_.path();
  auto voice_models = std::make_shared<VoiceModels>(
      std::make_shared<ModelCache>(*settings, std::make_shared<base::HttpClient>()),
      VoiceModels::Options{VadEngine::kSilero, std::chrono::milliseconds(50), std::chrono::milliseconds(200)});
  voice_models->start(runtime_);
  for (int i = 0; i < 400 && !voice_models->detector(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(voice_models->detector()) << voice_models->status().last_error;
  EXPECT_FALSE(voice_models->status().ready);
  EXPECT_THAT(voice_models->status().missing, ::testing::Contains("segmentation-3.0.onnx"));

  std::atomic<int> calls{0};
  auto options = pipeline_options(voice_models, [&](TranscriptionEngineKind) -> base::Task<base::Result<TranscribeSamples>> {
    co_return TranscribeSamples([&](std::vector<float>, std::uint32_t, std::string) -> base::Task<base::Result<std::string>> {
      ++calls;
      co_return std::string("heard without speakers");
    });
  });
  auto run = start_pipeline(options);
  ASSERT_TRUE(run.session);

  test::TempDir speech_dir;
  const auto speech = testing::espeak_16k("The weather today is sunny with a light breeze from the west.", "en",
                                          speech_dir.path());
  ASSERT_FALSE(speech.empty());
  const auto now = static_cast<std::uint64_t>(base::to_unix_seconds(base::now_utc()));
  const auto input = [&](std::vector<float> samples, std::uint64_t when) {
    return AudioInput{std::make_shared<const std::vector<float>>(std::move(samples)), 16000, 1,
                      AudioDevice{"Desk Mic", DeviceType::kInput}, when, {}};
  };
  // The receiver stores each chunk's row before speech-to-text, as in the running engine.
  for (const char* name : {"speech.mp4", "silence.mp4"}) {
    ASSERT_TRUE(runtime_.block_on(db::insert_audio_chunk(*db_, (dir_ / name).string(), base::now_utc())));
  }
  ASSERT_TRUE(runtime_.block_on(run.session->transcribe(input(speech, now), dir_ / "speech.mp4")));
  ASSERT_TRUE(runtime_.block_on(run.session->transcribe(input(std::vector<float>(16000 * 5, 0.0f), now + 30),
                                                       dir_ / "silence.mp4")));
  for (int i = 0; i < 400 && scalar("SELECT COUNT(*) FROM audio_transcriptions") != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(scalar("SELECT transcription || '|' || IFNULL(speaker_id, 'none') FROM audio_transcriptions"),
            "heard without speakers|none");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(scalar("SELECT (ac.file_path LIKE '%silence.mp4') || '|' || s.reason FROM audio_chunks_settled s JOIN "
                   "audio_chunks ac ON ac.id = s.audio_chunk_id"),
            "1|no speech");
  // Reconciliation finds nothing left to send.
  EXPECT_EQ(runtime_.block_on(run.engine->reconcile()), 0u);
  EXPECT_EQ(calls.load(), 1);
  run = {};
  voice_models->stop();
}

}  // namespace
}  // namespace glimmerbox::audio
