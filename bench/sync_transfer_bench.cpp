// Cloud sync transfers through the loopback stand-in for the sync service (no checking of the
// blobs there, so that the service is as cheap as it can be):
//
//   seal     per chunk (median over the chunks): sealing (checksum and cipher) in MB/s against
//            the bare calls (OpenSSL's SHA-256, which the product uses, and libsodium's
//            ChaCha20-Poly1305) on the same bytes, and the chunk's search tokens alone in ms.
//   upload   upload cycles of the upload service: --chunks chunks (100) of --chunk-mib MiB
//            (1) of OCR text, each sealed, registered, PUT and confirmed; MB/s of plaintext and
//            the peak RSS it added. Baseline: the curl program PUTting the same sealed bytes to
//            the same storage, all in one curl process, in the same run. The figures are the
//            medians over --cycles rounds (7, never fewer) of a plain cycle, a cycle with search
//            tokens and curl's PUTs, the order rotating from round to round, each ratio taken
//            within its round; the ratios to curl's time are printed last, and the benchmark
//            exits 1 when a goal is missed. Both go to a stand-in
//            for the upload road inside this process (support/sync_upload_stand_in.h, a
//            thread a connection) that reads each body and answers at once, so that the ratio is our
//            client's: the tests' Python stand-in alone took 1.6x the PUTs' time, 5x with the
//            tokens' JSON. The floor of that stand-in (curl sending the cycle's API bodies too)
//            is printed beside them, and the client's floor: the largest of that one, the bare
//            sealing of the same chunks (and their search tokens, which the curl side does not
//            compute either) spread over the cores this process may use, and the CPU of both
//            together spread over those cores (curl, the stand-in and the sealing share them).
//            curl's own start (one request of nothing) is taken off each curl run, and its reading
//            of the files it sends (the cycle sends from memory) off its CPU. Beside them,
//            each step of a chunk's upload alone, one chunk at a time (sealing, search words,
//            their HMACs, the /upload JSON, the three requests, and what one whole upload_blob
//            adds between them): where the cycle's time goes.
//   unlock   a new account's unlock (one Argon2id and two /init calls) and an existing one's,
//            with the share of the Argon2id run inside that very unlock (timed where the sync
//            client calls the library, below).
//   import   download and import of --chunks chunks of --rows transcription rows (100) into a
//            fresh database: rows/s, once by the time window and once as the download loop's
//            later passes take them (every blob stored since the last pass: listed, fetched and
//            imported a hundred at a time). Baseline: the same rows inserted bare (one
//            transaction per chunk, prepared statements) into another fresh database.
//
// Run it pinned, e.g. `taskset -c 4,5 build/bench/bench_sync_transfer_bench`; the stand-in runs
// under the same pinning.

#include <sched.h>
#include <sys/resource.h>

#include <argon2.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/latency.h"
#include "support/sync_upload_stand_in.h"
#include "sync/fake_sync_service.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/core/sync/sync_manager.h"
#include "glimmerbox/core/sync/sync_service.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/immediate_tx.h"
#include "glimmerbox/engine/sync/sync_chunk.h"
#include "glimmerbox/engine/sync/sync_loops.h"
#include "glimmerbox/engine/sync/sync_provider.h"
#include "glimmerbox/test/temp_dir.h"

namespace {
// Nanoseconds spent in Argon2id since the start, by every caller.
std::atomic<std::int64_t> g_argon2_ns{0};
}  // namespace

// The sync client's Argon2id call resolves to this definition in this executable (the
// executable's own symbol comes before the shared library's), so the unlock's share is the
// time of the derivation it really ran. It forwards to the library's general entry point,
// which is what the library's own argon2id_hash_raw does.
extern "C" int argon2id_hash_raw(const uint32_t t_cost, const uint32_t m_cost, const uint32_t parallelism,
                                 const void* pwd, const size_t pwdlen, const void* salt, const size_t saltlen,
                                 void* hash, const size_t hashlen) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = argon2_hash(t_cost, m_cost, parallelism, pwd, pwdlen, salt, saltlen, hash, hashlen, nullptr, 0,
                             Argon2_id, ARGON2_VERSION_NUMBER);
  g_argon2_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return rc;
}

namespace {

using namespace glimmerbox;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of this process so far (user and system, every thread), or of its children
// waited for.
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// CPU seconds of the calling thread so far.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The CPU that reading `paths` whole takes (64 KiB at a time, as curl reads what it sends): the
// curl side sends from files and the cycle from memory, so this is taken off curl's CPU.
double reading_cpu_seconds(const std::vector<std::filesystem::path>& paths) {
  std::vector<char> buffer(64 * 1024);
  const double start = thread_cpu_seconds();
  for (const auto& path : paths) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) continue;
    while (std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size()) {
    }
    std::fclose(file);
  }
  return thread_cpu_seconds() - start;
}

