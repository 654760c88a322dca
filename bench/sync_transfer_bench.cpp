// Cloud sync transfers through the loopback stand-in for the sync service (no checking of the
// blobs there, so that the service is as cheap as it can be):
//
//   upload   one upload cycle of the upload service: --chunks chunks (100) of --chunk-mib MiB
//            (1) of OCR text, each sealed, registered, PUT and confirmed; MB/s of plaintext and
//            the peak RSS it added. Baseline: the curl program PUTting the same sealed bytes to
//            the same storage, all in one curl process, in the same run.
//   unlock   a new account's unlock (one Argon2id and two /init calls) and an existing one's,
//            with the Argon2id share.
//   import   download and import of --chunks chunks of --rows transcription rows (100) into a
//            fresh database: rows/s. Baseline: the same rows inserted bare (one transaction per
//            chunk, prepared statements) into another fresh database.
//
// Run it pinned, e.g. `taskset -c 4,5 build/bench/bench_sync_transfer_bench`; the stand-in runs
// under the same pinning.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "sync/fake_sync_service.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/core/sync/sync_manager.h"
#include "glimmerbox/core/sync/sync_service.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/immediate_tx.h"
#include "glimmerbox/engine/sync/sync_chunk.h"
#include "glimmerbox/engine/sync/sync_provider.h"
#include "glimmerbox/test/temp_dir.h"

