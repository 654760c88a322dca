#include "glimmerbox/audio/speaker/model_cache.h"

#include <fmt/format.h>
#include <fmt/std.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/core/data_dir.h"
#include "glimmerbox/base/installed_file.h"
#include "speaker/model_archive.h"

namespace glimmerbox::audio {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorCode;
using base::fail;

namespace {

constexpr std::size_t kMaxModelBytes = std::size_t{512} << 20;

const auto& silero_log() {
  static const auto l = base::logger("glimmerbox_audio::vad::silero");
  return l;
}
const auto& speaker_log() {
  static const auto l = base::logger("glimmerbox_audio::speaker::models");
  return l;
}

base::Result<std::string> sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorCode::kIo, fmt::format("cannot read {}", path));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<char, 1 << 16> buffer;
  while (in) {
    in.read(buffer.data(), buffer.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  if (in.bad()) return fail(ErrorCode::kIo, fmt::format("cannot read {}", path));
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state, digest.data());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

// The fetched file at `tmp` must have the digest (when one is known) before it is renamed to
// `path`; a mismatch removes it.
base::Result<void> check_and_place(const fs::path& tmp, const fs::path& path, const std::optional<std::string>& sha256) {
  std::error_code ec;
  if (sha256) {
    auto digest = sha256_of_file(tmp);
    if (!digest) return fail(digest.error());
    if (*digest != *sha256) {
      fs::remove(tmp, ec);
      return fail(ErrorCode::kIo, fmt::format("SHA-256 of the download is {}, expected {}", *digest, *sha256));
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) return fail(ErrorCode::kIo, fmt::format("cannot rename {} to {}: {}", tmp, path, ec.message()));
  return {};
}

// Whether a fetch of one model file is running, and how the last one ended. One per file for
// the whole process: the application's start-up pre-download and the engine's audio start each
// hold a cache of their own over the same folder, and a second fetcher of the same file would
// delete the first one's partial download as a leftover.
struct FetchGate {
  std::mutex mutex;
  std::condition_variable done;
  bool fetching = false;
  std::optional<Error> last_failure;
};

std::shared_ptr<FetchGate> gate_for(const fs::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<FetchGate>> registry;
  std::lock_guard lock(registry_mutex);
  auto& gate = registry[fs::absolute(file).lexically_normal().string()];
  if (!gate) gate = std::make_shared<FetchGate>();
  return gate;
}

// One model of one cache: its known path (under the gate's mutex) and the file's gate.
struct Slot {
  std::shared_ptr<FetchGate> gate;
  std::optional<fs::path> cached;
};

}  // namespace

const char* speaker_model_file_name(SpeakerModelKind kind) {
  return kind == SpeakerModelKind::kSegmentation ? "segmentation-3.0.onnx" : "wespeaker_en_voxceleb_CAM++.onnx";
}

base::Result<ModelCacheSettings> default_model_cache_settings() {
  auto cache = core::user_cache_dir();
  if (!cache) return fail(ErrorCode::kNotFound, "failed to get cache dir");
  ModelCacheSettings settings;
  settings.root = *cache / "glimmerbox";
  settings.bundled_silero = base::installed_file("silero_vad_v5.onnx", GLIMMERBOX_BUNDLED_SILERO_MODEL);
  settings.silero_sha256 = GLIMMERBOX_SILERO_MODEL_SHA256;
  return settings;
}

struct ModelCache::Impl {
  ModelCacheSettings settings;
  std::shared_ptr<base::HttpClient> http;
  Slot silero;
  std::array<Slot, 2> speakers;
  // Set once by cancel(); the HTTP client polls it during a download.
  const std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  base::Result<void> download(const ModelSource& source, const std::string& name, const fs::path& tmp) {
    if (source.url.empty()) return fail(ErrorCode::kNotFound, fmt::format("no download address is set for {}", name));
    auto fetched = fetch_raw(source, tmp);
    if (!fetched) return fetched;
    // The digest, when known, is that of what the address gives (the archive, for a tarball).
    if (source.sha256) {
      auto digest = sha256_of_file(tmp);
      if (!digest) return fail(digest.error());
      if (*digest != *source.sha256) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return fail(ErrorCode::kIo, fmt::format("SHA-256 of the download is {}, expected {}", *digest, *source.sha256));
      }
    }
    if (!looks_like_archive(tmp)) return {};
    const fs::path unpacked = fs::path(tmp.string() + ".unpacked");
    auto extracted = extract_archive_member(tmp, "model.onnx", unpacked, kMaxModelBytes);
    std::error_code ec;
    if (!extracted) {
      fs::remove(unpacked, ec);
      fs::remove(tmp, ec);
      return fail(extracted.error());
    }
    fs::rename(unpacked, tmp, ec);
    if (ec) return fail(ErrorCode::kIo, fmt::format("cannot rename {} to {}: {}", unpacked, tmp, ec.message()));
    return {};
  }

  // What the address gives, as it is, into `tmp`.
  base::Result<void> fetch_raw(const ModelSource& source, const fs::path& tmp) {
    const std::string_view url = source.url;
    if (url.starts_with("file://") || url.starts_with('/')) {
      const fs::path local = url.starts_with("file://") ? fs::path(std::string(url.substr(7))) : fs::path(std::string(url));
      std::error_code ec;
      if (!fs::is_regular_file(local, ec)) return fail(ErrorCode::kNotFound, fmt::format("no model file at {}", local));
      return base::copy_file_replacing(local, tmp);
    }
    base::HttpRequest request;
    request.url = source.url;
    request.follow_redirects = true;
    request.connect_timeout = settings.connect_timeout;
    request.timeout = settings.download_timeout;
    request.max_response_bytes = kMaxModelBytes;
    request.cancel = cancelled;
    // download_to_file writes nothing for a non-2xx answer and renames only a complete body.
    auto response = http->download_to_file(request, tmp);
    if (!response) return fail(response.error());
    return {};
  }

  // The common steps of both ensure calls; `fetch` writes the model into the temporary path and
  // moves it to the final one.
  base::Result<fs::path> ensure(Slot& slot, const fs::path& dir, const std::string& name, bool speaker,
                                const std::function<base::Result<void>(const fs::path&, const fs::path&)>& fetch) {
    const auto& log = speaker ? speaker_log() : silero_log();
    FetchGate& gate = *slot.gate;
    std::unique_lock lock(gate.mutex);
    if (slot.cached) {
      if (speaker) log->debug("using cached {} model: {:?}", name, slot.cached->string());
      return *slot.cached;
    }
    const fs::path path = dir / name;
    const fs::path tmp = fs::path(path.string() + ".downloading");
    const auto cancelled_error = [&] {
      return fail(ErrorCode::kCancelled, fmt::format("error downloading {} model: cancelled", name));
    };
    std::error_code ec;
    // A leftover of an interrupted fetch; never the file of a fetch that is running now.
    if (!gate.fetching && fs::exists(tmp, ec)) {
      if (speaker) {
        log->debug("removing incomplete download: {:?}", tmp.string());
      } else {
        log->debug("removing incomplete silero vad download: {:?}", tmp.string());
      }
      fs::remove(tmp, ec);
    }
    if (fs::exists(path, ec)) {
      if (speaker) log->debug("found existing {} model at: {:?}", name, path.string());
      slot.cached = path;
      return path;
    }
    if (cancelled->load()) return cancelled_error();
    if (!gate.fetching) {
      gate.fetching = true;
      if (speaker) {
        log->info("initiating {} model download...", name);
      } else {
        log->info("initiating silero vad model download...");
      }
      lock.unlock();
      auto fetched = [&]() -> base::Result<void> {
        fs::create_directories(dir, ec);
        if (ec) return fail(ErrorCode::kIo, fmt::format("cannot create {}: {}", dir, ec.message()));
        return fetch(tmp, path);
      }();
      lock.lock();
      gate.fetching = false;
      gate.done.notify_all();
      if (!fetched) {
        if (cancelled->load()) return cancelled_error();
        const auto error = fetched.error().prefixed(fmt::format("error downloading {} model: ", name));
        log->warn("{}", error.message);
        gate.last_failure = error;
        return fail(error);
      }
      if (speaker) {
        log->info("{} model successfully downloaded and saved", name);
      } else {
        log->info("Silero VAD v5 model downloaded and saved to: {:?}", path.string());
      }
      gate.last_failure.reset();
      slot.cached = path;
      return path;
    }
    // Someone else fetches: share its outcome, or give up after the wait limit.
    if (!gate.done.wait_for(lock, settings.wait_limit, [&] { return !gate.fetching || cancelled->load(); })) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.wait_limit).count();
      if (speaker) return fail(ErrorCode::kTimeout, fmt::format("timed out waiting for {} model download after {}s", name, seconds));
      return fail(ErrorCode::kTimeout, fmt::format("timed out waiting for silero vad model download after {}s", seconds));
    }
    if (fs::exists(path, ec)) {
      slot.cached = path;
      return path;
    }
    if (cancelled->load()) return cancelled_error();
    return fail(gate.last_failure.value_or(Error(ErrorCode::kIo, fmt::format("error downloading {} model", name))));
  }
};

