#include "glimmerbox/audio/stt/model_hub.h"

#include <charconv>

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process_env.h"

namespace glimmerbox::audio::stt {
namespace {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::fail;
using base::Result;

constexpr std::string_view kModelHubLogTarget = "glimmerbox_audio::transcription::model_hub";

std::string env_or_empty(const char* name) { return base::process_env(name).value_or(std::string()); }

// "org/name" -> "models--org--name". Each part must be a plain name: the repo id goes into a
// path, and a ".." or a second "/" would lead it out of the cache.
Result<fs::path> repo_folder(const fs::path& cache, std::string_view repo) {
  const auto slash = repo.find('/');
  const auto plain = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
           part.find('\\') == std::string_view::npos;
  };
  if (slash == std::string_view::npos || !plain(repo.substr(0, slash)) || !plain(repo.substr(slash + 1))) {
    return fail(ErrorCode::kInvalidInput, fmt::format("invalid model repository id: {}", repo));
  }
  return cache / fmt::format("models--{}--{}", repo.substr(0, slash), repo.substr(slash + 1));
}

bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// File names may name a subfolder of the repository ("onnx/model.onnx"), never leave it.
Result<void> check_file_name(std::string_view file) {
  if (file.empty() || file.front() == '/') {
    return fail(ErrorCode::kInvalidInput, fmt::format("invalid model file name: {}", file));
  }
  for (const auto& part : fs::path(std::string(file))) {
    if (!plain_component(part.string())) {
      return fail(ErrorCode::kInvalidInput, fmt::format("invalid model file name: {}", file));
    }
  }
  return {};
}

bool is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The ETag as the hub sends it: maybe weak ("W/"), quoted.
std::string clean_etag(std::string_view raw) {
  if (raw.starts_with("W/")) raw.remove_prefix(2);
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  return std::string(raw);
}

Result<std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorCode::kIo, fmt::format("cannot read {}", path.string()));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto n = in.gcount();
    if (n > 0) {
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(n));
    }
  }
  if (in.bad()) return fail(ErrorCode::kIo, fmt::format("cannot read {}", path.string()));
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  std::string hex(digest.size() * 2, '\0');
  sodium_bin2hex(hex.data(), hex.size() + 1, digest.data(), digest.size());
  return hex;
}

// The origin ("scheme://host[:port]") of an absolute URL, for redirects given as a path.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto path_start = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path_start));
}

std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

}  // namespace

HubSettings HubSettings::from_environment() {
  HubSettings settings;
  if (auto endpoint = env_or_empty("HF_ENDPOINT"); !endpoint.empty()) settings.endpoint = std::move(endpoint);
  settings.cache_dir = default_hub_cache_dir();
  std::ifstream file(settings.cache_dir.parent_path() / "token");
  std::string line;
  if (file && std::getline(file, line)) {
    if (auto token = trim_ascii_space(line); !token.empty()) settings.token = std::move(token);
  }
  return settings;
}

bool is_local_model_source(std::string_view source) {
  return source.starts_with("file://") || source.starts_with('/') || source.starts_with("./") ||
         source.starts_with("../");
}

fs::path local_model_path(std::string_view source) {
  if (source.starts_with("file://")) source.remove_prefix(7);
  return fs::path(std::string(source));
}

fs::path default_hub_cache_dir() {
  if (auto hub = env_or_empty("HF_HUB_CACHE"); !hub.empty()) return hub;
  if (auto home = env_or_empty("HF_HOME"); !home.empty()) return fs::path(home) / "hub";
  if (auto xdg = env_or_empty("XDG_CACHE_HOME"); !xdg.empty()) return fs::path(xdg) / "huggingface" / "hub";
  return fs::path(env_or_empty("HOME")) / ".cache" / "huggingface" / "hub";
}

ModelHub::ModelHub(HubSettings settings, std::shared_ptr<base::HttpClient> http)
    : settings_(std::move(settings)), http_(std::move(http)) {
  if (settings_.cache_dir.empty()) settings_.cache_dir = default_hub_cache_dir();
  settings_.endpoint = without_trailing_slashes(std::move(settings_.endpoint));
  settings_.official_endpoint = without_trailing_slashes(std::move(settings_.official_endpoint));
}

