// The speech pipeline's own stages on espeak-ng speech from two voices, cut into 30-s inputs at
// 48 kHz as capture hands them over: real-time factor (processing time / audio time, one
// thread) of resampling to 16 kHz, music detection, voice activity with the real Silero model
// (512-sample frames), and speaker segmentation with embeddings on the stand-in speaker models
// (the real models are fetched at run time and are not available here); peak RSS. The engine
// stage and its baseline belong to the transcription engines' benchmark. Then the same inputs go
// through the whole pipeline (SpeechPipelineLoader, with an engine that answers at once):
// input-to-row latency, p50 and p95, from handing an input over to its transcript row stored.
//
//   bench_speech_stages_bench [--secs N]   (audio length, default 600)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "glimmerbox/audio/music_detection.h"
#include "glimmerbox/audio/speaker/voice_models.h"
#include "glimmerbox/audio/speech_pipeline.h"
#include "glimmerbox/audio/transcript_handler.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/audio/resample.h"
#include "glimmerbox/audio/speaker/model_cache.h"
#include "glimmerbox/audio/speaker/segment.h"
#include "glimmerbox/audio/vad/voice_detector.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/temp_dir.h"

namespace {

using namespace glimmerbox;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint32_t kCaptureRate = 48000;
constexpr std::size_t kInputSeconds = 30;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "speech_stages_bench: %s\n", what.c_str());
  std::exit(1);
}

void run_or_die(const std::string& program, std::vector<std::string> args, const std::string& stdin_data = {}) {
  base::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  auto out = base::run_process(o, std::chrono::minutes(5), stdin_data);
  if (!out) die(program + ": " + out.error().message);
  if (!out->status.success()) die(program + " failed: " + out->err);
}

std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// One voice reading the text, at the capture rate.
std::vector<float> speak(const fs::path& dir, const std::string& voice, const std::string& text) {
  const auto wav = dir / (voice + ".wav");
  const auto raw = dir / (voice + ".f32");
  run_or_die("espeak-ng", {"-v", voice, "-w", wav.string(), text});
  run_or_die("sox", {wav.string(), "-r", std::to_string(kCaptureRate), "-c", "1", "-b", "32", "-e", "floating-point",
                     "-t", "raw", raw.string()});
  return read_f32(raw);
}

struct Stage {
  const char* name;
  double seconds = 0;
};

