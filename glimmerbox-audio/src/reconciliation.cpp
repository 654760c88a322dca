#include "glimmerbox/audio/reconciliation.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "data_path.h"
#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/pending_transcription.h"
#include "glimmerbox/audio/reconciled_store.h"
#include "glimmerbox/audio/speaker/identify.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/core/pii_removal.h"

namespace glimmerbox::audio {

namespace fs = std::filesystem;

namespace {

constexpr auto kWindow = std::chrono::hours(24);
constexpr std::uint32_t kRowLimit = 50;
constexpr std::uint64_t kChunkSecs = 30;
constexpr std::int64_t kGapLimitSecs = 61;
constexpr std::uint32_t kDbErrorLimit = 2;  // stop once errors exceed this

const auto& reconciliation_log() {
  static const auto l = base::logger("glimmerbox_audio::audio_manager::reconciliation");
  return l;
}

std::atomic<bool> reconciliation_running{false};

// Clears the single-runner flag on every way out, a dropped pass included.
struct RunningGuard {
  ~RunningGuard() { reconciliation_running.store(false); }
};

void replace_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

base::Task<void> retry_pending_files(const ReconciliationContext& c) {
  const auto dir = co_await base::spawn_blocking([&] { return pending_transcriptions_dir(c.data_dir); });
  std::vector<fs::path> files = co_await base::spawn_blocking([&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") found.push_back(it->path());
    }
    return found;
  });
  std::uint64_t retried = 0;
  for (const auto& file : files) {
    auto text = co_await base::spawn_blocking([&]() -> base::Result<std::string> {
      std::ifstream in(file, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      if (!in.good() && !in.eof()) return base::fail(base::ErrorCode::kIo, "cannot read the file");
      return content.str();
    });
    if (!text) {
      reconciliation_log()->warn("reconciliation: failed to read pending file {:?}: {}", file.string(), text.error().message);
      continue;
    }
    auto pending = PendingTranscription::deserialize(*text);
    std::error_code ignored;
    if (!pending) {
      reconciliation_log()->warn("reconciliation: failed to parse pending file {:?}: {}", file.string(), pending.error().message);
      fs::remove(file, ignored);
      continue;
    }
    const auto id = pending->audio_chunk_id;
    auto exists = co_await db::audio_chunk_exists(*c.db, id);
    if (!exists) continue;  // the database cannot tell: keep the file for a later pass
    if (!*exists) {
      reconciliation_log()->info("reconciliation: dropping orphaned pending file for deleted chunk {}", id);
      fs::remove(file, ignored);
      continue;
    }
    auto stored = co_await reconciliation_store_merged_transcription(*c.db, std::move(*pending), {}, c.callback,
                                                                     c.data_dir);
    if (!stored) {
      reconciliation_log()->warn("reconciliation: retry still failing for chunk {}: {}", id, stored.error().message);
      continue;
    }
    ++retried;
    reconciliation_log()->debug("reconciliation: retried pending transcription for chunk {}", id);
  }
  if (retried > 0) reconciliation_log()->info("reconciliation: successfully retried {} pending transcriptions", retried);
}

}  // namespace

ChunkDevice device_from_chunk_path(const fs::path& path) {
  std::string stem = path.stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) stem = "unknown";
  if (const auto cut = stem.find("_2"); cut != std::string::npos) stem.resize(cut);
  ChunkDevice device;
  device.is_input = stem.find("(input)") != std::string::npos;
  replace_all(stem, " (input)");
  replace_all(stem, " (output)");
  device.name = std::string(base::trim(stem));
  return device;
}

std::vector<std::vector<std::size_t>> group_chunks_into_batches(const std::vector<db::UntranscribedChunk>& chunks,
                                                                std::uint64_t max_secs) {
  std::vector<std::vector<std::size_t>> batches;
  std::string last_device;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string device = device_from_chunk_path(chunks[i].file_path).name;
    if (!batches.empty()) {
      auto& batch = batches.back();
      const auto gap = std::chrono::duration_cast<std::chrono::seconds>(chunks[i].timestamp -
                                                                         chunks[batch.back()].timestamp).count();
      if (device == last_device && batch.size() * kChunkSecs < max_secs && std::abs(gap) < kGapLimitSecs) {
        batch.push_back(i);
        continue;
      }
    }
    batches.push_back({i});
    last_device = device;
  }
  return batches;
}