std::optional<std::string> ModelHub::authorization_for(std::string_view url) const {
  if (!settings_.token || settings_.token->empty() || settings_.endpoint != settings_.official_endpoint) {
    return std::nullopt;
  }
  // Same origin only: "https://hub.example" must not match "https://hub.example.evil".
  if (origin_of(url) != origin_of(settings_.endpoint)) return std::nullopt;
  return "Bearer " + *settings_.token;
}

ModelHub::~ModelHub() = default;

Result<fs::path> ModelHub::cached(std::string_view repo, std::string_view file,
                                  std::string_view revision) const {
  auto folder = repo_folder(settings_.cache_dir, repo);
  if (!folder) return fail(folder.error());
  if (auto checked = check_file_name(file); !checked) return fail(checked.error());
  if (!plain_component(revision)) {
    return fail(ErrorCode::kInvalidInput, fmt::format("invalid revision: {}", revision));
  }
  std::string commit(revision);
  if (!is_hex(revision, 40)) {
    std::ifstream ref(*folder / "refs" / std::string(revision));
    if (!ref || !std::getline(ref, commit) || !is_hex(commit, 40)) {
      return fail(ErrorCode::kNotFound, fmt::format("{} of {} is not cached", file, repo));
    }
  }
  const fs::path path = *folder / "snapshots" / commit / std::string(file);
  std::error_code ec;
  // exists() follows the snapshot's link: a link whose blob is gone is not a cached file.
  if (!fs::is_regular_file(path, ec)) {
    return fail(ErrorCode::kNotFound, fmt::format("{} of {} is not cached", file, repo));
  }
  return path;
}

