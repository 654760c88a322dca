// Recorded speech through the running engine: the engine harness (screen capture off) records
// the two devices of a private pulseaudio daemon, a microphone and the speakers' monitor, into
// which espeak-ng utterances of two voices are played in real time at scheduled moments, with
// silences between them and a last third of the run silent on both; speech-to-text goes to a
// loopback OpenAI-compatible server whose every answer carries a mark of its own, and the
// speaker-model addresses do not answer (a new user's machine without their network).
//
// Figures: uploads of silence (answers stored for a segment in which nothing was played) per
// hour of silence, goal 0; the engine's CPU (with the ffmpeg children it ran) per audio minute
// (one minute of one device) and as a share of one core, in the speech part and the silent
// third; from the end of each utterance to the first row holding it that /search finds
// (p50/p95; goal p95 under the segment length, 30 s, plus 10 s); peak RSS.
// Baseline in the same run: the bare pipeline, one loop of our own over the same audio cut as
// the engine cuts it (30-s segments with 2 s before them): resampling to 16 kHz and Silero
// voice activity on every segment, an AAC encode of every segment (a record keeps all audio)
// and an upload of those with speech to the same server; its CPU per audio minute.
//
//   bench_speech_road_bench [--secs N] [--harness PATH]
//
// --secs is the engine's recording time (600, ten minutes, by default; 3600 gives an hour);
// figures per hour are scaled from it and say so. Pin it: taskset -c 0,1.
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/resample.h"
#include "glimmerbox/audio/speaker/model_cache.h"
#include "glimmerbox/audio/speaker/speech_pass.h"
#include "glimmerbox/audio/vad/voice_detector.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/pulse_daemon.h"
#include "glimmerbox/test/temp_dir.h"

namespace {

using namespace glimmerbox;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr double kSegmentSecs = 30;
constexpr double kOverlapSecs = 2;
constexpr std::uint32_t kBareRate = 48000;

double unix_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

std::string run_or_die(const std::string& program, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  base::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env_changes = std::move(env);
  auto out = base::run_process(o, 120s);
  if (!out || !out->status.success()) die(program + " failed: " + (out ? out->err : out.error().message));
  return out->out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// CPU seconds of a process and its reaped children, from /proc.
double process_cpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  if (f.size() < 15) return 0;
  // Fields 14 to 17 of stat (utime, stime, cutime, cstime) are 11 to 14 after the name.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / ticks;
}

long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double self_cpu() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto secs = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return secs(self) + secs(children);
}

struct Utterance {
  int device = 0;  // 0: microphone, 1: speakers
  std::size_t clip = 0;
  double offset = 0;  // seconds after the run's start, as scheduled
  double start = 0, end = 0;  // unix seconds, as played
};

struct Clip {
  fs::path wav;
  std::vector<float> samples;  // at kBareRate
};

// The utterances of both devices over the first two thirds of the run, 10 to 50 s apart on each.
std::vector<Utterance> schedule(double secs, std::size_t clips, const std::vector<double>& lengths) {
  std::mt19937 random(38);
  std::vector<Utterance> out;
  for (int device = 0; device < 2; ++device) {
    double t = 12 + 9 * device;
    for (std::size_t k = device; t < secs * 2 / 3; ++k) {
      const std::size_t clip = (k * 3 + device) % clips;
      out.push_back(Utterance{device, clip, t});
      t += lengths[clip] + std::uniform_real_distribution<double>(10, 50)(random);
    }
  }
  return out;
}