ModelCache::ModelCache(ModelCacheSettings settings, std::shared_ptr<base::HttpClient> http)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->http = std::move(http);
  impl_->silero.gate = gate_for(vad_dir() / kSileroModelFileName);
  for (auto kind : {SpeakerModelKind::kSegmentation, SpeakerModelKind::kEmbedding}) {
    impl_->speakers[static_cast<std::size_t>(kind)].gate = gate_for(models_dir() / speaker_model_file_name(kind));
  }
}

ModelCache::~ModelCache() = default;

fs::path ModelCache::vad_dir() const { return impl_->settings.root / "vad"; }
fs::path ModelCache::models_dir() const { return impl_->settings.root / "models"; }

base::Result<fs::path> ModelCache::ensure_silero_model() {
  auto& s = impl_->settings;
  return impl_->ensure(impl_->silero, vad_dir(), kSileroModelFileName, false,
                       [&](const fs::path& tmp, const fs::path& path) -> base::Result<void> {
                         std::error_code ec;
                         const std::optional<std::string> digest =
                             s.silero_sha256.empty() ? std::nullopt : std::optional(s.silero_sha256);
                         if (!s.bundled_silero.empty() && fs::is_regular_file(s.bundled_silero, ec)) {
                           silero_log()->info("copying Silero VAD v5 model from {:?}", s.bundled_silero.string());
                           if (auto copied = base::copy_file_replacing(s.bundled_silero, tmp); !copied) return copied;
                           return check_and_place(tmp, path, digest);
                         }
                         silero_log()->info("downloading Silero VAD v5 model...");
                         ModelSource source = s.silero;
                         if (!source.sha256) source.sha256 = digest;
                         auto downloaded = impl_->download(source, kSileroModelFileName, tmp);
                         if (!downloaded) return downloaded;
                         return check_and_place(tmp, path, std::nullopt);  // checked as fetched
                       });
}

