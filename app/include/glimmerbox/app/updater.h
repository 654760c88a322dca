#pragma once
// The application's updater: asks an update endpoint for a release, downloads it, checks its
// minisign signature against the build's public key and only then installs it in the package
// form the build declares.
//
// The endpoint answers 204 (or 404) when it has nothing to offer, else 200 with a JSON object:
//
//   {"version": "1.4.0", "notes": "...", "url": "https://.../glimmerbox-1.4.0.AppImage",
//    "signature": "<the minisign .sig file, as text or base64 of it>"}
//
// or the same "url" and "signature" under "platforms": {"linux-x86_64": {...}}. A release is
// offered only when its version is newer than the running one, unless the updater is built for
// a rollback (allow_downgrade). The download is written beside its destination and verified
// before it is moved there; a download whose signature does not match is deleted and nothing
// is installed.
//
// Package forms: "appimage" replaces the file at install_path (mode 0755) by an atomic rename;
// "deb" hands the verified package to dpkg (through pkexec unless the process runs as root).
//
// Thread-safety: an Updater is used by one task at a time; its calls block (run them on the
// blocking pool).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/app/minisign.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::app {

enum class PackageForm { kAppImage, kDeb };

// "appimage" or "deb"; anything else is an error naming the text.
[[nodiscard]] base::Result<PackageForm> parse_package_form(std::string_view text);

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in order; each already filled in (no {{...}} left)
  std::string public_key;              // minisign public key (base64 line or .pub text)
  std::string current_version;
  PackageForm package_form = PackageForm::kAppImage;
  std::filesystem::path install_path;  // kAppImage: the file replaced
  bool allow_downgrade = false;        // a rollback installs whatever version it is given
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
  std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
};

struct Release {
  std::string version;
  std::string notes;      // empty when the release has none
  std::string url;        // where the package is downloaded from
  std::string signature;  // the minisign .sig text
};

// Chunk length, then the length the server announced (none when it did not).
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// Whether `candidate` is a newer dotted version than `current` ("1.10.0" > "1.9.2"; a leading
// "v" and a "-pre" suffix are ignored for the numbers; equal numbers are not newer).
[[nodiscard]] bool version_is_newer(std::string_view candidate, std::string_view current);

class Updater {
 public:
  // Fails with "invalid url: <why>" when an endpoint is not an http(s) URL (http only for a
  // loopback host) and with "invalid public key: ..." when the key cannot be read.
  [[nodiscard]] static base::Result<Updater> build(UpdaterConfig config, std::shared_ptr<base::HttpClient> http);

  // A release newer than the running version (any version with allow_downgrade), or none.
  [[nodiscard]] base::Result<std::optional<Release>> check();
  // Downloads `release`, reporting each chunk, verifies its signature and installs it.
  [[nodiscard]] base::Result<void> download_and_install(const Release& release, const DownloadProgress& progress);

  [[nodiscard]] const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key, std::shared_ptr<base::HttpClient> http);
  [[nodiscard]] base::Result<void> install(const std::filesystem::path& package);

  UpdaterConfig config_;
  MinisignPublicKey key_;
  std::shared_ptr<base::HttpClient> http_;
};

}  // namespace glimmerbox::app
