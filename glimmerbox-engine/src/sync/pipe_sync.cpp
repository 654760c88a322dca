#include "glimmerbox/engine/sync/pipe_sync.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/pipes/pipe_manager.h"

namespace glimmerbox::engine::sync {

namespace {

using core::pipes::PipeSyncAction;
using core::pipes::PipeSyncManifest;
using core::sync::BlobType;

std::shared_ptr<spdlog::logger> pipe_sync_log() { return base::logger("glimmerbox_engine::sync_api"); }

constexpr auto kManifestWindow = std::chrono::seconds(31'536'000);  // 365 days
// Manifests listed per pull; the newest of them is taken.
constexpr std::uint32_t kManifestListLimit = 100;

PipeSyncManifest empty_manifest() { return PipeSyncManifest::make("unknown", base::now_utc()); }

}  // namespace

base::Task<PipeSyncManifest> pull_pipe_manifest(core::sync::SyncManager& manager) {
  const base::Timestamp now = base::now_utc();
  auto taking = manager.keys();
  core::sync::SyncResult<core::sync::SyncManager::KeysAccess> keys = co_await std::move(taking);
  if (!keys) {
    pipe_sync_log()->warn("pipe sync: failed to download manifest: {}", keys.error().display());
    co_return empty_manifest();
  }
  core::sync::SyncDownloadFilter filter;
  filter.time_start = base::format_rfc3339(now - kManifestWindow);
  filter.time_end = base::format_rfc3339(now);
  filter.blob_types = std::vector<BlobType>{BlobType::kPipeConfig};
  filter.limit = kManifestListLimit;
  auto listing = manager.client().list_blobs(std::move(filter));
  core::sync::SyncResult<std::vector<core::sync::DownloadBlob>> listed = co_await std::move(listing);
  if (!listed) {
    pipe_sync_log()->warn("pipe sync: failed to download manifest: {}", listed.error().display());
    co_return empty_manifest();
  }
  if (listed->empty()) {
    pipe_sync_log()->info("pipe sync: no manifest in cloud yet");
    co_return empty_manifest();
  }
  // The newest first, by the instant its blob covers; of two alike the one listed later.
  const auto instant = [](const core::sync::DownloadBlob& blob) {
    base::Result<base::Timestamp> t = base::parse_rfc3339(blob.time_end);
    return t ? *t : base::Timestamp{};
  };
  std::vector<std::size_t> order(listed->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ta = instant((*listed)[a]);
    const auto tb = instant((*listed)[b]);
    return ta != tb ? ta > tb : a > b;
  });
  for (std::size_t index : order) {
    auto fetching = manager.download_blob(*keys, (*listed)[index]);
    core::sync::SyncResult<core::sync::DownloadedBlob> blob = co_await std::move(fetching);
    if (!blob) {
      pipe_sync_log()->warn("pipe sync: failed to download manifest: {}", blob.error().display());
      continue;
    }
    base::Result<PipeSyncManifest> manifest = PipeSyncManifest::deserialize(blob->plaintext);
    if (!manifest) {
      pipe_sync_log()->warn("pipe sync: failed to deserialize cloud manifest: {}", manifest.error().message);
      co_return empty_manifest();
    }
    pipe_sync_log()->info("pipe sync: downloaded manifest with {} pipes", manifest->pipes.size());
    co_return std::move(*manifest);
  }
  co_return empty_manifest();
}

base::Task<std::vector<std::string>> push_pipe_manifest(core::sync::SyncManager& manager,
                                                        const PipeSyncManifest& manifest) {
  const std::string now = base::format_rfc3339(base::now_utc());
  auto uploading = manager.upload_blob(manifest.serialize(), BlobType::kPipeConfig, now, now, std::nullopt);
  core::sync::SyncResult<core::sync::UploadedBlob> uploaded = co_await std::move(uploading);
  if (!uploaded) co_return std::vector<std::string>{"failed to upload manifest: " + uploaded.error().display()};
  co_return std::vector<std::string>{};
}