// The answer's mark: "roadmark" and a word of letters that numbers the upload.
std::string mark_of(int n) {
  std::string word = "q";
  do {
    word += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return word;
}

std::string answer_text(int n) {
  static const char* kWords[] = {"harbour", "lantern", "budget", "window", "meadow", "copper", "violet", "engine",
                                 "river", "pencil", "garden", "silver", "planet", "orange", "castle", "winter"};
  std::string text = "roadmark " + mark_of(n);
  for (int i = 0; i < 6; ++i) text += std::string(" ") + kWords[(n * 7 + i * 5 + i * i) % 16];
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = 600;
  fs::path harness = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "glimmerbox-engine" /
                     "glimmerbox-engine-harness";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--secs") == 0) secs = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--harness") == 0) harness = argv[i + 1];
  }
  if (!fs::exists(harness)) die("missing " + harness.string() + " (build it first, or give --harness)");
  test::TempDir dir("gb-speech-road");
  test::PulseDaemon daemon;
  if (!daemon.ready()) return 1;

  // ---- utterances: eight sentences in two voices, at the bare pipeline's rate too
  const char* kSentences[] = {
      "The quarterly review starts with the numbers from the northern warehouse.",
      "Please send the report before the meeting on Friday afternoon.",
      "We will talk about the hiring plan and the new office lease.",
      "The weather today is sunny with a light breeze from the west.",
      "Deliveries rose by twelve percent after the new schedule started.",
      "Keep your questions until the end of each section, thank you.",
      "The launch moves to the spring, so the budget changes as well.",
      "Can everyone hear me, or should I move closer to the microphone?"};
  std::vector<Clip> clips;
  std::vector<double> lengths;
  for (std::size_t i = 0; i < std::size(kSentences); ++i) {
    Clip clip;
    clip.wav = dir.path() / ("clip" + std::to_string(i) + ".wav");
    run_or_die("espeak-ng", {"-v", i % 2 ? "en+f3" : "en", "-w", clip.wav.string(), kSentences[i]});
    const std::string raw = run_or_die("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                  clip.wav.string(), "-f", "f32le", "-ac", "1", "-ar",
                                                  std::to_string(kBareRate), "pipe:1"});
    clip.samples.resize(raw.size() / sizeof(float));
    std::memcpy(clip.samples.data(), raw.data(), clip.samples.size() * sizeof(float));
    lengths.push_back(static_cast<double>(clip.samples.size()) / kBareRate);
    clips.push_back(std::move(clip));
  }
  auto utterances = schedule(secs, clips.size(), lengths);

  // ---- the OpenAI-compatible server: every answer numbered, its arrival time kept
  std::mutex mutex;
  std::vector<double> engine_uploads, bare_uploads;  // unix seconds of arrival
  std::atomic<bool> bare_phase{false};
  std::atomic<int> refused{0};
  test::LoopbackHttpServer server([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.target != "/v1/audio/transcriptions" || request.body.find("name=\"file\"") == std::string::npos) {
      ++refused;
      return c.respond(400, "unexpected request");
    }
    int n = 0;
    {
      std::lock_guard lock(mutex);
      auto& uploads = bare_phase ? bare_uploads : engine_uploads;
      uploads.push_back(unix_now());
      n = static_cast<int>(engine_uploads.size() + bare_uploads.size());
    }
    c.respond(200, nlohmann::json{{"text", answer_text(n)}}.dump(), {{"Content-Type", "application/json"}});
  });

  // ---- the engine, as the harness runs it
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const std::string nowhere = "http://127.0.0.1:9";
  base::ProcessOptions engine_options;
  engine_options.program = harness.string();
  engine_options.args = {"--data-dir", data.string(), "--port", "0", "--disable-vision", "--no-agent-install",
                         "--audio-engine", "openai-compatible", "--openai-compatible-endpoint", server.url(""),
                         "--openai-compatible-model", "bench-asr", "--model-cache-dir", (dir.path() / "cache").string(),
                         "--segmentation-model-url", nowhere + "/seg.tar.bz2", "--embedding-model-url",
                         nowhere + "/emb.onnx", "--model-hub-endpoint", nowhere};
  engine_options.env_changes = daemon.env();
  engine_options.stderr_mode = base::OutputMode::kDiscard;
  auto engine = base::spawn_process(engine_options);
  if (!engine) die(engine.error().message);
  std::uint16_t port = 0;
  while (port == 0) {
    auto line = engine->read_line(base::ChildStream::kStdout, base::deadline_after(60s));
    if (!line || !*line) die("the harness did not start");
    if ((*line)->starts_with("listening on 127.0.0.1:")) port = static_cast<std::uint16_t>(std::stoi((*line)->substr(23)));
  }
  for (int i = 0;; ++i) {
    try {
      if (test::http_request(port, "GET", "/health").status == 200) break;
    } catch (const std::exception&) {
    }
    if (i > 600) die("the harness never became healthy");
    std::this_thread::sleep_for(100ms);
  }
  const int pid = engine->pid();
  // The recording starts a second after the engine; the schedule counts from here.
  std::this_thread::sleep_for(2s);
  const double t0 = unix_now();
  const double cpu0 = process_cpu(pid);
  cpu_set_t affinity;
  CPU_ZERO(&affinity);
  const int cores = sched_getaffinity(0, sizeof affinity, &affinity) == 0 ? CPU_COUNT(&affinity) : 0;
  std::printf("cores: %d (pin with taskset)\nrun_secs: %.0f\nsegment_secs: %.0f\nutterances: %zu\n",
              cores, secs, kSegmentSecs, utterances.size());

  // ---- players: one per device, each utterance a paplay at its moment, timed as played
  std::vector<std::thread> players;
  for (int device = 0; device < 2; ++device) {
    players.emplace_back([&, device] {
      for (auto& u : utterances) {
        if (u.device != device) continue;
        std::this_thread::sleep_until(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(t0 + u.offset))));
        u.start = unix_now();
        run_or_die("paplay", {"--device=" + std::string(device == 0 ? "micfeed" : "spk"), clips[u.clip].wav.string()},
                   daemon.env());
        u.end = unix_now();
      }
    });
  }

  // ---- the poller: when each answer first becomes searchable
  std::map<std::string, double> searchable;  // mark -> unix seconds
  long peak_rss = 0;
  double cpu_speech_end = 0;
  const double speech_end = t0 + secs * 2 / 3 + 45;
  bool speech_end_taken = false;
  while (unix_now() < t0 + secs) {
    peak_rss = std::max(peak_rss, rss_kb(pid));
    if (!speech_end_taken && unix_now() >= speech_end) {
      cpu_speech_end = process_cpu(pid);
      speech_end_taken = true;
    }
    // A start time that moves with every poll: an answer cached from the last poll is never reused.
    const base::Timestamp since = std::chrono::floor<std::chrono::seconds>(base::now_utc() - 300s);
    // The offset's "+" would read as a space in a query string.
    std::string start = base::format_rfc3339(since);
    if (const auto plus = start.rfind('+'); plus != std::string::npos) start.replace(plus, 1, "%2B");
    const std::string target = "/search?content_type=audio&q=roadmark&limit=100&start_time=" + start;
    try {
      const auto reply = test::http_request(port, "GET", target);
      if (reply.status != 200) std::fprintf(stderr, "search answered %u: %s\n", reply.status, reply.body.c_str());
      const auto found = nlohmann::json::parse(reply.body, nullptr, false);
      if (found.is_object() && found.contains("data")) {
        const double now = unix_now();
        for (const auto& item : found["data"]) {
          std::istringstream words(item["content"]["transcription"].get<std::string>());
          std::string first, mark;
          words >> first >> mark;
          searchable.emplace(mark, now);
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "search failed: %s\n", e.what());
    }
    std::this_thread::sleep_for(1s);
  }
  for (auto& p : players) p.join();
  const double t1 = unix_now();
  const double cpu1 = process_cpu(pid);
  (void)engine->kill(SIGINT);
  (void)engine->wait(base::deadline_after(60s));

  // ---- the rows: which segment each answer was stored for
  struct Row {
    std::string mark;
    int device;
    double timestamp;
  };
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data / "db.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("no database");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT transcription, device, CAST(strftime('%s', timestamp) AS INTEGER) FROM audio_transcriptions",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::istringstream words(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    std::string first, mark;
    words >> first >> mark;
    const std::string device = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    rows.push_back(Row{mark, device.find("Microphone") != std::string::npos ? 0 : 1,
                       static_cast<double>(sqlite3_column_int64(st, 2))});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);

  // A segment stamped `ts` holds [ts - 2, ts + 30]; a second of slack each side for the stamp's rounding.
  auto covers = [](double ts, double at) { return at >= ts - kOverlapSecs - 1.5 && at <= ts + kSegmentSecs + 1.5; };
  auto overlaps = [](double ts, const Utterance& u) {
    return u.end >= ts - kOverlapSecs - 1.5 && u.start <= ts + kSegmentSecs + 1.5;
  };
  int silent_uploads = 0;
  for (const auto& row : rows) {
    const bool speech = std::any_of(utterances.begin(), utterances.end(),
                                    [&](const Utterance& u) { return u.device == row.device && overlaps(row.timestamp, u); });
    if (!speech) ++silent_uploads;
  }
  std::vector<double> latencies;
  int missing = 0;
  for (const auto& u : utterances) {
    std::optional<double> first;
    for (const auto& row : rows) {
      if (row.device != u.device || !covers(row.timestamp, u.end)) continue;
      if (auto it = searchable.find(row.mark); it != searchable.end() && (!first || it->second < *first)) first = it->second;
    }
    if (first) latencies.push_back(*first - u.end);
    else ++missing;
  }
  double spoken = 0;
  for (const auto& u : utterances) spoken += u.end - u.start;
  const double wall = t1 - t0;
  const double silence_hours = (2 * wall - spoken) / 3600;
  const double audio_minutes = 2 * wall / 60;
  int late_uploads = 0;
  for (double at : engine_uploads) late_uploads += at > speech_end ? 1 : 0;
  const double speech_wall = speech_end - t0, rest_wall = t1 - speech_end;

  std::printf("figures_scaled_to_an_hour_from: %.0f s of recording\n", wall);
  std::printf("engine_uploads: %zu (rows %zu, refused requests %d)\n", engine_uploads.size(), rows.size(), refused.load());
  std::printf("uploads_of_silence: %d over %.2f device-hours of silence\n", silent_uploads, silence_hours);
  std::printf("uploads_of_silence_per_hour: %.2f (goal 0)\n", silence_hours > 0 ? silent_uploads / silence_hours : 0.0);
  std::printf("uploads_in_the_silent_third: %d (%.0f s, both devices silent)\n", late_uploads, rest_wall);
  std::printf("speech_to_searchable_p50: %.1f s\nspeech_to_searchable_p95: %.1f s (goal under %.0f s)\n",
              percentile(latencies, 0.5), percentile(latencies, 0.95), kSegmentSecs + 10);
  std::printf("utterances_never_searchable: %d of %zu\n", missing, utterances.size());
  std::printf("engine_cpu_per_audio_minute: %.3f s (%.2f %% of one core over the run)\n",
              (cpu1 - cpu0) / audio_minutes, 100 * (cpu1 - cpu0) / wall);
  std::printf("engine_cpu_speech_part: %.2f %% of one core\nengine_cpu_silent_third: %.2f %% of one core\n",
              100 * (cpu_speech_end - cpu0) / speech_wall, 100 * (cpu1 - cpu_speech_end) / rest_wall);
  std::printf("engine_peak_rss: %.1f MB\n", peak_rss / 1024.0);

  // ---- baseline: the bare pipeline over the same audio, as fast as it goes
  bare_phase = true;
  auto settings = audio::default_model_cache_settings();
  if (!settings) die(settings.error().message);
  auto detector = audio::make_voice_detector(audio::VadEngine::kSilero, settings->bundled_silero);
  if (!detector) die(detector.error().message);
  base::HttpClient http;
  const fs::path bare_dir = dir.path() / "bare";
  fs::create_directories(bare_dir);
  const std::size_t segment = static_cast<std::size_t>((kSegmentSecs + kOverlapSecs) * kBareRate);
  const std::size_t step = static_cast<std::size_t>(kSegmentSecs * kBareRate);
  const std::size_t total = static_cast<std::size_t>(wall * kBareRate);
  const double bare_cpu0 = self_cpu();
  std::size_t segments = 0, uploaded = 0;
  for (int device = 0; device < 2; ++device) {
    std::vector<float> track(total + segment, 0.0f);
    for (const auto& u : utterances) {
      if (u.device != device) continue;
      const auto at = static_cast<std::size_t>((u.start - t0) * kBareRate);
      const auto& s = clips[u.clip].samples;
      for (std::size_t i = 0; i < s.size() && at + i < track.size(); ++i) track[at + i] = s[i];
    }
    if (device == 1) (*detector)->set_threshold(audio::kOutputDeviceThreshold);
    for (std::size_t from = 0; from + step <= total; from += step, ++segments) {
      const std::span<const float> piece(track.data() + from, segment);
      auto at_16k = audio::resample(piece, kBareRate);
      if (!at_16k) die(at_16k.error().message);
      std::size_t frames = 0, speech = 0;
      for (std::size_t i = 0; i < at_16k->size(); i += 512, ++frames) {
        auto v = (*detector)->classify(std::span<const float>(*at_16k).subspan(i, std::min<std::size_t>(512, at_16k->size() - i)));
        if (v && *v == audio::VadVerdict::kSpeech) ++speech;
      }
      const fs::path file = bare_dir / ("segment" + std::to_string(segments) + ".mp4");
      if (auto encoded = audio::encode_audio_chunk(*at_16k, audio::kTargetSampleRate, file); !encoded) {
        die(encoded.error().message);
      }
      if (static_cast<double>(speech) / static_cast<double>(frames) <= 0.02) continue;
      std::ifstream in(file, std::ios::binary);
      base::HttpRequest request;
      request.method = "POST";
      request.url = server.url("/v1/audio/transcriptions");
      request.body = base::MultipartBody{{{"file", std::string(std::istreambuf_iterator<char>(in), {}), "audio.mp4",
                                           "audio/mp4"},
                                          {"model", "bench-asr", std::nullopt, std::nullopt}}};
      auto answer = http.send(request);
      if (!answer || answer->status != 200) die("bare upload failed");
      ++uploaded;
    }
    (*detector)->set_threshold(std::nullopt);
  }
  const double bare_cpu = self_cpu() - bare_cpu0;
  const double bare_minutes = static_cast<double>(segments) * kSegmentSecs / 60;
  std::printf("bare_segments: %zu (uploaded %zu)\n", segments, uploaded);
  std::printf("bare_cpu_per_audio_minute: %.3f s\n", bare_cpu / bare_minutes);
  std::printf("engine_to_bare_cpu_ratio: %.2f\n", ((cpu1 - cpu0) / audio_minutes) / (bare_cpu / bare_minutes));
  return 0;
}
