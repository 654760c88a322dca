#include "glimmerbox/app/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "glimmerbox/app/service_commands.h"
#include "glimmerbox/app/service_endpoints.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

// The numbers of a dotted version: "v1.10.0-beta.2" gives 1, 10, 0.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::uint64_t> numbers;
  while (!text.empty()) {
    const std::string_view part = text.substr(0, text.find('.'));
    std::uint64_t value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    numbers.push_back(value);
    if (part.size() == text.size()) break;
    text.remove_prefix(part.size() + 1);
  }
  return numbers;
}

std::string release_text(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The .sig text: given as it is, or as base64 of it (the shell updater's release format).
std::string signature_text(const std::string& given) {
  if (given.starts_with("untrusted comment:")) return given;
  std::expected<std::string, std::string> decoded = decode_base64_strict(base::trim(given));
  return decoded ? *decoded : given;
}

base::Result<Release> parse_release(std::string_view body) {
  const Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return base::fail(base::ErrorCode::kInvalidInput, "the update endpoint's answer is not a JSON object");
  }
  Release release;
  release.version = release_text(json, "version");
  release.notes = release_text(json, "notes");
  const Json* source = &json;
  if (const auto platforms = json.find("platforms"); platforms != json.end() && platforms->is_object()) {
    const auto ours = platforms->find("linux-x86_64");
    if (ours == platforms->end() || !ours->is_object()) {
      return base::fail(base::ErrorCode::kNotFound, "the release has no package for linux-x86_64");
    }
    source = &*ours;
  }
  release.url = release_text(*source, "url");
  release.signature = signature_text(release_text(*source, "signature"));
  if (release.version.empty() || release.url.empty() || release.signature.empty()) {
    return base::fail(base::ErrorCode::kInvalidInput, "the release lacks its version, url or signature");
  }
  if (!secure_or_loopback(release.url)) {
    return base::fail(base::ErrorCode::kInvalidInput, "the release's download is not an https address");
  }
  return release;
}

// A private folder beside `near` (same file system, so the last step is a rename).
base::Result<std::filesystem::path> private_download_dir(const std::filesystem::path& near) {
  std::string pattern = (near / ".glimmerbox-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::fail(base::ErrorCode::kIo, "cannot create a download folder in " + near.string() + ": " +
                                                base::errno_text(errno));
  }
  return std::filesystem::path(pattern);
}

}  // namespace

base::Result<PackageForm> parse_package_form(std::string_view text) {
  if (text == "appimage") return PackageForm::kAppImage;
  if (text == "deb") return PackageForm::kDeb;
  return base::fail(base::ErrorCode::kInvalidInput, "unknown package form: " + std::string(text));
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
  std::vector<std::uint64_t> a = version_numbers(candidate);
  std::vector<std::uint64_t> b = version_numbers(current);
  a.resize(std::max(a.size(), b.size()));
  b.resize(a.size());
  return a > b;
}

Updater::Updater(UpdaterConfig config, MinisignPublicKey key, std::shared_ptr<base::HttpClient> http)
    : config_(std::move(config)), key_(key), http_(std::move(http)) {}

base::Result<Updater> Updater::build(UpdaterConfig config, std::shared_ptr<base::HttpClient> http) {
  for (const std::string& endpoint : config.endpoints) {
    if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
      return base::fail(base::ErrorCode::kInvalidInput, "invalid url: relative URL without a base: " + endpoint);
    }
    if (!secure_or_loopback(endpoint)) {
      return base::fail(base::ErrorCode::kInvalidInput, "invalid url: not an https address: " + endpoint);
    }
  }
  base::Result<MinisignPublicKey> key = parse_minisign_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  if (!http) http = std::make_shared<base::HttpClient>();
  return Updater(std::move(config), *key, std::move(http));
}