base::Task<PipeSyncOutcome> sync_pipes(core::sync::SyncManager& manager, std::filesystem::path data_dir,
                                       std::string machine_id, std::shared_ptr<core::pipes::PipeManager> pipe_manager,
                                       bool apply) {
  const std::filesystem::path pipes_dir = data_dir / "pipes";
  PipeSyncOutcome outcome;
  PipeSyncManifest remote;
  core::pipes::PipeSyncMerge merge;
  if (apply) {
    auto pulling = pull_pipe_manifest(manager);
    remote = co_await std::move(pulling);
    pipe_sync_log()->info("pipe sync pull: remote manifest has {} pipes, {} tombstones", remote.pipes.size(),
                          remote.tombstones.size());
  }
  auto building = base::spawn_blocking([&] {
    return core::pipes::build_local_pipe_manifest(pipes_dir, machine_id, base::now_utc());
  });
  PipeSyncManifest local = co_await std::move(building);
  if (!apply) {
    pipe_sync_log()->info("pipe sync push: local manifest has {} pipes", local.pipes.size());
    auto pulling = pull_pipe_manifest(manager);
    remote = co_await std::move(pulling);
  }
  merge = core::pipes::merge_pipe_manifests(local, remote, machine_id, base::now_utc());
  outcome.merged_pipes = merge.manifest.pipes.size();
  for (const PipeSyncAction& action : merge.actions) outcome.actions.push_back(action.describe());
  if (apply && pipe_manager) {
    // Through the manager: in turn with its own writes, and listed once written.
    auto applying = pipe_manager->apply_synced_pipes(merge.manifest, merge.actions);
    outcome.errors = co_await std::move(applying);
  } else if (apply) {
    auto applying = base::spawn_blocking(
        [&] { return core::pipes::apply_pipe_manifest(merge.manifest, merge.actions, pipes_dir); });
    outcome.errors = co_await std::move(applying);
  }
  auto pushing = push_pipe_manifest(manager, merge.manifest);
  std::vector<std::string> push_errors = co_await std::move(pushing);
  outcome.errors.insert(outcome.errors.end(), push_errors.begin(), push_errors.end());
  if (apply) {
    pipe_sync_log()->info("pipe sync pull: applied {} actions, {} errors", outcome.actions.size(),
                          outcome.errors.size());
  } else {
    pipe_sync_log()->info("pipe sync push: uploaded manifest with {} pipes, {} tombstones",
                          merge.manifest.pipes.size(), merge.manifest.tombstones.size());
  }
  co_return outcome;
}

base::Task<void> run_pipe_sync(core::sync::SyncManager& manager, std::filesystem::path data_dir,
                               std::string machine_id, std::shared_ptr<core::pipes::PipeManager> pipe_manager) {
  auto syncing = sync_pipes(manager, std::move(data_dir), std::move(machine_id), std::move(pipe_manager), true);
  PipeSyncOutcome outcome = co_await std::move(syncing);
  for (const std::string& error : outcome.errors) pipe_sync_log()->warn("pipe sync background: {}", error);
  const auto changed = std::count_if(outcome.actions.begin(), outcome.actions.end(),
                                     [](const std::string& text) { return !text.starts_with("skipped: "); });
  if (changed > 0) {
    pipe_sync_log()->info("pipe sync background: {} changes applied ({} pipes total)", changed,
                          outcome.merged_pipes);
  }
}

bool pipe_sync_enabled(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "store.bin", std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json store = nlohmann::json::parse(text, nullptr, false);
  if (!store.is_object()) return false;
  const auto settings = store.find("settings");
  if (settings == store.end() || !settings->is_object()) return false;
  const auto flag = settings->find("pipeSyncEnabled");
  return flag != settings->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace glimmerbox::engine::sync
