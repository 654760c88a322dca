// Audio capture of two devices fed with espeak-ng speech on a private pulseaudio daemon, speech
// engine disabled: CPU of our capture (this process and the ffmpeg children it ran) as a share
// of one core, peak RSS, p50/p95 from a segment's hand-off to its `audio_chunks` row, and
// `chunks_channel_full`. Baseline in the same run, over the same time: per device `parec` into
// one ffmpeg that resamples to 16 kHz and writes 30-s AAC segments.
//
//   bench_audio_capture_bench [--secs N]   (default 600 per phase)
//
// The feeders (paplay loops) and the daemon are children we wait for only at the end, so
// their CPU is in neither figure; every ffmpeg we run is reaped at once and counted.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "glimmerbox/audio/audio_manager.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/test/pulse_daemon.h"
#include "glimmerbox/test/temp_dir.h"

namespace {

using namespace glimmerbox;
using namespace std::chrono_literals;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double cpu_now() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

std::string run_or_die(base::ProcessOptions options) {
  auto out = base::run_process(options, 120s);
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", options.program.c_str(), out ? out->err.c_str() : out.error().message.c_str());
    std::exit(1);
  }
  return out->out;
}

// A loop of paplay into `sink`, in its own process group, reaped only at the end.
base::Child feed(const test::PulseDaemon& daemon, const std::filesystem::path& wav, const std::string& sink) {
  base::ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "while :; do paplay --device=" + sink + " '" + wav.string() + "' || exit 1; done"};
  o.env_changes = daemon.env();
  o.new_process_group = true;
  o.stdout_mode = base::OutputMode::kDiscard;
  o.stderr_mode = base::OutputMode::kDiscard;
  auto child = base::spawn_process(o);
  if (!child) std::exit(1);
  return std::move(*child);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int secs = 600;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--secs") == 0) secs = std::atoi(argv[i + 1]);
  }
  test::TempDir dir("gb-audio-bench");
  test::PulseDaemon daemon;
  if (!daemon.ready()) return 1;

  // Ten minutes of speech would take long to synthesise; a minute played in a loop will do.
  std::ofstream(dir.path() / "speech.txt")
      << "The quarterly review starts with the numbers from the northern warehouse, where deliveries rose by "
         "twelve percent. After that we will talk about the hiring plan, the new office lease and the schedule "
         "for the product launch in the spring. Please keep your questions until the end of each section so "
         "that we stay within the hour. Thank you all for joining on such short notice.";
  base::ProcessOptions speak;
  speak.program = "espeak-ng";
  speak.args = {"-w", (dir.path() / "speech.wav").string(), "-f", (dir.path() / "speech.txt").string()};
  run_or_die(speak);
  base::ProcessOptions version;
  version.program = "ffmpeg";
  version.args = {"-hide_banner", "-version"};
  const std::string ffmpeg_version = run_or_die(version);
  std::printf("ffmpeg_version: %s\n", ffmpeg_version.substr(0, ffmpeg_version.find('\n')).c_str());
  std::printf("cores: %u\nphase_secs: %d\n", std::thread::hardware_concurrency(), secs);

  auto mic_feed = feed(daemon, dir.path() / "speech.wav", "micfeed");
  auto speaker_feed = feed(daemon, dir.path() / "speech.wav", "spk");
  std::this_thread::sleep_for(1s);

  double cpu_ours = 0;
  // ---- ours
  {
    base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
    auto database = runtime.block_on(db::DatabaseManager::create((dir.path() / "db.sqlite").string()));
    if (!database) return 1;
    audio::AudioManagerOptions options;
    options.output_path = dir.path() / "chunks";
    std::filesystem::create_directories(*options.output_path);
    options.enabled_devices = {"Microphone (input)", "Speakers (output)"};
    options.use_system_default_audio = false;
    auto manager = runtime.block_on(audio::AudioManager::build(options, *database, audio::make_pulse_backend(), runtime));
    if (!manager) return 1;
    std::mutex mutex;
    std::vector<double> latencies_ms;
    (*manager)->set_persist_observer([&](const audio::AudioInput& input, const std::optional<std::filesystem::path>& path) {
      if (!path) return;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - input.handed_off).count();
      std::lock_guard lock(mutex);
      latencies_ms.push_back(ms);
    });
    const double cpu_before = cpu_now();
    const auto started = std::chrono::steady_clock::now();
    if (!runtime.block_on((*manager)->start())) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    runtime.block_on((*manager)->stop());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = cpu_now() - cpu_before;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto snap = (*manager)->metrics()->snapshot();
    std::lock_guard lock(mutex);
    std::printf("ours_cpu_percent_of_one_core: %.3f %%\n", 100.0 * cpu / wall);
    std::printf("ours_peak_rss: %.1f MB\n", self.ru_maxrss / 1024.0);
    std::printf("ours_segments_stored: %zu\n", latencies_ms.size());
    std::printf("ours_handoff_to_row_p50: %.1f ms\nours_handoff_to_row_p95: %.1f ms\n", percentile(latencies_ms, 0.5),
                percentile(latencies_ms, 0.95));
    std::printf("ours_chunks_channel_full: %llu\n", static_cast<unsigned long long>(snap.chunks_channel_full));
    manager->reset();
    runtime.shutdown();
    cpu_ours = 100.0 * cpu / wall;
  }

  // ---- baseline: per device parec | ffmpeg for the same time, reaped (and so counted) at the end
  auto devices = audio::make_pulse_backend()->list_devices();
  if (!devices) return 1;
  const double cpu_before = cpu_now();
  const auto started = std::chrono::steady_clock::now();
  std::vector<base::Child> pipelines;
  int n = 0;
  for (const auto& d : *devices) {
    if (d.device.name != "Microphone" && d.device.name != "Speakers") continue;
    const std::string rate = std::to_string(d.sample_rate), channels = std::to_string(d.channels);
    base::ProcessOptions o;
    o.program = "sh";
    o.args = {"-c", "timeout " + std::to_string(secs) + " parec -d " + d.source +
                        " --format=float32le --rate=" + rate + " --channels=" + channels +
                        " --latency-msec=100 | ffmpeg -hide_banner -loglevel error -nostdin -f f32le -ar " + rate +
                        " -ac " + channels + " -i pipe:0 -ac 1 -ar 16000 -c:a aac -b:a 64k -f segment -segment_time 30 '" +
                        (dir.path() / ("baseline_" + std::to_string(n++) + "_%03d.m4a")).string() + "'"};
    o.env_changes = daemon.env();
    o.stdout_mode = base::OutputMode::kDiscard;
    auto child = base::spawn_process(o);
    if (!child) return 1;
    pipelines.push_back(std::move(*child));
  }
  for (auto& p : pipelines) (void)p.wait(base::deadline_after(std::chrono::seconds(secs + 60)));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu_baseline = 100.0 * (cpu_now() - cpu_before) / wall;
  std::printf("baseline_cpu_percent_of_one_core: %.3f %%\n", cpu_baseline);
  std::printf("cpu_ratio_ours_to_baseline: %.2f\n", cpu_baseline > 0 ? cpu_ours / cpu_baseline : 0.0);
  (void)mic_feed.terminate(2000ms);
  (void)speaker_feed.terminate(2000ms);
  return 0;
}