base::Result<fs::path> ModelCache::ensure_speaker_model(SpeakerModelKind kind) {
  const ModelSource& source =
      kind == SpeakerModelKind::kSegmentation ? impl_->settings.segmentation : impl_->settings.embedding;
  const std::string name = speaker_model_file_name(kind);
  return impl_->ensure(impl_->speakers[static_cast<std::size_t>(kind)], models_dir(), name, true,
                       [&](const fs::path& tmp, const fs::path& path) -> base::Result<void> {
                         speaker_log()->info("downloading {} model from {}", name, source.url);
                         auto downloaded = impl_->download(source, name, tmp);
                         if (!downloaded) return downloaded;
                         std::error_code ec;
                         speaker_log()->info("saving {} model ({} bytes) to {:?}", name, fs::file_size(tmp, ec),
                                             path.string());
                         return check_and_place(tmp, path, std::nullopt);  // checked as fetched
                       });
}

void ModelCache::cancel() {
  impl_->cancelled->store(true);
  // Under each slot's lock, so that no waiter can miss the wake between its check and its wait.
  for (Slot* slot : {&impl_->silero, &impl_->speakers[0], &impl_->speakers[1]}) {
    std::lock_guard lock(slot->gate->mutex);
    slot->gate->done.notify_all();
  }
}

base::Result<void> ModelCache::remove_corrupt_model(SpeakerModelKind kind) {
  const fs::path path = models_dir() / speaker_model_file_name(kind);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    speaker_log()->warn("removing corrupt model file: {:?}", path.string());
    fs::remove(path, ec);
    if (ec) return fail(ErrorCode::kIo, fmt::format("cannot remove {}: {}", path, ec.message()));
  }
  auto& slot = impl_->speakers[static_cast<std::size_t>(kind)];
  std::lock_guard lock(slot.gate->mutex);
  slot.cached.reset();
  return {};
}

}  // namespace glimmerbox::audio
