#pragma once
// Client of a model hub (the Hugging Face protocol) with the hub's own local cache layout, so a
// model fetched by any tool that shares HF_HOME is found here and the other way round:
//
//   <cache>/models--<org>--<name>/blobs/<etag>                  the file's bytes
//   <cache>/models--<org>--<name>/snapshots/<commit>/<file>     symlink to ../../blobs/<etag>
//   <cache>/models--<org>--<name>/refs/<revision>               the commit the revision names
//
// A download is streamed to "<blob>.incomplete.part", never kept after a non-2xx answer, checked
// against the hub's ETag when that is a SHA-256 (large files are stored by their digest) and
// only then renamed to its blob name; a cached file is therefore always a complete one.
//
// Thread safety: get() and cached() may be called from several threads at once; two downloads
// of the same file at the same time both succeed (the second rename replaces the first).
// Blocking: run on the blocking pool.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::audio::stt {

inline constexpr std::string_view kOfficialHubEndpoint = "https://huggingface.co";
// The mirror a user may choose instead of the hub.
inline constexpr std::string_view kDefaultHubMirror = "https://hf-mirror.com";

// How far the download of one model file has come, for the status a user sees. The hub sets it
// while a file is fetched; any thread may read it. Thread-safe.
class DownloadProgress {
 public:
  struct Snapshot {
    std::string file;                    // empty: nothing is being downloaded
    std::uint64_t done = 0;              // bytes on disk so far
    std::optional<std::uint64_t> total;  // when the hub said
  };
  void begin(std::string file, std::filesystem::path partial, std::optional<std::uint64_t> total);
  void end();
  [[nodiscard]] Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::string file_;               // guarded by mutex_
  std::filesystem::path partial_;  // guarded by mutex_
  std::optional<std::uint64_t> total_;
};

struct HubSettings {
  std::string endpoint = std::string(kOfficialHubEndpoint);  // no trailing slash needed
  std::filesystem::path cache_dir;                           // the "hub" folder of the layout above
  std::chrono::milliseconds metadata_timeout{30'000};
  std::chrono::milliseconds download_timeout{std::chrono::hours(2)};
  // The user's hub access token, sent as a bearer token, but only while `endpoint` is
  // `official_endpoint`: a mirror (any other endpoint) is somebody else's server and never sees
  // it. Requests that leave the endpoint's origin (a redirect to a storage host) never carry it.
  std::optional<std::string> token;
  std::string official_endpoint = std::string(kOfficialHubEndpoint);
  // Set by an owner that may stop: once it holds true, a request under way ends within about
  // a second (kCancelled) and nothing is kept of a partial download.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Told of each file download (may be null).
  std::shared_ptr<DownloadProgress> progress;

  // Settings as the environment gives them: the endpoint from $HF_ENDPOINT (else the official
  // hub), the cache from default_hub_cache_dir(), the token from the file "token" beside the
  // cache's "hub" folder (first line, white space trimmed; none when absent or empty).
  [[nodiscard]] static HubSettings from_environment();
};

// Whether a model source names a local file or folder ("file:///path", or an absolute or
// relative path beginning "/", "./" or "../") rather than a hub repository ("org/name").
[[nodiscard]] bool is_local_model_source(std::string_view source);
// The local path of such a source ("file://" removed).
[[nodiscard]] std::filesystem::path local_model_path(std::string_view source);

// The hub cache folder the environment names: $HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else $HOME/.cache/huggingface/hub.
[[nodiscard]] std::filesystem::path default_hub_cache_dir();

class ModelHub {
 public:
  ModelHub(HubSettings settings, std::shared_ptr<base::HttpClient> http);
  ~ModelHub();

  // The cached file of `repo` ("org/name") at `revision`, without touching the network.
  // kNotFound when it is not cached.
  [[nodiscard]] base::Result<std::filesystem::path> cached(std::string_view repo,
                                                           std::string_view file,
                                                           std::string_view revision = "main") const;

  // The cached file, or else downloads it into the cache and returns its path.
  [[nodiscard]] base::Result<std::filesystem::path> get(std::string_view repo, std::string_view file,
                                                        std::string_view revision = "main");

 private:
  // "Bearer <token>" for a request to `url`, when the token may go there.
  [[nodiscard]] std::optional<std::string> authorization_for(std::string_view url) const;

  HubSettings settings_;
  std::shared_ptr<base::HttpClient> http_;
};

}  // namespace glimmerbox::audio::stt