template <class Fn>
void timed(Stage& stage, Fn&& fn) {
  const auto start = Clock::now();
  fn();
  stage.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t secs = 600;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--secs") == 0) secs = static_cast<std::size_t>(std::atoi(argv[i + 1]));
  }
  test::TempDir dir("gb-speech-bench");

  const std::string text =
      "Every morning the team looks at what changed overnight, decides which problems matter most, "
      "and writes down who will look at each one before lunch. Then the meeting ends and the work begins.";
  const auto first = speak(dir.path(), "en-us", text);
  const auto second = speak(dir.path(), "en-gb+f3", text);
  // The two voices take turns with half a second of silence between them.
  std::vector<float> audio;
  const std::vector<float> pause(kCaptureRate / 2, 0.0f);
  for (bool turn = false; audio.size() < secs * kCaptureRate; turn = !turn) {
    const auto& voice = turn ? second : first;
    audio.insert(audio.end(), voice.begin(), voice.end());
    audio.insert(audio.end(), pause.begin(), pause.end());
  }
  audio.resize(secs * kCaptureRate);

  auto settings = audio::default_model_cache_settings();
  if (!settings) die(settings.error().message);
  auto vad = audio::make_voice_detector(audio::VadEngine::kSilero, settings->bundled_silero);
  if (!vad) die(vad.error().message);
  run_or_die("/usr/bin/python3", {"-", dir.path().string(), "good"},
             [] {
               std::ifstream in(GLIMMERBOX_STAND_IN_MODELS_SCRIPT);
               return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             }());
  auto embedder = std::make_shared<audio::LockedEmbedder>();
  auto opened = audio::open_speaker_embedder(dir.path() / "wespeaker_en_voxceleb_CAM++.onnx");
  if (!opened) die(opened.error().message);
  embedder->embedder = std::move(*opened);
  auto registry = std::make_shared<audio::LockedRegistry>();
  const auto segmentation_model = dir.path() / "segmentation-3.0.onnx";

  Stage resample{"resample"}, music{"music"}, voice{"vad"}, segmentation{"segmentation_with_embeddings"};
  std::size_t inputs = 0, speech_frames = 0, frames = 0, segments = 0;
  std::set<std::string> speakers;
  const std::size_t input_samples = kInputSeconds * kCaptureRate;
  for (std::size_t at = 0; at + input_samples <= audio.size(); at += input_samples, ++inputs) {
    const std::span<const float> input(audio.data() + at, input_samples);
    std::vector<float> samples;
    timed(resample, [&] {
      auto r = audio::resample(input, kCaptureRate);
      if (!r) die(r.error().message);
      samples = std::move(*r);
    });
    timed(music, [&] { audio::filter_music(samples); });
    timed(voice, [&] {
      for (std::size_t i = 0; i < samples.size(); i += 512) {
        auto v = (*vad)->classify(std::span(samples).subspan(i, std::min<std::size_t>(512, samples.size() - i)));
        ++frames;
        if (v && *v == audio::VadVerdict::kSpeech) ++speech_frames;
      }
    });
    timed(segmentation, [&] {
      auto iter = audio::segment_speech(samples, 16000, segmentation_model, embedder, registry);
      if (!iter) die(iter.error().message);
      for (;;) {
        auto next = iter->next();
        if (!next) die(next.error().message);
        if (!*next) break;
        ++segments;
        speakers.insert((*next)->speaker);
      }
    });
  }

  const double audio_seconds = static_cast<double>(inputs * kInputSeconds);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("audio: %.0f s in %zu inputs of %zu s at %u Hz, two voices\n", audio_seconds, inputs, kInputSeconds,
              kCaptureRate);
  double total = 0;
  for (const Stage* s : {&resample, &music, &voice, &segmentation}) {
    std::printf("%s_rtf: %.5f (%.2f s)\n", s->name, s->seconds / audio_seconds, s->seconds);
    total += s->seconds;
  }
  std::printf("pipeline_stages_rtf: %.5f (%.2f s)\n", total / audio_seconds, total);
  std::printf("speech_frames: %zu of %zu (%.1f %%)\n", speech_frames, frames,
              100.0 * static_cast<double>(speech_frames) / static_cast<double>(frames));
  std::printf("segments: %zu, speakers (stand-in embedding model): %zu\n", segments, speakers.size());

  // ---- The whole pipeline, input to row.
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  auto db = runtime.block_on(db::DatabaseManager::create((dir.path() / "db.sqlite").string()));
  if (!db) die(db.error().message);
  fs::create_directories(dir.path() / "cache" / "models");
  for (const char* name : {"segmentation-3.0.onnx", "wespeaker_en_voxceleb_CAM++.onnx"}) {
    fs::copy_file(dir.path() / name, dir.path() / "cache" / "models" / name);
  }
  settings->root = dir.path() / "cache";
  auto voice_models = std::make_shared<audio::VoiceModels>(
      std::make_shared<audio::ModelCache>(*settings, std::make_shared<base::HttpClient>()), audio::VoiceModels::Options{});
  voice_models->start(runtime);
  for (int i = 0; i < 600 && !voice_models->status().ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!voice_models->status().ready) die("voice models did not load: " + voice_models->status().last_error);

  std::mutex mutex;
  std::map<std::string, Clock::time_point> stored_at;  // chunk path -> first row stored
  audio::SpeechPipelineOptions options;
  options.db = *db;
  options.voice_models = voice_models;
  options.data_dir = dir.path();
  options.output_dir = dir.path();
  options.callback = std::make_shared<const audio::TranscriptionCallback>([&](const audio::TranscriptionEvent& e) {
    std::lock_guard lock(mutex);
    stored_at.emplace(e.audio_file_path, Clock::now());
  });
  std::atomic<std::uint64_t> said{0};
  options.engine_loader = [&](audio::TranscriptionEngineKind) -> base::Task<base::Result<audio::TranscribeSamples>> {
    co_return audio::TranscribeSamples(
        [&](std::vector<float>, std::uint32_t, std::string) -> base::Task<base::Result<std::string>> {
          // Distinct words each time, so no result is taken for a repeat of the one before.
          const auto n = ++said;
          co_return "segment number " + std::to_string(n) + " of word" + std::to_string(n * 7919);
        });
  };
  audio::SpeechPipelineLoader loader(options);
  auto engine = runtime.block_on(loader.load(audio::TranscriptionEngineKind::kWhisperLargeV3Turbo));
  if (!engine) die(engine.error().message);
  // The new-transcript handler stores what the session sends and tells the callback.
  auto [results, results_end] = base::make_channel<audio::TranscriptionResult>(1000);
  audio::TranscriptHandlerContext handler;
  handler.callback = options.callback;
  handler.db = options.db;
  handler.engine_name = loader.display_name(audio::TranscriptionEngineKind::kWhisperLargeV3Turbo);
  handler.metrics = std::make_shared<audio::AudioMetrics>();
  auto handling = runtime.spawn(
      audio::handle_new_transcript(std::make_shared<audio::TranscriptionReceiver>(std::move(results_end)), handler),
      "new-transcript handler");
  auto session = (*engine)->create_session(std::move(results));
  if (!session) die(session.error().message);
  std::vector<double> latencies;
  for (std::size_t i = 0; i < inputs; ++i) {
    const auto path = (dir.path() / ("chunk" + std::to_string(i) + ".mp4")).string();
    audio::AudioInput input{std::make_shared<const std::vector<float>>(audio.begin() + static_cast<std::ptrdiff_t>(i * input_samples),
                                                                       audio.begin() + static_cast<std::ptrdiff_t>((i + 1) * input_samples)),
                            kCaptureRate, 1, audio::AudioDevice{"Bench Mic", audio::DeviceType::kInput},
                            static_cast<std::uint64_t>(base::to_unix_seconds(base::now_utc())) + i * kInputSeconds, {}};
    const auto start = Clock::now();
    auto done = runtime.block_on((*session)->transcribe(input, fs::path(path)));
    if (!done) die(done.error().message);
    for (int wait = 0; wait < 1000; ++wait) {
      {
        std::lock_guard lock(mutex);
        if (auto it = stored_at.find(path); it != stored_at.end()) {
          latencies.push_back(std::chrono::duration<double, std::milli>(it->second - start).count());
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
  };
  std::printf("input_to_row (engine answering at once): p50 %.0f ms, p95 %.0f ms over %zu inputs with speech\n",
              pct(0.5), pct(0.95), latencies.size());
  session->reset();  // the last sender: the handler ends
  engine->reset();
  handling.join_blocking();
  voice_models->stop();
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak_rss: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  runtime.shutdown();
  return 0;
}
