// The speech pipeline's own stages on espeak-ng speech from two voices, cut into 30-s inputs at
// 48 kHz as capture hands them over: real-time factor (processing time / audio time, one
// thread) of resampling to 16 kHz, music detection, voice activity with the real Silero model
// (512-sample frames), and speaker segmentation with embeddings on the stand-in speaker models
// (the real models are fetched at run time and are not available here); peak RSS. The engine
// stage and its baseline belong to the transcription engines' benchmark.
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

#include "glimmerbox/audio/music_detection.h"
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
  std::printf("peak_rss: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
