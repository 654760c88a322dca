// The local Whisper engine on espeak-ng speech from two voices, cut into 30-s inputs at
// 48 kHz (--minutes of audio, default 10), with random weights at whisper-tiny dimensions that
// the benchmark writes with tests' model generator (kept in --dir for later runs), 2 threads:
//   real-time factor (stage time / audio time) of resampling to 16 kHz and of the engine's
//   decode, the model load time, peak resident memory;
//   baseline in the same run: whisper.cpp's own whisper-cli (built by the install script from
//   the same tree) on the same 16 kHz audio and model with the same decoding settings, all
//   inputs in one run so it loads the model once; the engine / whisper-cli time ratio.
// The weights are random, so the words are noise and the decoder often runs to its token cap
// with temperature fallbacks: the figures are upper bounds of the decode cost per input.
//
// Usage: bench_whisper_engine_bench [--dir PATH] [--minutes N]. --benchmark_* arguments are
// ignored.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/audio/resample.h"
#include "glimmerbox/audio/stt/engine.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace glimmerbox;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit,
         std::string* out = nullptr) {
  base::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  auto result = base::run_process(options, limit);
  if (!result || !result->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(),
                 result ? result->err.substr(0, 2000).c_str() : result.error().message.c_str());
    return false;
  }
  if (out != nullptr) *out = result->out;
  return true;
}

