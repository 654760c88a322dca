// The cloud archive's pass over aged media, through the loopback stand-in for the sync service
// (started with --discard: it keeps no blob bytes and checks nothing, so it costs as little as
// it can):
//
//   archive   one archive cycle over --files files (32) of --file-mib MiB (32) of aged video
//             chunks: each read, sealed with the sync keys, registered, PUT, confirmed, its row
//             repointed and the file removed; MB/s of file bytes.
//   baseline  the same files read, sealed and PUT one after the other by a minimal loop (the
//             upload slots requested beforehand, untimed), in the same run, before the pass.
//   capture   "trigger to stored" of captured frames: a frame submitted to the write queue every
//             50 ms until stored, p50/p95 while the archive pass runs and, after it, for as long
//             while nothing runs.
//
// Printed: the MB/s of each, archive time / baseline time (goal: within 1.5), and the capture
// p95 with / without the pass (goal: within 1.2). Run it pinned, e.g.
// `taskset -c 4-7 build/bench/bench_cloud_archive_bench`; the stand-in runs under the same pinning.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/sync/sync_manager.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/write_queue.h"
#include "glimmerbox/engine/archive/cloud_archive.h"
#include "glimmerbox/test/temp_dir.h"
#include "support/latency.h"
#include "sync/fake_sync_service.h"

namespace {

using namespace glimmerbox;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int arg(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::stoi(argv[i + 1]);
  }
  return fallback;
}