// Minor page faults of this process so far (every thread).
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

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
  int cycles = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // Fewer than seven cycles give no median that one slow cycle cannot move.
    if (flag == "--cycles") cycles = std::max(7, std::stoi(argv[i + 1]));
    if (flag == "--chunks") chunks = std::stoi(argv[i + 1]);
    if (flag == "--chunk-mib") chunk_mib = std::stod(argv[i + 1]);
    if (flag == "--rows") rows = std::stoi(argv[i + 1]);
  }
  // `--upload-only` (for a profiler): the unlock and `--cycles` rounds of the two upload cycles
  // (a plain one and one with search tokens), nothing else.
  const bool upload_only = std::find(argv + 1, argv + argc, std::string_view("--upload-only")) != argv + argc;
  const auto chunk_bytes = static_cast<std::size_t>(chunk_mib * 1024 * 1024);
  // The folder goes after the runtime has ended: the databases' connections close on its
  // blocking pool, and a close that comes after the folder's removal wrote the files anew.
  test::TempDir dir("gb-sync-bench");
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  test::FakeSyncService fake;

  // ---- unlock
  const auto unlock_start = Clock::now();
  const std::int64_t argon2_before = g_argon2_ns;
  auto manager = *core::sync::SyncManager::create(config_for(fake, "device-a"));
  if (auto init = runtime.block_on(manager->initialize("bench password")); !init || !*init) {
    std::cerr << "unlock failed\n";
    return 1;
  }
  const double unlock_new = seconds_since(unlock_start);
  const double kdf_new = static_cast<double>(g_argon2_ns - argon2_before) / 1e9;
  const auto existing_start = Clock::now();
  const std::int64_t argon2_between = g_argon2_ns;
  auto reader = *core::sync::SyncManager::create(config_for(fake, "device-b"));
  if (auto init = runtime.block_on(reader->initialize("bench password")); !init || *init) {
    std::cerr << "second unlock failed\n";
    return 1;
  }
  const double unlock_existing = seconds_since(existing_start);
  const double kdf_existing = static_cast<double>(g_argon2_ns - argon2_between) / 1e9;
  if (kdf_new <= 0 || kdf_existing <= 0) {
    std::cerr << "the unlock ran no Argon2id this benchmark could see\n";
    return 1;
  }
  fmt::print("unlock_new_account: {:.3f} s (Argon2id {:.3f} s, {:.0f} %)\n", unlock_new, kdf_new,
             100 * kdf_new / unlock_new);
  fmt::print("unlock_existing_account: {:.3f} s (Argon2id {:.3f} s, {:.0f} %)\n", unlock_existing, kdf_existing,
             100 * kdf_existing / unlock_existing);

  // ---- upload cycle, without and with search tokens, to the in-process stand-in (its own
  // account: the unlock above is the tests' stand-in's)
  bench::SyncUploadStandIn stand_in;
  const auto uploader_config = [&] {
    auto config = core::sync::SyncClientConfig::make("bench-token", "device-u", "bench", "linux");
    config.api_base_url = stand_in.url();
    return config;
  }();
  auto uploader = *core::sync::SyncManager::create(uploader_config);
  if (auto init = runtime.block_on(uploader->initialize("bench password")); !init || !*init) {
    std::cerr << "unlock at the upload stand-in failed\n";
    return 1;
  }
  struct Cycle {
    double secs = 0;
    long rss_kib = 0;
    double cpu_secs = 0;  // of the whole process: the client and the stand-in's threads
    long page_faults = 0;  // minor ones, of the whole process: fresh memory touched
  };
  std::shared_ptr<TextProvider> provider;
  const auto uploader_keys = [&]() -> core::sync::SyncKeyBytes {
    auto held = runtime.block_on(uploader->keys());
    return (*held)->search_key;
  };
  const auto run_cycle = [&](bool search_text) -> std::optional<Cycle> {
    provider = std::make_shared<TextProvider>(chunks, chunk_bytes, search_text);
    core::sync::SyncServiceConfig service_config{{core::sync::BlobType::kOcr}, 3600, 10, false, false};
    auto parts = core::sync::SyncService::make(uploader, provider, service_config);
    { auto unread = std::move(parts.events); }  // nobody reads them: they are dropped, not queued
    const long idle_kib = peak_rss_kib(true);
    const auto upload_start = Clock::now();
    const double cpu_start = cpu_seconds();
    const long faults_start = minor_faults();
    auto cycle = runtime.block_on(parts.service->run_upload_cycle());
    if (!cycle) {
      std::cerr << "upload cycle failed: " << cycle.error().display() << "\n";
      return std::nullopt;
    }
    Cycle done{seconds_since(upload_start), peak_rss_kib() - idle_kib, cpu_seconds() - cpu_start,
               minor_faults() - faults_start};
    // The figure stands only if every chunk went the whole road, with its tokens.
    const auto seen = stand_in.counts();
    const auto n = static_cast<std::uint64_t>(chunks);
    if (seen.uploads != n || seen.puts != n || seen.completes != n || seen.refused != 0 ||
        seen.put_bytes != n * (chunk_bytes + crypto_aead_chacha20poly1305_ietf_ABYTES)) {
      std::cerr << "the stand-in saw " << seen.uploads << " uploads, " << seen.puts << " PUTs of " << seen.put_bytes
                << " bytes, " << seen.completes << " completions, " << seen.refused << " refused\n";
      return std::nullopt;
    }
    // The latest /upload the stand-in took is some chunk's (several are in flight): its checksum
    // names which.
    const auto last = nlohmann::json::parse(stand_in.last_upload_body(), nullptr, false);
    const auto chunk = std::find_if(provider->texts().begin(), provider->texts().end(), [&](const std::string& text) {
      return last.is_object() && last.value("checksum", "") == core::sync::sha256_hex(text);
    });
    if (chunk == provider->texts().end()) {
      std::cerr << "the latest /upload names no chunk of the cycle\n";
      return std::nullopt;
    }
    const std::size_t expected_tokens = search_text ? core::sync::search_tokens_of(uploader_keys(), *chunk).size() : 0;
    const std::size_t sent_tokens = last.contains("search_tokens") ? last["search_tokens"].size() : 0;
    if (sent_tokens != expected_tokens) {
      std::cerr << "a chunk went with " << sent_tokens << " search tokens, not " << expected_tokens << "\n";
      return std::nullopt;
    }
    stand_in.reset();
    return done;
  };
  const auto plain_cycle = run_cycle(false);
  const auto token_cycle = run_cycle(true);
  if (!plain_cycle || !token_cycle) return 1;
  if (upload_only) {
    fmt::print("upload_cycle: {:.3f} s; with search tokens {:.3f} s\n", plain_cycle->secs, token_cycle->secs);
    for (int r = 1; r < cycles; ++r) {
      const auto plain = run_cycle(false);
      const auto tokens = run_cycle(true);
      if (!plain || !tokens) return 1;
      fmt::print("upload_cycle: {:.3f} s; with search tokens {:.3f} s\n", plain->secs, tokens->secs);
    }
    return 0;
  }
  const double mb = static_cast<double>(chunks) * static_cast<double>(chunk_bytes) / 1e6;

  // Where a cycle's time goes: each step of a chunk's upload alone, one chunk at a time, through
  // the functions the cycle calls and to the same stand-in, and one whole upload_blob of the
  // chunk. What the whole takes beyond the sum of its steps is the hops between them (onto the
  // blocking pool and back) and the waits for a thread. Medians over the chunks in ms; the
  // requests' figures include the stand-in's side, the JSON's is the /upload body alone.
  struct StepTimes {
    std::vector<double> seal, words, macs, json, upload, put, complete, whole;
    double cpu_work_secs = 0;  // sealing, words, HMACs and JSON summed over the chunks
  };
  const auto measure_steps = [&](bool with_tokens) -> std::optional<StepTimes> {
    StepTimes steps;
    auto held = runtime.block_on(uploader->keys());
    if (!held) return std::nullopt;
    const core::sync::SyncKeys& keys = **held;
    core::sync::SyncClient& client = uploader->client();
    for (const std::string& text : provider->texts()) {
      auto start = Clock::now();
      auto sealed = core::sync::encrypt_sync_blob(keys, text, core::sync::BlobType::kOcr, std::nullopt);
      steps.seal.push_back(seconds_since(start) * 1000);
      if (!sealed) return std::nullopt;
      core::sync::UploadRequest request;
      request.blob_type = core::sync::BlobType::kOcr;
      request.time_start = "2030-01-01T00:00:00+00:00";
      request.time_end = "2030-01-01T00:00:01+00:00";
      request.size_bytes = sealed->ciphertext.size();
      request.checksum = sealed->checksum;
      request.device_id = uploader_config.device_id;
      request.key_version = keys.key_version;
      request.encryption_nonce = core::sync::base64_encode(
          std::string_view(reinterpret_cast<const char*>(sealed->nonce.data()), sealed->nonce.size()));
      if (with_tokens) {
        // The words as search_tokens_of finds them (its own, not timed here), then their HMACs
        // alone; the words' share is the whole minus the HMACs.
        std::vector<std::string> words = core::sync::tokenize_search_words(text);
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        const std::vector<std::string_view> views(words.begin(), words.end());
        start = Clock::now();
        request.search_tokens = core::sync::search_tokens_of(keys.search_key, text);
        const double all_ms = seconds_since(start) * 1000;
        start = Clock::now();
        const auto macs = core::sync::search_tokens_of_words(keys.search_key, views);
        const double macs_ms = seconds_since(start) * 1000;
        if (macs != request.search_tokens) {
          std::cerr << "the words' HMACs differ from the chunk's search tokens\n";
          return std::nullopt;
        }
        steps.words.push_back(std::max(0.0, all_ms - macs_ms));
        steps.macs.push_back(macs_ms);
      }
      start = Clock::now();
      const std::string body = core::sync::upload_request_body(request);
      const double json_ms = seconds_since(start) * 1000;
      steps.json.push_back(json_ms);
      start = Clock::now();
      auto target = runtime.block_on(client.request_upload(std::move(request)));
      steps.upload.push_back(std::max(0.0, seconds_since(start) * 1000 - json_ms));
      if (!target) return std::nullopt;
      start = Clock::now();
      auto put = runtime.block_on(client.upload_to_presigned_url(target->upload_url, std::move(sealed->ciphertext)));
      steps.put.push_back(seconds_since(start) * 1000);
      if (!put) return std::nullopt;
      start = Clock::now();
      auto completed = runtime.block_on(client.complete_upload(target->blob_id));
      steps.complete.push_back(seconds_since(start) * 1000);
      if (!completed) return std::nullopt;
      std::string plaintext = text;
      std::optional<std::string> search;
      if (with_tokens) search = text;
      start = Clock::now();
      auto whole = runtime.block_on(uploader->upload_blob(std::move(plaintext), core::sync::BlobType::kOcr,
                                                          "2030-01-01T00:00:00+00:00", "2030-01-01T00:00:01+00:00",
                                                          std::move(search)));
      steps.whole.push_back(seconds_since(start) * 1000);
      if (!whole) return std::nullopt;
    }
    for (const auto* part : {&steps.seal, &steps.words, &steps.macs, &steps.json}) {
      for (const double ms : *part) steps.cpu_work_secs += ms / 1000;
    }
    stand_in.reset();
    return steps;
  };
  const auto print_steps = [&](std::string_view name, const StepTimes& steps, const Cycle& cycle) {
    const auto median = [](const std::vector<double>& ms) { return ms.empty() ? 0.0 : bench::percentiles(ms).p50; };
    const double parts = median(steps.seal) + median(steps.words) + median(steps.macs) + median(steps.json) +
                         median(steps.upload) + median(steps.put) + median(steps.complete);
    fmt::print("{}_steps: one chunk at a time, median ms: sealing {:.2f}, search words {:.2f}, their HMACs {:.2f}, "
               "/upload JSON {:.2f}, /upload request {:.2f}, PUT {:.2f}, /upload/complete {:.2f}; their sum {:.2f}, "
               "one whole upload_blob {:.2f} (hops and waits between the steps {:.2f}); the cycle {:.2f} a chunk; CPU of sealing, words, HMACs and JSON over the chunks {:.2f} s, the cycle's CPU "
               "{:.2f} s with the stand-in's\n",
               name, median(steps.seal), median(steps.words), median(steps.macs), median(steps.json), median(steps.upload),
               median(steps.put), median(steps.complete), parts, median(steps.whole), median(steps.whole) - parts,
               cycle.secs * 1000 / chunks, steps.cpu_work_secs, cycle.cpu_secs);
  };
  const auto plain_steps = measure_steps(false);
  const auto token_steps = measure_steps(true);
  if (!plain_steps || !token_steps) {
    std::cerr << "the upload's steps alone failed\n";
    return 1;
  }
  print_steps("upload_cycle", *plain_steps, *plain_cycle);
  print_steps("upload_cycle_with_search_tokens", *token_steps, *token_cycle);

  // Where a chunk's time goes on our side, as medians over the chunks: sealing against the bare
  // calls on the same bytes, and the search tokens alone. Their sums over the cycle's chunks go
  // into the client's floor below.
  auto keys = runtime.block_on(manager->keys());
  double bare_sealing_secs = 0;
  double token_secs = 0;
  {
    if (sodium_init() < 0) return 1;
    std::vector<double> seal_ms, bare_ms, token_ms;
    std::string bare_out(chunk_bytes + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
    std::size_t tokens = 0;
    for (const std::string& text : provider->texts()) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      auto start = Clock::now();
      // The checksum through OpenSSL, as the product computes it (its SHA-256 instructions are
      // several times libsodium's portable code): a slower bare side would flatter the ratio.
      std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
      unsigned int digest_size = 0;
      if (EVP_Digest(bytes, text.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1) {
        std::cerr << "bare SHA-256 failed\n";
        return 1;
      }
      const core::sync::SyncNonce nonce = core::sync::random_nonce();
      unsigned long long sealed_size = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(bare_out.data()), &sealed_size, bytes,
                                                text.size(), nullptr, 0, nullptr, nonce.data(), (*keys)->data_key.data());
      bare_ms.push_back(seconds_since(start) * 1000);
      start = Clock::now();
      auto sealed = core::sync::encrypt_sync_blob(**keys, text, core::sync::BlobType::kOcr, std::nullopt);
      seal_ms.push_back(seconds_since(start) * 1000);
      if (!sealed || sealed->ciphertext.size() != sealed_size) {
        std::cerr << "sealing failed\n";
        return 1;
      }
      start = Clock::now();
      tokens = core::sync::search_tokens_of((*keys)->search_key, text).size();
      token_ms.push_back(seconds_since(start) * 1000);
    }
    for (const double ms : bare_ms) bare_sealing_secs += ms / 1000;
    for (const double ms : token_ms) token_secs += ms / 1000;
    const double seal = bench::percentiles(seal_ms).p50;
    const double bare = bench::percentiles(bare_ms).p50;
    const double mib = static_cast<double>(chunk_bytes) / 1e6;
    fmt::print("per_chunk_sealing: {:.2f} ms, {:.0f} MB/s (goal 500); bare calls {:.2f} ms, {:.0f} MB/s; "
               "{:.2f}x the baseline's time\n",
               seal, mib / (seal / 1000), bare, mib / (bare / 1000), seal / bare);
    fmt::print("per_chunk_search_tokens: {} tokens in {:.2f} ms (goal 5)\n", tokens, bench::percentiles(token_ms).p50);
  }

  // curl's own start and end (loading, one request of nothing), least of three runs: taken off
  // each curl run below, whose time and CPU are then its transfers', as the cycle's are.
  struct CurlRun {
    double secs = 0;
    double cpu_secs = 0;  // curl's and the stand-in's
  };
  const auto run_curl = [&](std::vector<std::string> args) -> std::optional<CurlRun> {
    base::ProcessOptions options;
    options.program = "curl";
    options.args = std::move(args);
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds() + cpu_seconds(RUSAGE_CHILDREN);
    auto run = base::run_process(options, std::chrono::minutes(10));
    const CurlRun done{seconds_since(start), cpu_seconds() + cpu_seconds(RUSAGE_CHILDREN) - cpu_start};
    if (!run || !run->status.success()) return std::nullopt;
    return done;
  };
  CurlRun curl_start{1e9, 1e9};
  for (int i = 0; i < 3; ++i) {
    const auto bare = run_curl({"-s", "-o", "/dev/null", stand_in.url() + "/floor"});
    if (!bare) {
      std::cerr << "curl could not be run\n";
      return 1;
    }
    curl_start.secs = std::min(curl_start.secs, bare->secs);
    curl_start.cpu_secs = std::min(curl_start.cpu_secs, bare->cpu_secs);
  }
  stand_in.reset();
  fmt::print("curl_start: {:.1f} ms, CPU {:.1f} ms (taken off each curl run below, and from their CPU the reading of "
             "the files they send)\n",
             curl_start.secs * 1000, curl_start.cpu_secs * 1000);

  // Baseline: curl PUTs the same sealed bytes (one of them per chunk) in one process.
  std::string curl_config;
  for (int i = 0; i < chunks; ++i) {
    auto sealed = core::sync::encrypt_sync_blob(**keys, provider->texts()[i], core::sync::BlobType::kOcr, std::nullopt);
    const auto path = dir.path() / fmt::format("sealed-{}.bin", i);
    std::ofstream(path, std::ios::binary) << sealed->ciphertext;
    curl_config += fmt::format("upload-file = \"{}\"\nurl = \"{}/storage/none-{}\"\noutput = \"/dev/null\"\n", path.string(),
                               stand_in.url(), i);
  }
  std::ofstream(dir.path() / "curl.conf") << curl_config;
  std::vector<std::filesystem::path> sealed_files;
  for (int i = 0; i < chunks; ++i) sealed_files.push_back(dir.path() / fmt::format("sealed-{}.bin", i));
  const double put_reading_cpu = reading_cpu_seconds(sealed_files);
  const auto curl_put = [&]() -> std::optional<CurlRun> {
    const auto run = run_curl({"-s", "-H", "Content-Type: application/octet-stream", "-H", "x-upsert: true", "-K",
                               (dir.path() / "curl.conf").string()});
    if (!run || stand_in.counts().puts != static_cast<std::uint64_t>(chunks)) return std::nullopt;
    stand_in.reset();
    return CurlRun{std::max(1e-6, run->secs - curl_start.secs),
                   std::max(0.0, run->cpu_secs - curl_start.cpu_secs - put_reading_cpu)};
  };

  // The figures: `cycles` rounds (at least 7) of a plain cycle, a cycle with search tokens and
  // curl's PUTs, the order rotating from round to round so that a change of the machine's load
  // falls on each alike; each ratio is taken within its round, and the medians are the figures.
  // The first two cycles above (the step analysis's) are not among them.
  struct Round {
    Cycle plain, tokens;
    CurlRun curl;
  };
  std::vector<Round> rounds_done;
  for (int r = 0; r < cycles; ++r) {
    Round round;
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0: {
          const auto c = run_cycle(false);
          if (!c) return 1;
          round.plain = *c;
          break;
        }
        case 1: {
          const auto c = run_cycle(true);
          if (!c) return 1;
          round.tokens = *c;
          break;
        }
        default: {
          const auto c = curl_put();
          if (!c) {
            std::cerr << "curl baseline failed\n";
            return 1;
          }
          round.curl = *c;
          break;
        }
      }
    }
    fmt::print("upload_round {}: plain {:.3f} s, with search tokens {:.3f} s, curl {:.3f} s: {:.2f}x, {:.2f}x\n", r + 1,
               round.plain.secs, round.tokens.secs, round.curl.secs, round.plain.secs / round.curl.secs,
               round.tokens.secs / round.curl.secs);
    rounds_done.push_back(round);
  }
  // A hundred mebibytes in the temporary folder are not kept for the rest of the run.
  for (const auto& path : sealed_files) std::filesystem::remove(path);
  // Median with its range, of one figure over the rounds.
  struct Spread {
    double median = 0, low = 0, high = 0;
  };
  const auto spread_of = [&](auto figure) {
    std::vector<double> v;
    for (const Round& round : rounds_done) v.push_back(figure(round));
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return Spread{n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
  };
  const Spread curl_spread = spread_of([](const Round& r) { return r.curl.secs; });
  const double curl_secs = curl_spread.median;
  const double curl_cpu = spread_of([](const Round& r) { return r.curl.cpu_secs; }).median;
  fmt::print("upload_baseline_curl_put: {} chunks of {:.1f} MiB in {:.3f} s median ({:.3f}-{:.3f}), {:.1f} MB/s; CPU "
             "{:.3f} s with the stand-in's\n",
             chunks, chunk_mib, curl_secs, curl_spread.low, curl_spread.high, mb / curl_secs, curl_cpu);
  const Spread plain_ratio = spread_of([](const Round& r) { return r.plain.secs / r.curl.secs; });
  const Spread token_ratio = spread_of([](const Round& r) { return r.tokens.secs / r.curl.secs; });
  const char* goals[] = {"1.5x", "3x"};
  int goal = 0;
  for (const auto& [name, ratio, pick] :
       {std::tuple{"upload_cycle", plain_ratio, +[](const Round& r) { return r.plain; }},
        std::tuple{"upload_cycle_with_search_tokens", token_ratio, +[](const Round& r) { return r.tokens; }}}) {
    const Spread secs = spread_of([&](const Round& r) { return pick(r).secs; });
    const Spread rss = spread_of([&](const Round& r) { return static_cast<double>(pick(r).rss_kib) / 1024.0; });
    const Spread cpu = spread_of([&](const Round& r) { return pick(r).cpu_secs; });
    fmt::print("{}: {:.3f} s median ({:.3f}-{:.3f}), {:.1f} MB/s, {:.2f}x the baseline's time ({:.2f}-{:.2f}; goal "
               "within {}); peak RSS +{:.1f} MB over idle (goal under 64); CPU {:.3f} s with the stand-in's ({:.0f} % of "
               "one core)\n",
               name, secs.median, secs.low, secs.high, mb / secs.median, ratio.median, ratio.low, ratio.high,
               goals[goal++], rss.high, cpu.median, 100 * cpu.median / secs.median);
  }
  const double plain_median = spread_of([](const Round& r) { return r.plain.secs; }).median;
  const double token_median = spread_of([](const Round& r) { return r.tokens.secs; }).median;
  const double peak_rss_mb = std::max(spread_of([](const Round& r) { return static_cast<double>(r.plain.rss_kib); }).high,
                                       spread_of([](const Round& r) { return static_cast<double>(r.tokens.rss_kib); }).high) /
                             1024.0;

  // What the stand-in and curl take for the two API calls around each PUT: curl POSTs bodies of
  // the same size as the cycle's /upload and /upload/complete (to a path the stand-in reads and
  // refuses), in one process. The PUT baseline plus this is the floor a cycle of three requests
  // a chunk cannot go below with this stand-in.
  const auto post_bodies = [&](bool with_tokens) -> std::optional<CurlRun> {
    std::string config;
    std::vector<std::filesystem::path> bodies;
    for (int i = 0; i < chunks; ++i) {
      nlohmann::ordered_json upload = {{"blob_type", "ocr"}, {"time_start", "2030-01-01T00:00:00+00:00"},
                                       {"time_end", "2030-01-01T00:00:01+00:00"}, {"size_bytes", chunk_bytes + 16},
                                       {"checksum", std::string(64, 'a')}, {"device_id", "device-a"}, {"key_version", 1},
                                       {"encryption_nonce", std::string(16, 'A')}};
      if (with_tokens) {
        std::vector<std::string> encoded;
        for (const auto& token : core::sync::search_tokens_of((*keys)->search_key, provider->texts()[i])) {
          encoded.push_back(core::sync::base64_encode(std::string_view(reinterpret_cast<const char*>(token.data()), token.size())));
        }
        upload["search_tokens"] = encoded;
      }
      const nlohmann::ordered_json complete = {{"blob_id", base::random_uuid_v4()}};
      for (const auto& [kind, body] : {std::pair{"upload", upload.dump()}, std::pair{"complete", complete.dump()}}) {
        const auto path = dir.path() / fmt::format("{}-{}.json", kind, i);
        std::ofstream(path, std::ios::binary) << body;
        bodies.push_back(path);
        if (!config.empty()) config += "next\n";  // each transfer its own body and headers
        config += fmt::format("url = \"{}/floor\"\ndata-binary = \"@{}\"\noutput = \"/dev/null\"\n"
                              "header = \"Content-Type: application/json\"\nheader = \"Authorization: Bearer bench-token\"\n",
                              stand_in.url(), path.string());
      }
    }
    std::ofstream(dir.path() / "floor.conf") << config;
    const double reading_cpu = reading_cpu_seconds(bodies);
    const auto run = run_curl({"-s", "-K", (dir.path() / "floor.conf").string()});
    for (int i = 0; i < chunks; ++i) {
      std::filesystem::remove(dir.path() / fmt::format("upload-{}.json", i));
      std::filesystem::remove(dir.path() / fmt::format("complete-{}.json", i));
    }
    if (!run) return std::nullopt;
    return CurlRun{std::max(0.0, run->secs - curl_start.secs),
                   std::max(0.0, run->cpu_secs - curl_start.cpu_secs - reading_cpu)};
  };
  const auto plain_posts = post_bodies(false);
  const auto token_posts = post_bodies(true);
  if (!plain_posts || !token_posts) {
    std::cerr << "curl POSTs of the API bodies failed\n";
    return 1;
  }
  const double plain_stand_in = curl_secs + plain_posts->secs;
  const double token_stand_in = curl_secs + token_posts->secs;
  fmt::print("stand_in_floor: PUT baseline + its /upload and /upload/complete bodies POSTed by curl: {:.3f} s ({:.2f}x), "
             "with search tokens {:.3f} s ({:.2f}x); CPU {:.3f} s and {:.3f} s with the stand-in's\n",
             plain_stand_in, plain_stand_in / curl_secs, token_stand_in, token_stand_in / curl_secs,
             curl_cpu + plain_posts->cpu_secs, curl_cpu + token_posts->cpu_secs);
  // The stand-in's floor sends bytes sealed beforehand; a cycle must also seal every chunk (and
  // compute its search tokens). That work, spread over every core this process may run on, is a
  // floor of its own; and as the transfers and the sealing share those cores (curl and the
  // stand-in run on them too), so is the CPU of both together spread over them. The cycle can
  // go below none of the three.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 1;
  const auto floor_of = [&](double stand_in_secs, double stand_in_cpu, double sealing_cpu) {
    return std::max({stand_in_secs, sealing_cpu / cores, (stand_in_cpu + sealing_cpu) / cores});
  };
  const double plain_floor = floor_of(plain_stand_in, curl_cpu + plain_posts->cpu_secs, bare_sealing_secs);
  const double token_floor =
      floor_of(token_stand_in, curl_cpu + token_posts->cpu_secs, bare_sealing_secs + token_secs);
  fmt::print("client_floor: the largest of the stand-in floor, the chunks' bare sealing ({:.3f} s of CPU) over {} cores "
             "and both CPUs together over them ({:.3f} s): {:.3f} s, the cycle {:.2f}x of it (goal within 1.3x); with "
             "their search tokens ({:.3f} s of CPU; together {:.3f} s) {:.3f} s, the cycle {:.2f}x of it (goal within "
             "1.3x)\n",
             bare_sealing_secs, cores, (curl_cpu + plain_posts->cpu_secs + bare_sealing_secs) / cores, plain_floor,
             plain_median / plain_floor, token_secs,
             (curl_cpu + token_posts->cpu_secs + bare_sealing_secs + token_secs) / cores, token_floor,
             token_median / token_floor);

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
  if (!download) {
    std::cerr << "download failed: " << download.error().display() << "\n";
    return 1;
  }
  std::uint64_t imported = 0;
  for (const auto& blob : download->blobs) {
    auto chunk = engine::sync::SyncChunk::from_json(blob.plaintext);
    if (!chunk) {
      std::cerr << "a downloaded chunk could not be read: " << chunk.error().message << "\n";
      return 1;
    }
    auto stats = runtime.block_on(importer.import_sync_chunk(*chunk));
    if (!stats) {
      std::cerr << "import failed: " << stats.error().display() << "\n";
      return 1;
    }
    imported += stats->imported();
  }
  const double import_secs = seconds_since(import_start);
  // The rate stands only for every row sent, downloaded and imported.
  if (download->blobs.size() != static_cast<std::size_t>(chunks) ||
      imported != static_cast<std::uint64_t>(chunks) * static_cast<std::uint64_t>(rows)) {
    std::cerr << "imported " << imported << " rows of " << download->blobs.size() << " chunks, not "
              << static_cast<std::uint64_t>(chunks) * static_cast<std::uint64_t>(rows) << " of " << chunks << "\n";
    return 1;
  }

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

  // The same chunks as the download loop's later passes take them: every blob stored since the
  // newest page the loop saw (here none), fetched and imported a hundred at a time.
  auto looped = *runtime.block_on(db::DatabaseManager::create((dir.path() / "loop.sqlite").string()));
  engine::sync::EngineSyncProvider loop_importer("device-b", looped);
  engine::sync::DownloadCursor cursor;
  const auto loop_start = Clock::now();
  auto pass = runtime.block_on(engine::sync::import_since(*reader, loop_importer, cursor));
  const double loop_secs = seconds_since(loop_start);
  if (!pass || pass->records_imported != static_cast<std::uint64_t>(total_rows)) {
    std::cerr << "the loop's pass did not import every row: " << (pass ? "" : pass.error().display()) << "\n";
    return 1;
  }
  fmt::print("download_import_loop_pass: {} rows imported in {:.2f} s, {:.0f} rows/s; ratio to bare inserts {:.2f}x\n",
             pass->records_imported, loop_secs, total_rows / loop_secs, loop_secs / bare_secs);

  // The upload's figures last, with their goals: within 1.5x of curl's time, 3x with the search
  // tokens, peak RSS under 64 MB above idle.
  const bool met = plain_ratio.median <= 1.5 && token_ratio.median <= 3.0 && peak_rss_mb < 64;
  fmt::print("upload_over_curl: {:.2f}x ({:.2f}-{:.2f}), with search tokens {:.2f}x ({:.2f}-{:.2f}), medians of {} "
             "rounds; peak RSS +{:.1f} MB (goals within 1.5x, 3x, under 64 MB): {}\n",
             plain_ratio.median, plain_ratio.low, plain_ratio.high, token_ratio.median, token_ratio.low,
             token_ratio.high, rounds_done.size(), peak_rss_mb, met ? "met" : "missed");
  return met ? 0 : 1;
}