Result<fs::path> ModelHub::get(std::string_view repo, std::string_view file, std::string_view revision) {
  const auto log = base::logger(kModelHubLogTarget);
  if (auto hit = cached(repo, file, revision)) {
    log->debug("model found at {}", hit->string());
    return hit;
  } else if (hit.error().code != ErrorCode::kNotFound) {
    return hit;
  }
  auto folder = repo_folder(settings_.cache_dir, repo);
  if (!folder) return fail(folder.error());

  // Metadata first, without following the redirect: the hub's first answer carries the commit
  // and, for large files, the SHA-256 in X-Linked-Etag; the storage host it redirects to does not.
  const std::string url = fmt::format("{}/{}/resolve/{}/{}", settings_.endpoint, repo, revision, file);
  base::HttpRequest head;
  head.method = "HEAD";
  head.url = url;
  head.headers.push_back({"Accept-Encoding", "identity"});
  head.timeout = settings_.metadata_timeout;
  head.cancel = settings_.cancel;
  if (auto auth = authorization_for(head.url)) head.headers.push_back({"Authorization", std::move(*auth)});
  auto meta = http_->send(head);
  if (!meta) return fail(meta.error().prefixed(fmt::format("fetching {} of {}: ", file, repo)));
  if (meta->status < 200 || meta->status >= 400) {
    const ErrorCode code = meta->status == 404                         ? ErrorCode::kNotFound
                           : meta->status == 401 || meta->status == 403 ? ErrorCode::kPermissionDenied
                                                                          : ErrorCode::kUnavailable;
    return fail(code, fmt::format("fetching {} of {}: the hub answered HTTP {}", file, repo, meta->status));
  }
  const auto commit = meta->header("x-repo-commit");
  if (!commit || !is_hex(*commit, 40)) {
    return fail(ErrorCode::kUnavailable, fmt::format("fetching {} of {}: the hub sent no commit id", file, repo));
  }
  auto etag_header = meta->header("x-linked-etag");
  if (!etag_header) etag_header = meta->header("etag");
  const std::string etag = etag_header ? clean_etag(*etag_header) : std::string();
  if (!plain_component(etag) || etag.find('\\') != std::string::npos) {
    return fail(ErrorCode::kUnavailable, fmt::format("fetching {} of {}: the hub sent no usable ETag", file, repo));
  }
  std::string download_url = url;
  if (meta->status >= 300) {
    const auto location = meta->header("location");
    if (!location || location->empty()) {
      return fail(ErrorCode::kUnavailable,
                  fmt::format("fetching {} of {}: redirect without a location", file, repo));
    }
    download_url = location->starts_with('/') ? origin_of(settings_.endpoint) + std::string(*location)
                                              : std::string(*location);
  }

  const fs::path blobs = *folder / "blobs";
  const fs::path blob = blobs / etag;
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return fail(ErrorCode::kIo, fmt::format("cannot create {}: {}", blobs.string(), ec.message()));
  if (!fs::is_regular_file(blob, ec)) {
    log->info("downloading model {}", file);
    const fs::path incomplete = blob.string() + ".incomplete";
    base::HttpRequest get;
    get.url = download_url;
    get.follow_redirects = true;
    get.timeout = settings_.download_timeout;
    get.cancel = settings_.cancel;
    get.max_response_bytes = std::size_t{64} << 30;
    if (auto auth = authorization_for(get.url)) get.headers.push_back({"Authorization", std::move(*auth)});
    if (settings_.progress) {
      std::optional<std::uint64_t> total;
      auto size = meta->header("x-linked-size");
      if (!size) size = meta->header("content-length");
      if (size) {
        std::uint64_t n = 0;
        const auto* end = size->data() + size->size();
        if (auto [at, err] = std::from_chars(size->data(), end, n); err == std::errc() && at == end) total = n;
      }
      settings_.progress->begin(std::string(file), incomplete, total);
    }
    auto fetched = http_->download_to_file(get, incomplete);
    if (settings_.progress) settings_.progress->end();
    if (!fetched) {
      fs::remove(incomplete, ec);
      return fail(fetched.error().prefixed(fmt::format("downloading {} of {}: ", file, repo)));
    }
    // A large file's ETag is the SHA-256 of its content; small files carry a git object id,
    // which is not a digest of the bytes alone and is not checked.
    if (is_hex(etag, 64)) {
      auto digest = sha256_file(incomplete);
      if (!digest || *digest != etag) {
        fs::remove(incomplete, ec);
        return fail(ErrorCode::kIo,
                    fmt::format("downloading {} of {}: SHA-256 {} does not match the hub's {}", file, repo,
                                digest ? *digest : digest.error().message, etag));
      }
    }
    fs::rename(incomplete, blob, ec);
    if (ec) return fail(ErrorCode::kIo, fmt::format("cannot store {}: {}", blob.string(), ec.message()));
    log->info("model downloaded {}", file);
  }

  const fs::path link = *folder / "snapshots" / std::string(*commit) / std::string(file);
  fs::create_directories(link.parent_path(), ec);
  if (ec) return fail(ErrorCode::kIo, fmt::format("cannot create {}: {}", link.parent_path().string(), ec.message()));
  const fs::path target = fs::relative(blob, link.parent_path(), ec);
  if (ec) return fail(ErrorCode::kIo, fmt::format("cannot link {}: {}", link.string(), ec.message()));
  const fs::path tmp_link = link.string() + ".tmp";
  fs::remove(tmp_link, ec);
  fs::create_symlink(target, tmp_link, ec);
  if (!ec) fs::rename(tmp_link, link, ec);
  if (ec) return fail(ErrorCode::kIo, fmt::format("cannot link {}: {}", link.string(), ec.message()));
  if (!is_hex(revision, 40)) {
    const fs::path ref = *folder / "refs" / std::string(revision);
    fs::create_directories(ref.parent_path(), ec);
    if (auto written = base::replace_file(ref, *commit); !written) return fail(written.error());
  }
  return link;
}

void DownloadProgress::begin(std::string file, fs::path partial, std::optional<std::uint64_t> total) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
  partial_ = std::move(partial);
  total_ = total;
}

void DownloadProgress::end() {
  std::lock_guard lock(mutex_);
  file_.clear();
  partial_.clear();
  total_.reset();
}

DownloadProgress::Snapshot DownloadProgress::snapshot() const {
  Snapshot out;
  fs::path partial;
  {
    std::lock_guard lock(mutex_);
    out.file = file_;
    out.total = total_;
    partial = partial_;
  }
  if (out.file.empty()) return out;
  // The client writes beside the destination until the body is complete.
  std::error_code ec;
  for (const fs::path& candidate : {fs::path(partial.string() + ".part"), partial}) {
    const auto size = fs::file_size(candidate, ec);
    if (!ec) {
      out.done = size;
      break;
    }
  }
  return out;
}

}  // namespace glimmerbox::audio::stt