// Frames submitted every 50 ms until `stop`; the milliseconds from submit to stored.
std::vector<double> capture_latencies(base::Runtime& runtime, db::DatabaseManager& db, const std::atomic<bool>& stop) {
  std::vector<double> ms;
  int n = 0;
  while (!stop.load()) {
    db::WriteOp::InsertSnapshotFrame frame;
    frame.timestamp = base::now_utc();
    frame.snapshot_path = "/data/latency/" + std::to_string(n++) + ".jpg";
    frame.device_name = "monitor_1";
    frame.app_name = "Editor";
    frame.full_text = "the quarterly plan and its budget, line " + std::to_string(n);
    frame.text_source = "ocr";
    frame.ocr_text = frame.full_text;
    const auto start = Clock::now();
    auto outcome = runtime.block_on(db.write_queue.submit(std::move(frame)));
    if (outcome) ms.push_back(seconds_since(start) * 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = arg(argc, argv, "--files", 32);
  const int file_mib = arg(argc, argv, "--file-mib", 32);
  const std::size_t file_bytes = static_cast<std::size_t>(file_mib) << 20;
  base::Runtime runtime;
  test::FakeSyncService fake(std::nullopt, {"--discard"});
  auto config = core::sync::SyncClientConfig::make("bench-token", "bench-machine", "host", "linux");
  config.api_base_url = fake.url();
  auto manager = core::sync::SyncManager::create(config);
  if (!manager || !runtime.block_on((*manager)->initialize("bench password"))) {
    std::fprintf(stderr, "could not unlock the stand-in's account\n");
    return 1;
  }

  test::TempDir dir("gb-archive-bench");
  fs::create_directories(dir.path() / "data");
  auto db = runtime.block_on(db::DatabaseManager::create((dir.path() / "db.sqlite").string()));
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message.c_str());
    return 1;
  }
  std::mt19937_64 random(42);
  std::vector<std::string> paths;
  const std::string aged = base::format_rfc3339(base::now_utc() - std::chrono::hours(24 * 10));
  for (int i = 0; i < files; ++i) {
    std::string bytes(file_bytes, '\0');
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t v = random();
      std::memcpy(bytes.data() + at, &v, 8);
    }
    paths.push_back((dir.path() / "data" / ("chunk" + std::to_string(i) + ".mp4")).string());
    std::ofstream(paths.back(), std::ios::binary) << bytes;
    auto written = runtime.block_on((*db)->read_pool->run([&](db::Connection& c) -> base::Result<void> {
      if (auto r = c.execute("INSERT INTO video_chunks (id, file_path, device_name) VALUES (" + std::to_string(i + 1) +
                             ", '" + paths.back() + "', 'monitor_1')");
          !r) {
        return r;
      }
      return c.execute("INSERT INTO frames (video_chunk_id, offset_index, timestamp, device_name, full_text) VALUES (" +
                       std::to_string(i + 1) + ", 0, '" + aged + "', 'monitor_1', 'aged frame')");
    }));
    if (!written) {
      std::fprintf(stderr, "seed: %s\n", written.error().message.c_str());
      return 1;
    }
  }
  const double total_mb = static_cast<double>(file_bytes) * files / 1e6;

  // Baseline: read, seal and PUT, one file after the other.
  std::vector<std::string> urls;
  for (int i = 0; i < files; ++i) {
    core::sync::UploadRequest request;
    request.blob_type = core::sync::BlobType::kFrames;
    request.time_start = request.time_end = aged;
    request.size_bytes = file_bytes + 16;
    request.checksum = std::string(64, '0');
    request.device_id = "bench-machine";
    request.key_version = 1;
    request.encryption_nonce = "AAAAAAAAAAAAAAAA";
    auto target = runtime.block_on((*manager)->client().request_upload(request));
    if (!target) {
      std::fprintf(stderr, "upload slot: %s\n", target.error().display().c_str());
      return 1;
    }
    urls.push_back(target->upload_url);
  }
  auto keys = runtime.block_on((*manager)->keys());
  base::HttpClient http;
  const auto baseline_start = Clock::now();
  for (int i = 0; i < files; ++i) {
    std::ifstream in(paths[i], std::ios::binary);
    std::string bytes(file_bytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(file_bytes));
    auto sealed = core::sync::encrypt_sync_blob(**keys, bytes, core::sync::BlobType::kFrames, std::nullopt);
    base::HttpRequest put;
    put.method = "PUT";
    put.url = urls[i];
    put.body = base::RawBody{std::move(sealed->ciphertext), "application/octet-stream"};
    put.timeout = std::chrono::seconds(120);
    auto answer = http.send(put);
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "baseline PUT failed\n");
      return 1;
    }
  }
  const double baseline_s = seconds_since(baseline_start);
  keys = std::unexpected(core::sync::SyncError{});  // lets the key slot go

  std::atomic<bool> stop{false};

  // The archive pass, with frames captured meanwhile.
  auto slot = std::make_shared<engine::archive::ArchiveSlot>();
  slot->state.emplace();
  slot->state->retention_days = 1;
  engine::archive::ArchiveWorkerParams params;
  params.db = *db;
  params.manager = *manager;
  params.machine_id = "bench-machine";
  params.slot = slot;
  params.trigger = std::make_shared<engine::archive::RunTrigger>();
  params.data_dir = dir.path();
  stop = false;
  std::vector<double> busy;
  std::thread capture([&] { busy = capture_latencies(runtime, **db, stop); });
  const auto archive_start = Clock::now();
  runtime.block_on(engine::archive::run_archive_cycle(params));
  const double archive_s = seconds_since(archive_start);
  stop = true;
  capture.join();
  // Capture latency with nothing else running, for as long as the pass ran (at least 5 s), so
  // both p95 figures rest on about as many frames.
  std::vector<double> idle;
  {
    stop = false;
    std::thread quiet_capture([&] { idle = capture_latencies(runtime, **db, stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(5.0, archive_s)));
    stop = true;
    quiet_capture.join();
  }
  std::size_t left = 0;
  for (const std::string& p : paths) left += fs::exists(p);
  if (left != 0 || slot->state->progress.media_files_uploaded != static_cast<std::uint64_t>(files)) {
    std::fprintf(stderr, "the pass archived %llu of %d files (%zu left on disk)\n",
                 static_cast<unsigned long long>(slot->state->progress.media_files_uploaded), files, left);
    return 1;
  }

  const bench::Figures quiet = bench::percentiles(idle);
  const bench::Figures loaded = bench::percentiles(busy);
  std::printf("media: %d files of %d MiB (%.0f MB)\n", files, file_mib, total_mb);
  std::printf("baseline (read, seal, PUT in a loop): %.2f s, %.1f MB/s\n", baseline_s, total_mb / baseline_s);
  std::printf("archive pass:                         %.2f s, %.1f MB/s\n", archive_s, total_mb / archive_s);
  std::printf("archive / baseline time: %.2fx (goal 1.5x)\n", archive_s / baseline_s);
  std::printf("capture trigger to stored, idle:    p50 %.2f ms, p95 %.2f ms (%zu frames)\n", quiet.p50, quiet.p95,
              idle.size());
  std::printf("capture trigger to stored, archive: p50 %.2f ms, p95 %.2f ms (%zu frames)\n", loaded.p50, loaded.p95,
              busy.size());
  std::printf("capture p95 with / without the pass: %.2fx (goal 1.2x)\n", quiet.p95 > 0 ? loaded.p95 / quiet.p95 : 0.0);
  return 0;
}