base::Result<std::optional<Release>> Updater::check() {
  if (config_.endpoints.empty()) return base::fail(base::ErrorCode::kUnavailable, "no update endpoint is configured");
  base::Error last(base::ErrorCode::kUnavailable, "no update endpoint answered");
  for (const std::string& endpoint : config_.endpoints) {
    base::HttpRequest request;
    request.url = endpoint;
    request.timeout = config_.check_timeout;
    request.connect_timeout = std::min(config_.check_timeout, std::chrono::milliseconds(10'000));
    request.follow_redirects = true;
    request.max_response_bytes = 1 << 20;
    request.headers.push_back({"Accept", "application/json"});
    base::Result<base::HttpResponse> response = http_->send(request);
    if (!response) {
      last = response.error();
      continue;
    }
    if (response->status == 204 || response->status == 404) return std::optional<Release>();
    if (response->status < 200 || response->status > 299) {
      last = base::Error(base::ErrorCode::kUnavailable,
                         "the update endpoint answered HTTP status " + std::to_string(response->status));
      continue;
    }
    base::Result<Release> release = parse_release(response->body);
    if (!release) return std::unexpected(release.error());
    if (!config_.allow_downgrade && !version_is_newer(release->version, config_.current_version)) {
      return std::optional<Release>();
    }
    return std::optional<Release>(std::move(*release));
  }
  return std::unexpected(last);
}

base::Result<void> Updater::download_and_install(const Release& release, const DownloadProgress& progress) {
  // The download lands beside the file it replaces (one rename installs it), or in a private
  // temporary folder for a package that a package manager installs.
  const std::filesystem::path near = config_.package_form == PackageForm::kAppImage
                                         ? config_.install_path.parent_path()
                                         : std::filesystem::temp_directory_path();
  base::Result<std::filesystem::path> folder = private_download_dir(near.empty() ? "." : near);
  if (!folder) return std::unexpected(folder.error());
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{*folder};
  const std::filesystem::path package = *folder / (config_.package_form == PackageForm::kDeb ? "update.deb" : "update");

  base::HttpRequest request;
  request.url = release.url;
  request.timeout = config_.download_timeout;
  request.follow_redirects = true;
  request.max_response_bytes = config_.max_download_bytes;
  request.on_chunk = progress;
  base::Result<base::HttpResponse> downloaded = http_->download_to_file(request, package);
  if (!downloaded) return std::unexpected(downloaded.error());

  // Nothing is installed, and nothing is kept, unless the signature holds.
  if (auto verified = verify_minisign_file(key_, release.signature, package); !verified) {
    return std::unexpected(verified.error());
  }
  return install(package);
}

base::Result<void> Updater::install(const std::filesystem::path& package) {
  if (config_.package_form == PackageForm::kDeb) {
    base::ProcessOptions dpkg;
    if (::geteuid() == 0) {
      dpkg.program = "dpkg";
      dpkg.args = {"-i", package.string()};
    } else {
      dpkg.program = "pkexec";
      dpkg.args = {"dpkg", "-i", package.string()};
    }
    base::Result<base::ProcessOutput> ran = base::run_process(dpkg, std::chrono::minutes(10));
    if (!ran) return std::unexpected(ran.error());
    if (auto ok = base::check_success(dpkg.program, *ran); !ok) {
      return base::fail(base::ErrorCode::kIo, ok.error().message + ": " + std::string(base::trim(ran->err)));
    }
    return {};
  }
  if (config_.install_path.empty()) return base::fail(base::ErrorCode::kInvalidInput, "no install path is configured");
  if (::chmod(package.c_str(), 0755) != 0) {
    return base::fail(base::ErrorCode::kIo, "cannot make the update executable: " + base::errno_text(errno));
  }
  if (::rename(package.c_str(), config_.install_path.c_str()) != 0) {
    return base::fail(base::ErrorCode::kIo,
                      "cannot replace " + config_.install_path.string() + ": " + base::errno_text(errno));
  }
  return {};
}

}  // namespace glimmerbox::app