namespace {

using namespace glimmerbox;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resident peak of this process in KiB; `reset` starts a new peak from the current size.
long peak_rss_kib(bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Pending 1-MiB chunks of OCR text, handed out once.
class TextProvider final : public core::sync::SyncDataProvider {
 public:
  TextProvider(int chunks, std::size_t bytes, bool search_text) : search_text_(search_text) {
    const std::string words = "invoice quarterly review meeting notes draft budget schedule ";
    for (int i = 0; i < chunks; ++i) {
      std::string text;
      while (text.size() < bytes) text += words + std::to_string(i * 100000 + text.size()) + " ";
      text.resize(bytes);
      texts_.push_back(std::move(text));
    }
    // The list is made before the cycle (as the engine's provider reads it from the database),
    // so the cycle's peak counts what the upload itself holds.
    for (const std::string& text : texts_) {
      std::optional<std::string> search;
      if (search_text_) search = text;
      pending_.push_back({text, "2030-01-01T00:00:00+00:00", "2030-01-01T00:00:01+00:00", std::move(search), {1}});
    }
  }
  base::Task<core::sync::SyncResult<std::vector<core::sync::PendingBlob>>> get_pending_data(core::sync::BlobType type,
                                                                                            std::uint64_t) override {
    std::vector<core::sync::PendingBlob> out;
    if (type != core::sync::BlobType::kOcr || handed_) co_return out;
    handed_ = true;
    co_return std::move(pending_);
  }
  base::Task<core::sync::SyncResult<void>> mark_synced(core::sync::BlobType, const core::sync::PendingBlob&,
                                                       std::string) override {
    co_return core::sync::SyncResult<void>();
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::vector<core::sync::PendingBlob> pending_;
  bool search_text_ = false;
  bool handed_ = false;
};

core::sync::SyncClientConfig config_for(const test::FakeSyncService& fake, const std::string& device) {
  auto config = core::sync::SyncClientConfig::make("bench-token", device, "bench", "linux");
  config.api_base_url = fake.url();
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = 100;
  double chunk_mib = 1.0;
  int rows = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--chunks") chunks = std::stoi(argv[i + 1]);
    if (flag == "--chunk-mib") chunk_mib = std::stod(argv[i + 1]);
    if (flag == "--rows") rows = std::stoi(argv[i + 1]);
  }
  const auto chunk_bytes = static_cast<std::size_t>(chunk_mib * 1024 * 1024);
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  test::FakeSyncService fake;
  test::TempDir dir("gb-sync-bench");

  // ---- unlock
  const auto unlock_start = Clock::now();
  auto manager = *core::sync::SyncManager::create(config_for(fake, "device-a"));
  if (auto init = runtime.block_on(manager->initialize("bench password")); !init || !*init) {
    std::cerr << "unlock failed\n";
    return 1;
  }
  const double unlock_new = seconds_since(unlock_start);
  const auto existing_start = Clock::now();
  auto reader = *core::sync::SyncManager::create(config_for(fake, "device-b"));
  if (auto init = runtime.block_on(reader->initialize("bench password")); !init || *init) {
    std::cerr << "second unlock failed\n";
    return 1;
  }
  const double unlock_existing = seconds_since(existing_start);
  std::array<std::uint8_t, core::sync::kSyncSaltSize> salt{};
  const auto kdf_start = Clock::now();
  (void)core::sync::derive_password_key("bench password", salt);
  const double kdf = seconds_since(kdf_start);
  fmt::print("unlock_new_account: {:.3f} s (Argon2id {:.3f} s, {:.0f} %)\n", unlock_new, kdf, 100 * kdf / unlock_new);
  fmt::print("unlock_existing_account: {:.3f} s (Argon2id {:.0f} %)\n", unlock_existing, 100 * kdf / unlock_existing);

  // ---- upload cycle, without and with search tokens
  struct Cycle {
    double secs = 0;
    long rss_kib = 0;
  };
  std::shared_ptr<TextProvider> provider;
  const auto run_cycle = [&](bool search_text) -> std::optional<Cycle> {
    provider = std::make_shared<TextProvider>(chunks, chunk_bytes, search_text);
    core::sync::SyncServiceConfig service_config{{core::sync::BlobType::kOcr}, 3600, 10, false, false};
    auto parts = core::sync::SyncService::make(manager, provider, service_config);
    { auto unread = std::move(parts.events); }  // nobody reads them: they are dropped, not queued
    const long idle_kib = peak_rss_kib(true);
    const auto upload_start = Clock::now();
    auto cycle = runtime.block_on(parts.service->run_upload_cycle());
    if (!cycle) {
      std::cerr << "upload cycle failed: " << cycle.error().display() << "\n";
      return std::nullopt;
    }
    return Cycle{seconds_since(upload_start), peak_rss_kib() - idle_kib};
  };
  const auto plain_cycle = run_cycle(false);
  const auto token_cycle = run_cycle(true);
  if (!plain_cycle || !token_cycle) return 1;
  const double mb = static_cast<double>(chunks) * static_cast<double>(chunk_bytes) / 1e6;

  // Where a chunk's time goes on our side: sealing alone, and sealing with its search tokens.
  auto keys = runtime.block_on(manager->keys());
  {
    const auto seal_start = Clock::now();
    (void)core::sync::encrypt_sync_blob(**keys, provider->texts()[0], core::sync::BlobType::kOcr, std::nullopt);
    const double seal = seconds_since(seal_start);
    const auto token_start = Clock::now();
    auto tokens = core::sync::encrypt_sync_blob(**keys, provider->texts()[0], core::sync::BlobType::kOcr, provider->texts()[0]);
    fmt::print("per_chunk: sealing {:.1f} ms, sealing with {} search tokens {:.1f} ms\n", seal * 1000,
               tokens->search_tokens.size(), seconds_since(token_start) * 1000);
  }

  // Baseline: curl PUTs the same sealed bytes (one of them per chunk) in one process.
  std::string curl_config;
  for (int i = 0; i < chunks; ++i) {
    auto sealed = core::sync::encrypt_sync_blob(**keys, provider->texts()[i], core::sync::BlobType::kOcr, std::nullopt);
    const auto path = dir.path() / fmt::format("sealed-{}.bin", i);
    std::ofstream(path, std::ios::binary) << sealed->ciphertext;
    curl_config += fmt::format("upload-file = \"{}\"\nurl = \"{}/storage/none-{}\"\noutput = \"/dev/null\"\n", path.string(),
                               fake.url(), i);
  }
  std::ofstream(dir.path() / "curl.conf") << curl_config;
  base::ProcessOptions curl;
  curl.program = "curl";
  curl.args = {"-s", "-H", "Content-Type: application/octet-stream", "-H", "x-upsert: true", "-K",
               (dir.path() / "curl.conf").string()};
  const auto curl_start = Clock::now();
  auto curl_run = base::run_process(curl, std::chrono::minutes(10));
  const double curl_secs = seconds_since(curl_start);
  if (!curl_run || !curl_run->status.success()) {
    std::cerr << "curl baseline failed\n";
    return 1;
  }
  fmt::print("upload_baseline_curl_put: {} chunks of {:.1f} MiB in {:.2f} s, {:.1f} MB/s\n", chunks, chunk_mib, curl_secs,
             mb / curl_secs);
  for (const auto& [name, cycle] : {std::pair{"upload_cycle", *plain_cycle}, std::pair{"upload_cycle_with_search_tokens", *token_cycle}}) {
    fmt::print("{}: {:.2f} s, {:.1f} MB/s, {:.2f}x the baseline's time (goal within 1.5x); peak RSS +{:.1f} MB over idle "
               "(goal under 64)\n",
               name, cycle.secs, mb / cycle.secs, cycle.secs / curl_secs, static_cast<double>(cycle.rss_kib) / 1024.0);
  }

  // ---- download and import
  std::vector<engine::sync::SyncChunk> sent;
  for (int c = 0; c < chunks; ++c) {
    engine::sync::SyncChunk chunk;
    chunk.machine_id = "device-a";
    chunk.time_start = chunk.time_end = "2030-01-02T00:00:00+00:00";
    for (int r = 0; r < rows; ++r) {
      chunk.transcriptions.push_back({base::random_uuid_v4(), fmt::format("2030-01-02T00:{:02}:{:02}+00:00", c % 60, r % 60),
                                      fmt::format("spoken words of chunk {} row {} about the quarterly plan", c, r),
                                      "mic (input)", true, std::nullopt});
    }
    auto id = runtime.block_on(manager->upload_blob(chunk.to_json(), core::sync::BlobType::kTranscripts,
                                                    chunk.time_start, chunk.time_end, std::nullopt));
    if (!id) {
      std::cerr << "upload failed: " << id.error().display() << "\n";
      return 1;
    }
    sent.push_back(std::move(chunk));
  }
  auto target = *runtime.block_on(db::DatabaseManager::create((dir.path() / "import.sqlite").string()));
  engine::sync::EngineSyncProvider importer("device-b", target);
  const auto import_start = Clock::now();
  auto download = runtime.block_on(reader->download_blobs("2030-01-01T12:00:00+00:00", "2030-01-03T00:00:00+00:00",
                                                          std::vector<core::sync::BlobType>{core::sync::BlobType::kTranscripts},
                                                          static_cast<std::uint32_t>(chunks)));
  std::uint64_t imported = 0;
  for (const auto& blob : download->blobs) {
    auto chunk = engine::sync::SyncChunk::from_json(blob.plaintext);
    auto stats = runtime.block_on(importer.import_sync_chunk(*chunk));
    if (stats) imported += stats->imported();
  }
  const double import_secs = seconds_since(import_start);

  auto bare = *runtime.block_on(db::DatabaseManager::create((dir.path() / "bare.sqlite").string()));
  const auto bare_start = Clock::now();
  for (const auto& chunk : sent) {
    auto tx = runtime.block_on(db::begin_immediate_with_retry(bare->write_semaphore, bare->write_pool));
    auto done = runtime.block_on(tx->run([&chunk](db::Connection& c) -> base::Result<void> {
      for (const auto& r : chunk.transcriptions) {
        auto a = c.query("INSERT INTO audio_chunks (file_path) VALUES (?1) RETURNING id", "cloud://" + r.sync_id);
        auto id = a->fetch_one([](const db::Row& row) { return row.get<std::int64_t>(0); });
        auto t = c.query("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
                         "is_input_device, sync_id) VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6)",
                         *id, r.timestamp, r.transcription, r.device, r.is_input_device, r.sync_id);
        if (auto e = t->execute(); !e) return base::fail(e.error());
      }
      return {};
    }));
    (void)done;
    (void)runtime.block_on(tx->commit());
  }
  const double bare_secs = seconds_since(bare_start);
  const double total_rows = static_cast<double>(chunks) * rows;
  fmt::print("download_import: {} chunks, {} rows imported in {:.2f} s, {:.0f} rows/s\n", download->blobs.size(), imported,
             import_secs, static_cast<double>(imported) / import_secs);
  fmt::print("import_baseline_bare_inserts: {:.2f} s, {:.0f} rows/s; ratio {:.2f}x\n", bare_secs, total_rows / bare_secs,
             import_secs / bare_secs);
  return 0;
}