// `seconds` of one voice's speech at 48 kHz, as float samples.
std::vector<float> speech(const fs::path& dir, const std::string& voice, double seconds) {
  const auto wav = dir / (voice + ".wav");
  const auto raw = dir / (voice + ".f32");
  std::string text;
  const char* sentences[] = {
      "The quarterly report shows that revenue grew in every region except the north.",
      "Please remember to send the meeting notes to the whole team before Friday.",
      "We moved the database to faster disks and the search results now come back at once.",
      "Tomorrow morning the train to the coast leaves at seven fifteen from platform four.",
  };
  for (int i = 0; i < 400; ++i) text += std::string(sentences[i % 4]) + " ";
  if (!run("espeak-ng", {"-v", voice, "-w", wav.string(), text}, std::chrono::seconds(600))) std::exit(1);
  if (!run("sox", {wav.string(), "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                   raw.string()},
           std::chrono::seconds(600))) {
    std::exit(1);
  }
  std::vector<float> samples(fs::file_size(raw) / sizeof(float));
  std::ifstream(raw, std::ios::binary).read(reinterpret_cast<char*>(samples.data()),
                                            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  const auto wanted = static_cast<std::size_t>(seconds * 48000);
  std::vector<float> out;
  while (out.size() < wanted) out.insert(out.end(), samples.begin(), samples.end());
  out.resize(wanted);
  return out;
}

void write_wav16k(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(36 + bytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  out.write("data", 4);
  put32(bytes);
  for (float s : samples) {
    const float clamped = std::max(-1.0f, std::min(1.0f, s));
    put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(clamped * 32767.0f)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  double minutes = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--minutes" && i + 1 < argc) minutes = std::atof(argv[++i]);
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "whisper-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  fs::create_directories(dir);
  const fs::path model = dir / "ggml-tiny-random.bin";
  if (!fs::exists(model) &&
      !run("/usr/bin/python3", {GLIMMERBOX_MAKE_WHISPER_MODEL, model.string()}, std::chrono::seconds(600))) {
    return 1;
  }

  // Two voices, alternating per 30-s input.
  const double total = minutes * 60;
  const std::size_t inputs = static_cast<std::size_t>(total / 30);
  const auto voice_a = speech(dir, "en-us", total / 2 + 30);
  const auto voice_b = speech(dir, "en-gb+f3", total / 2 + 30);

  // Stage 1: resampling 48 kHz -> 16 kHz.
  std::vector<std::vector<float>> inputs16;
  double resample_s = 0;
  for (std::size_t i = 0; i < inputs; ++i) {
    const auto& source = i % 2 == 0 ? voice_a : voice_b;
    const std::size_t offset = (i / 2) * 30 * 48000;
    std::span<const float> input(source.data() + offset, 30 * 48000);
    const auto start = Clock::now();
    auto resampled = audio::resample(input, 48000);
    resample_s += seconds_since(start);
    if (!resampled) return std::fprintf(stderr, "resample: %s\n", resampled.error().message.c_str()), 1;
    inputs16.push_back(std::move(*resampled));
  }

  // Stage 2: the engine (model load once, one session, one decode per input).
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  const fs::path hub = dir / "hub";
  const fs::path snapshot = hub / "models--ggerganov--whisper.cpp" / "snapshots" / std::string(40, '0');
  fs::create_directories(snapshot);
  fs::create_directories(hub / "models--ggerganov--whisper.cpp" / "refs");
  std::ofstream(hub / "models--ggerganov--whisper.cpp" / "refs" / "main") << std::string(40, '0');
  fs::remove(snapshot / "ggml-tiny.bin");
  fs::create_symlink(model, snapshot / "ggml-tiny.bin");
  audio::stt::EngineSettings settings;
  settings.choice = audio::stt::EngineChoice::kWhisperTiny;
  settings.hub.cache_dir = hub;
  settings.hub.endpoint = "http://127.0.0.1:1";  // never asked: the model is cached
  auto load_start = Clock::now();
  auto engine = runtime.block_on(audio::stt::TranscriptionEngine::create(settings, nullptr));
  const double load_s = seconds_since(load_start);
  if (!engine) return std::fprintf(stderr, "engine: %s\n", engine.error().message.c_str()), 1;
  auto session = (*engine)->create_session();
  if (!session) return std::fprintf(stderr, "session: %s\n", session.error().message.c_str()), 1;
  double engine_s = 0;
  for (const auto& input : inputs16) {
    const auto start = Clock::now();
    auto text = runtime.block_on((*session)->transcribe(input, 16000, "bench (input)"));
    engine_s += seconds_since(start);
    if (!text) return std::fprintf(stderr, "transcribe: %s\n", text.error().message.c_str()), 1;
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);

  // Baseline: whisper-cli on the same inputs, one process.
  std::vector<std::string> cli_args{"-m", model.string(), "-t", "2", "-bs", "1", "-bo", "1", "-et", "2.4", "-lpt",
                                    "-2.0", "-nth", "0.6", "-sns", "-l", "auto", "-np", "-nfa"};
  for (std::size_t i = 0; i < inputs16.size(); ++i) {
    const auto wav = dir / fmt::format("input{:03}.wav", i);
    write_wav16k(wav, inputs16[i]);
    cli_args.push_back("-f");
    cli_args.push_back(wav.string());
  }
  const auto cli_start = Clock::now();
  if (!run(GLIMMERBOX_WHISPER_CLI, cli_args, std::chrono::seconds(7200))) return 1;
  const double cli_s = seconds_since(cli_start);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);

  std::printf("audio: %zu inputs of 30 s (%.0f s), 48 kHz, two voices; 2 decoding threads; %u cores\n", inputs,
              inputs * 30.0, std::thread::hardware_concurrency());
  std::printf("resample_rtf: %.5f (%.3f s)\n", resample_s / (inputs * 30.0), resample_s);
  std::printf("model_load: %.3f s\n", load_s);
  std::printf("engine_rtf: %.4f (%.2f s)\n", engine_s / (inputs * 30.0), engine_s);
  std::printf("whisper_cli_rtf: %.4f (%.2f s, model load included)\n", cli_s / (inputs * 30.0), cli_s);
  std::printf("engine_vs_whisper_cli: %.2fx\n", engine_s / cli_s);
  std::printf("resample_share_of_engine: %.2f %%\n", 100.0 * resample_s / engine_s);
  std::printf("peak_rss: %.1f MB (whisper-cli %.1f MB)\n", self.ru_maxrss / 1024.0, children.ru_maxrss / 1024.0);
  if (own_dir) fs::remove_all(dir);
  return 0;
}