base::Task<std::uint64_t> reconcile_untranscribed_chunks(const ReconciliationContext& c) {
  if (!c.transcribe) co_return 0;
  bool expected = false;
  if (!reconciliation_running.compare_exchange_strong(expected, true)) {
    reconciliation_log()->debug("reconciliation: skipping — another reconciliation is already running");
    co_return 0;
  }
  RunningGuard guard;
  if (c.data_dir.empty()) {
    // Without a data folder no chunk path can be confined and no pending file kept.
    reconciliation_log()->warn("reconciliation: no data folder given, nothing to do");
    co_return 0;
  }

  co_await retry_pending_files(c);

  auto rows = co_await db::get_untranscribed_chunks(
      *c.db, std::chrono::time_point_cast<std::chrono::nanoseconds>(base::now_utc() - kWindow), kRowLimit);
  if (!rows) {
    reconciliation_log()->error("reconciliation: failed to query untranscribed chunks: {}", rows.error().message);
    co_return 0;
  }
  if (rows->empty()) co_return 0;
  reconciliation_log()->debug("reconciliation: found {} untranscribed audio chunks", rows->size());
  const auto batches = group_chunks_into_batches(*rows, c.max_batch_secs);
  reconciliation_log()->debug("reconciliation: grouped into {} batches (max {}s each)", batches.size(), c.max_batch_secs);

  std::uint64_t reconciled = 0;
  std::uint32_t db_errors = 0;
  for (const auto& batch : batches) {
    if (db_errors > kDbErrorLimit) {
      reconciliation_log()->warn("reconciliation: aborting — {} consecutive DB errors, pool likely saturated", db_errors);
      break;
    }
    const ChunkDevice device = device_from_chunk_path((*rows)[batch.front()].file_path);
    // The query answers newest first; the audio is joined in the order it was spoken.
    std::vector<const db::UntranscribedChunk*> decoded;
    std::vector<std::int64_t> orphans;
    std::vector<float> samples;
    std::uint32_t sample_rate = 16000;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      const auto& chunk = (*rows)[*it];
      enum class Found { kYes, kMissing, kRefused };
      const Found found = co_await base::spawn_blocking([&] {
        if (!path_inside_data_dir(chunk.file_path, c.data_dir)) return Found::kRefused;
        std::error_code ec;
        const bool exists = fs::exists(chunk.file_path, ec);
        // Only a file that is really gone is an orphan; an error reading its metadata is not.
        if (!exists && !ec) return Found::kMissing;
        return Found::kYes;
      });
      if (found == Found::kRefused) {
        reconciliation_log()->warn("reconciliation: chunk {} is not a local file inside the data folder, skipped", chunk.id);
        continue;
      }
      if (found == Found::kMissing) {
        reconciliation_log()->warn("reconciliation: audio file missing, marking orphan chunk {} for deletion", chunk.id);
        orphans.push_back(chunk.id);
        continue;
      }
      auto audio = co_await base::spawn_blocking([&] { return decode_audio_file(chunk.file_path); });
      if (!audio) {
        reconciliation_log()->error("reconciliation: failed to read audio for chunk {}: {}", chunk.id, audio.error().message);
        continue;
      }
      samples.insert(samples.end(), audio->samples.begin(), audio->samples.end());
      sample_rate = audio->sample_rate;
      decoded.push_back(&chunk);
    }
    if (!orphans.empty()) {
      const std::size_t n = orphans.size();
      if (auto deleted = co_await db::delete_audio_chunk(*c.db, std::move(orphans)); deleted) {
        db_errors = 0;
      } else {
        reconciliation_log()->warn("reconciliation: failed to batch-delete {} orphan chunks: {}", n, deleted.error().message);
        ++db_errors;
      }
    }
    if (decoded.empty() || samples.empty()) continue;

    const double duration = static_cast<double>(samples.size()) / static_cast<double>(sample_rate);
    reconciliation_log()->debug("reconciliation: transcribing batch of {} chunks ({:.0f}s) for {}", decoded.size(), duration,
                 device.name);
    auto text = co_await c.transcribe(samples, sample_rate, device.name);
    if (!text) {
      reconciliation_log()->error("reconciliation: transcription failed for batch: {}", text.error().message);
      continue;
    }
    if (base::trim(*text).empty()) {
      // Silence, or an engine that heard nothing: the audio is kept, but marked settled, so no
      // later pass sends it again (every pass would, for as long as the chunks are in the window).
      std::vector<std::int64_t> ids;
      for (const auto* chunk : decoded) ids.push_back(chunk->id);
      reconciliation_log()->debug("reconciliation: batch for {} produced empty transcription, settling {} chunks",
                                  device.name, ids.size());
      auto marking = db::mark_audio_chunks_settled(*c.db, std::move(ids), "empty transcript");
      if (auto marked = co_await std::move(marking); marked) {
        db_errors = 0;
      } else {
        reconciliation_log()->warn("reconciliation: failed to mark silent chunks settled: {}", marked.error().message);
        ++db_errors;
      }
      continue;
    }
    if (c.use_pii_removal) *text = core::remove_pii(*text);
    std::optional<std::int64_t> speaker;
    if (c.segmentation) speaker = co_await reconciliation_match_speaker(*c.db, samples, sample_rate, *c.segmentation);

    PendingTranscription pending;
    pending.audio_chunk_id = decoded.front()->id;
    pending.transcription = std::move(*text);
    pending.engine = c.engine_name;
    pending.device = device.name;
    pending.is_input = device.is_input;
    pending.timestamp = decoded.front()->timestamp;
    pending.duration_secs = duration;
    pending.speaker_id = speaker;
    pending.file_path = decoded.front()->file_path;
    std::vector<fs::path> secondary_files;
    for (std::size_t i = 1; i < decoded.size(); ++i) {
      pending.secondary_chunk_ids.push_back(decoded[i]->id);
      secondary_files.emplace_back(decoded[i]->file_path);
    }
    auto written = co_await base::spawn_blocking([&] { return write_pending_transcription(c.data_dir, pending); });
    if (!written) {
      reconciliation_log()->error("reconciliation: failed to write pending file for chunk {}: {}", pending.audio_chunk_id,
                   written.error().message);
    }
    const auto primary = pending.audio_chunk_id;
    auto stored = co_await reconciliation_store_merged_transcription(*c.db, std::move(pending),
                                                                     std::move(secondary_files), c.callback, c.data_dir);
    if (!stored) {
      reconciliation_log()->warn("reconciliation: DB write failed for chunk {}, saved to pending cache: {}", primary,
                  stored.error().message);
      ++db_errors;
      continue;
    }
    db_errors = 0;
    reconciled += *stored;
  }
  co_return reconciled;
}

}  // namespace glimmerbox::audio
