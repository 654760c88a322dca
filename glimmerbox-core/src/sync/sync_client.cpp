#include "glimmerbox/core/sync/sync_client.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits.h>
#include <memory>
#include <system_error>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/percent_decode.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/base/uuid.h"
#include "sync_url.h"

namespace glimmerbox::base {

// Blob types read by their names; any other name makes the answer unreadable.
template <>
struct JsonCodec<core::sync::BlobType> {
  static nlohmann::ordered_json write(core::sync::BlobType type) { return std::string(core::sync::blob_type_name(type)); }
  static Result<core::sync::BlobType> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    if (!json.is_string()) return fail(context.invalid_type(json, "a blob type"));
    auto type = core::sync::blob_type_from_name(*json.get_ptr<const std::string*>());
    if (!type) return fail(context.invalid_value(json, "a blob type"));
    return *type;
  }
};

}  // namespace glimmerbox::base

namespace glimmerbox::core::sync {

namespace {

constexpr std::string_view kClientLogTarget = "glimmerbox_core::sync::client";
constexpr int kAttempts = 3;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kApiTimeout = std::chrono::seconds(30);
constexpr auto kTransferTimeout = std::chrono::seconds(120);
constexpr std::size_t kTransferMaxBytes = std::size_t{1} << 30;

std::shared_ptr<spdlog::logger> client_log() { return base::logger(kClientLogTarget); }

// "2s", "4s"; shortened units in tests read "20ms".
std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

std::chrono::milliseconds retry_wait(const SyncClientConfig& config, int attempt_index) {
  return config.retry_unit * (1 << attempt_index);
}

std::string status_text(int status) { return std::to_string(status) + " " + std::string(base::http_reason_phrase(status)); }

template <class T>
SyncResult<T> parse_answer(std::string_view body) {
  base::Result<T> parsed = base::parse_json_as<T>(body);
  if (!parsed) {
    return sync_fail(SyncErrorKind::kSerialization,
                     "failed to parse response: " + parsed.error().message + " - body: " + std::string(body));
  }
  return std::move(*parsed);
}

// One HTTP answer of the API mapped to the expected record.
template <class T>
SyncResult<T> handle_response(const base::HttpResponse& answer) {
  if (answer.status == 401) return sync_fail(SyncErrorKind::kAuth, "unauthorized");
  if (answer.status == 403) {
    base::Result<ApiError> error = base::parse_json_as<ApiError>(answer.body);
    if (error && error->error) return sync_fail(SyncErrorKind::kServer, *error->error);
    return sync_fail(SyncErrorKind::kServer, "forbidden");
  }
  return parse_answer<T>(answer.body);
}

// A member that the record reader takes as absent but the format refuses: null.
bool member_is_null(std::string_view body, std::string_view member) {
  base::Result<base::JsonDocument> document = base::parse_json_strict(body);
  if (!document || !document->value().is_object()) return false;
  auto found = document->value().find(std::string(member));
  return found != document->value().end() && found->is_null();
}

struct DownloadResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::vector<DownloadBlob>> blobs;
  static constexpr auto json_fields = std::make_tuple(base::json_field("success", &DownloadResponse::success),
                                                      base::json_field("error", &DownloadResponse::error),
                                                      base::json_field("blobs", &DownloadResponse::blobs));
};

struct DevicesResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::vector<SyncDevice>> devices;
  static constexpr auto json_fields = std::make_tuple(base::json_field("success", &DevicesResponse::success),
                                                      base::json_field("error", &DevicesResponse::error),
                                                      base::json_field("devices", &DevicesResponse::devices));
};

struct UploadResponse {
  bool success = false;
  std::optional<std::string> blob_id;
  std::optional<std::string> upload_url;
  std::optional<std::uint32_t> expires_in;
  std::optional<std::string> error;
  std::optional<std::string> code;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("success", &UploadResponse::success), base::json_field("blob_id", &UploadResponse::blob_id),
      base::json_field("upload_url", &UploadResponse::upload_url),
      base::json_field("expires_in", &UploadResponse::expires_in), base::json_field("error", &UploadResponse::error),
      base::json_field("code", &UploadResponse::code));
};

struct CompleteResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> storage_used;
  std::optional<std::uint64_t> storage_limit;
  static constexpr auto json_fields = std::make_tuple(base::json_field("success", &CompleteResponse::success),
                                                      base::json_field("error", &CompleteResponse::error),
                                                      base::json_field("storage_used", &CompleteResponse::storage_used),
                                                      base::json_field("storage_limit", &CompleteResponse::storage_limit));
};

std::string server_message(const std::optional<std::string>& error, std::string_view fallback) {
  return error ? *error : std::string(fallback);
}

}  // namespace

struct SyncClient::Impl {
  base::HttpClient api;
  base::HttpClient transfer;
  bool loopback_service = false;
};

std::string sync_api_url_setting() {
  const char* value = std::getenv("GLIMMERBOX_SYNC_API_URL");
  if (value != nullptr && *value != '\0' && base::is_valid_utf8(value)) return value;
  return std::string(kBuiltInSyncApiUrl);
}

SyncClientConfig SyncClientConfig::make(std::string token, std::string device_id, std::string device_name,
                                        std::string device_os) {
  SyncClientConfig config;
  config.api_base_url = sync_api_url_setting();
  config.token = std::move(token);
  config.device_id = std::move(device_id);
  config.device_name = std::move(device_name);
  config.device_os = std::move(device_os);
  return config;
}

std::string get_or_create_machine_id(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "machine_id";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string_view trimmed = base::trim(text, " \t\r\n\f\v");
      if (!trimmed.empty() && base::is_valid_utf8(trimmed)) return std::string(trimmed);
    }
  }
  const std::string id = base::random_uuid_v4();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  (void)base::replace_file(path, id);
  return id;
}

std::string device_host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "Unknown";
  return base::utf8_lossy(name.data());
}

bool is_loopback_url(std::string_view url) {
  const std::optional<ParsedUrl> parsed = parse_url(url);
  return parsed && host_is_loopback(parsed->host);
}

SyncResult<std::shared_ptr<SyncClient>> SyncClient::create(SyncClientConfig config) {
  const std::optional<ParsedUrl> parsed = parse_url(config.api_base_url);
  const bool loopback = parsed && host_is_loopback(parsed->host);
  if (!parsed || (parsed->scheme != "https" && !(parsed->scheme == "http" && loopback))) {
    return sync_fail(SyncErrorKind::kNetwork,
                     "failed to create HTTP client: the sync service address must be https (http only to a loopback "
                     "host)");
  }
  auto impl = std::make_unique<Impl>();
  impl->loopback_service = loopback;
  return std::shared_ptr<SyncClient>(new SyncClient(std::move(config), std::move(impl)));
}

SyncClient::SyncClient(SyncClientConfig config, std::unique_ptr<Impl> impl)
    : config_(std::move(config)), impl_(std::move(impl)) {}

SyncClient::~SyncClient() = default;

SyncResult<void> SyncClient::check_presigned_url(std::string_view url, std::string_view what) const {
  const std::optional<ParsedUrl> parsed = parse_url(url);
  if (!parsed) return sync_fail(SyncErrorKind::kServer, "refused " + std::string(what) + ": not a URL");
  if (host_is_loopback(parsed->host)) {
    if (impl_->loopback_service) return {};
    return sync_fail(SyncErrorKind::kServer,
                     "refused " + std::string(what) + " on host " + parsed->host + ": a loopback address");
  }
  if (parsed->scheme != "https") {
    return sync_fail(SyncErrorKind::kServer,
                     "refused " + std::string(what) + " on host " + parsed->host + ": not https");
  }
  if (host_is_private(parsed->host)) {
    return sync_fail(SyncErrorKind::kServer,
                     "refused " + std::string(what) + " on host " + parsed->host + ": a private address");
  }
  return {};
}

namespace {

base::HttpRequest api_request(const SyncClientConfig& config, std::string method, std::string_view path) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = config.api_base_url + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + config.token});
  request.connect_timeout = kConnectTimeout;
  request.timeout = kApiTimeout;
  return request;
}

// Sends one request on the blocking pool. The request is shared, not copied, by the attempts
// of a request that is tried again: its body may be a chunk's mebibyte or its tokens.
base::Task<base::Result<base::HttpResponse>> send_on_pool(base::HttpClient& client,
                                                          std::shared_ptr<const base::HttpRequest> request) {
  auto sending = base::spawn_blocking([&client, request = std::move(request)] { return client.send(*request); });
  co_return co_await std::move(sending);
}

// Up to three attempts of an API request; only a request without an answer is tried again.
base::Task<SyncResult<base::HttpResponse>> send_with_retry(base::HttpClient& client, const SyncClientConfig& config,
                                                           base::HttpRequest request_made, std::string_view path) {
  const auto request = std::make_shared<const base::HttpRequest>(std::move(request_made));
  SyncError last{SyncErrorKind::kNetwork, "no attempt made"};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      const auto wait = retry_wait(config, attempt);
      client_log()->warn("{} {} retry {}/{} after {}", request->method, path, attempt + 1, kAttempts, wait_text(wait));
      auto sleeping = base::sleep_for(wait);
      co_await std::move(sleeping);
    }
    auto sending = send_on_pool(client, request);
    base::Result<base::HttpResponse> answer = co_await std::move(sending);
    if (answer) co_return std::move(*answer);
    last = SyncError{SyncErrorKind::kNetwork, answer.error().message};
  }
  co_return sync_fail(std::move(last));
}

// The body of a refused transfer for its message: at most 500 bytes, cut before a character.
std::string transfer_body(std::string_view body, std::size_t cap) {
  const std::string valid = base::utf8_lossy(body);
  if (cap == 0 || valid.size() <= cap) return valid;
  return std::string(base::utf8_prefix(valid, cap));
}

}  // namespace

base::Task<SyncResult<InitResponse>> SyncClient::init(std::optional<WrappedMasterKey> wrapped) {
  nlohmann::ordered_json body = {{"device_id", config_.device_id},
                                 {"device_name", config_.device_name},
                                 {"device_os", config_.device_os}};
  if (config_.app_version) body["app_version"] = *config_.app_version;
  if (wrapped) {
    body["encrypted_master_key"] = wrapped->encrypted_master_key;
    body["master_key_nonce"] = wrapped->master_key_nonce;
    body["salt"] = wrapped->salt;
  }
  base::HttpRequest request = api_request(config_, "POST", "/init");
  request.headers.push_back({"X-Device-Id", config_.device_id});
  request.body = base::JsonBody{base::dump_json(body)};
  auto sending = send_with_retry(impl_->api, config_, std::move(request), "/init");
  SyncResult<base::HttpResponse> answer = co_await std::move(sending);
  if (!answer) co_return sync_fail(std::move(answer.error()));
  co_return handle_response<InitResponse>(*answer);
}

std::string upload_request_body(const UploadRequest& upload) {
  nlohmann::ordered_json body = {{"blob_type", std::string(blob_type_name(upload.blob_type))},
                                 {"time_start", upload.time_start},
                                 {"time_end", upload.time_end},
                                 {"size_bytes", upload.size_bytes},
                                 {"checksum", upload.checksum},
                                 {"device_id", upload.device_id},
                                 {"key_version", upload.key_version},
                                 {"encryption_nonce", upload.encryption_nonce}};
  std::string text = base::dump_json(body);
  if (!upload.search_tokens.empty()) {
    // A chunk has thousands of tokens: their base64 needs no escaping in JSON, so it is
    // written straight after the other fields (the text the JSON library would make) rather
    // than made a string per token and copied into the library's array.
    text.pop_back();  // the object's closing brace
    text += ",\"search_tokens\":";
    append_base64_array(text, upload.search_tokens);
    text += '}';
  }
  return text;
}

base::Task<SyncResult<UploadTarget>> SyncClient::request_upload(UploadRequest upload) {
  base::HttpRequest request = api_request(config_, "POST", "/upload");
  request.headers.push_back({"X-Device-Id", config_.device_id});
  request.body = base::JsonBody{upload_request_body(upload)};
  auto sending = send_with_retry(impl_->api, config_, std::move(request), "/upload");
  SyncResult<base::HttpResponse> answer = co_await std::move(sending);
  if (!answer) co_return sync_fail(std::move(answer.error()));
  SyncResult<UploadResponse> parsed = handle_response<UploadResponse>(*answer);
  if (!parsed) co_return sync_fail(std::move(parsed.error()));
  if (!parsed->success) co_return sync_fail(SyncErrorKind::kServer, server_message(parsed->error, "upload request failed"));
  if (!parsed->blob_id) co_return sync_fail(SyncErrorKind::kServer, "missing blob_id");
  if (!parsed->upload_url) co_return sync_fail(SyncErrorKind::kServer, "missing upload_url");
  co_return UploadTarget{std::move(*parsed->blob_id), std::move(*parsed->upload_url)};
}

namespace {

// The attempts of one presigned transfer, all sending `request`.
base::Task<SyncResult<std::string>> transfer_with_retry(base::HttpClient& client, const SyncClientConfig& config,
                                                        base::HttpRequest request_made, std::string_view failure,
                                                        std::string_view retry, std::size_t body_cap) {
  const auto request = std::make_shared<const base::HttpRequest>(std::move(request_made));
  SyncError last{SyncErrorKind::kNetwork, "no attempt made"};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      const auto wait = retry_wait(config, attempt);
      client_log()->warn("{} retry {}/{} after {}", retry, attempt + 1, kAttempts, wait_text(wait));
      auto sleeping = base::sleep_for(wait);
      co_await std::move(sleeping);
    }
    auto sending = send_on_pool(client, request);
    base::Result<base::HttpResponse> answer = co_await std::move(sending);
    if (!answer) {
      last = SyncError{SyncErrorKind::kNetwork, answer.error().message};
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
    last = SyncError{SyncErrorKind::kServer, std::string(failure) + " failed with status: " + status_text(answer->status) +
                                                 " body: " + transfer_body(answer->body, body_cap)};
    if (answer->status >= 400 && answer->status <= 499) break;
  }
  co_return sync_fail(std::move(last));
}

}  // namespace

base::Task<SyncResult<void>> SyncClient::upload_to_presigned_url(std::string url, std::string ciphertext) {
  if (auto checked = check_presigned_url(url, "upload_url"); !checked) co_return sync_fail(std::move(checked.error()));
  base::HttpRequest request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers.push_back({"x-upsert", "true"});
  request.body = base::RawBody{std::move(ciphertext), "application/octet-stream"};
  request.connect_timeout = kConnectTimeout;
  request.timeout = kTransferTimeout;
  auto sending = transfer_with_retry(impl_->transfer, config_, std::move(request), "S3 upload", "upload", 0);
  SyncResult<std::string> done = co_await std::move(sending);
  if (!done) co_return sync_fail(std::move(done.error()));
  co_return SyncResult<void>();
}

base::Task<SyncResult<UploadedBlob>> SyncClient::complete_upload(std::string blob_id) {
  base::HttpRequest request = api_request(config_, "POST", "/upload/complete");
  request.headers.push_back({"X-Device-Id", config_.device_id});
  request.body = base::JsonBody{base::dump_json(nlohmann::ordered_json{{"blob_id", blob_id}})};
  auto sending = send_with_retry(impl_->api, config_, std::move(request), "/upload/complete");
  SyncResult<base::HttpResponse> answer = co_await std::move(sending);
  if (!answer) co_return sync_fail(std::move(answer.error()));
  SyncResult<CompleteResponse> parsed = handle_response<CompleteResponse>(*answer);
  if (!parsed) co_return sync_fail(std::move(parsed.error()));
  if (!parsed->success) co_return sync_fail(SyncErrorKind::kServer, server_message(parsed->error, "complete upload failed"));
  co_return UploadedBlob{std::move(blob_id), parsed->storage_used.value_or(0), parsed->storage_limit.value_or(0)};
}

base::Task<SyncResult<std::vector<DownloadBlob>>> SyncClient::list_blobs(SyncDownloadFilter filter) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (filter.blob_ids) body["blob_ids"] = *filter.blob_ids;
  nlohmann::ordered_json range = nlohmann::ordered_json::object();
  if (filter.time_start) range["start"] = *filter.time_start;
  if (filter.time_end) range["end"] = *filter.time_end;
  body["time_range"] = std::move(range);
  if (filter.blob_types) {
    nlohmann::ordered_json types = nlohmann::ordered_json::array();
    for (BlobType type : *filter.blob_types) types.push_back(std::string(blob_type_name(type)));
    body["blob_types"] = std::move(types);
  }
  if (filter.limit) body["limit"] = *filter.limit;
  base::HttpRequest request = api_request(config_, "POST", "/download");
  request.headers.push_back({"X-Device-Id", config_.device_id});
  request.body = base::JsonBody{base::dump_json(body)};
  auto sending = send_with_retry(impl_->api, config_, std::move(request), "/download");
  SyncResult<base::HttpResponse> answer = co_await std::move(sending);
  if (!answer) co_return sync_fail(std::move(answer.error()));
  SyncResult<DownloadResponse> parsed = handle_response<DownloadResponse>(*answer);
  if (!parsed) co_return sync_fail(std::move(parsed.error()));
  if (member_is_null(answer->body, "blobs")) {
    co_return sync_fail(SyncErrorKind::kSerialization,
                        "failed to parse response: invalid type: null, expected a sequence - body: " + answer->body);
  }
  if (!parsed->success) co_return sync_fail(SyncErrorKind::kServer, server_message(parsed->error, "download request failed"));
  co_return parsed->blobs ? std::move(*parsed->blobs) : std::vector<DownloadBlob>{};
}

base::Task<SyncResult<std::string>> SyncClient::fetch_presigned(std::string url) {
  if (auto checked = check_presigned_url(url, "download_url"); !checked) co_return sync_fail(std::move(checked.error()));
  base::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.connect_timeout = kConnectTimeout;
  request.timeout = kTransferTimeout;
  request.max_response_bytes = kTransferMaxBytes;
  auto fetching = transfer_with_retry(impl_->transfer, config_, std::move(request), "S3 download", "download", 500);
  co_return co_await std::move(fetching);
}

base::Task<SyncResult<StatusResponse>> SyncClient::get_status() {
  base::HttpRequest request = api_request(config_, "GET", "/status");
  request.headers.push_back({"X-Device-Id", config_.device_id});
  auto sending = send_with_retry(impl_->api, config_, std::move(request), "/status");
  SyncResult<base::HttpResponse> answer = co_await std::move(sending);
  if (!answer) co_return sync_fail(std::move(answer.error()));
  SyncResult<StatusResponse> parsed = handle_response<StatusResponse>(*answer);
  if (!parsed) co_return sync_fail(std::move(parsed.error()));
  if (!parsed->success) co_return sync_fail(SyncErrorKind::kServer, server_message(parsed->error, "status request failed"));
  if (!parsed->quota) co_return sync_fail(SyncErrorKind::kServer, "missing quota");
  if (!parsed->stats) co_return sync_fail(SyncErrorKind::kServer, "missing stats");
  co_return std::move(*parsed);
}

base::Task<SyncResult<std::vector<SyncDevice>>> SyncClient::list_devices() {
  base::HttpRequest request = api_request(config_, "GET", "/devices");
  request.headers.push_back({"X-Device-Id", config_.device_id});
  auto sending = send_with_retry(impl_->api, config_, std::move(request), "/devices");
  SyncResult<base::HttpResponse> answer = co_await std::move(sending);
  if (!answer) co_return sync_fail(std::move(answer.error()));
  SyncResult<DevicesResponse> parsed = handle_response<DevicesResponse>(*answer);
  if (!parsed) co_return sync_fail(std::move(parsed.error()));
  if (member_is_null(answer->body, "devices")) {
    co_return sync_fail(SyncErrorKind::kSerialization,
                        "failed to parse response: invalid type: null, expected a sequence - body: " + answer->body);
  }
  if (!parsed->success) co_return sync_fail(SyncErrorKind::kServer, server_message(parsed->error, "list devices failed"));
  co_return parsed->devices ? std::move(*parsed->devices) : std::vector<SyncDevice>{};
}

namespace {

base::Task<SyncResult<void>> send_delete(base::HttpClient& client, base::HttpRequest request, std::string_view fallback) {
  auto sending = send_on_pool(client, std::make_shared<const base::HttpRequest>(std::move(request)));
  base::Result<base::HttpResponse> answer = co_await std::move(sending);
  if (!answer) co_return sync_fail(SyncErrorKind::kNetwork, answer.error().message);
  if (answer->status >= 200 && answer->status <= 299) co_return SyncResult<void>();
  base::Result<ApiError> error = base::parse_json_as<ApiError>(answer->body);
  if (!error) co_return sync_fail(SyncErrorKind::kServer, "unknown error");
  co_return sync_fail(SyncErrorKind::kServer, server_message(error->error, fallback));
}

}  // namespace

base::Task<SyncResult<void>> SyncClient::remove_device(std::string device_id) {
  base::HttpRequest request =
      api_request(config_, "DELETE", "/devices?device_id=" + base::percent_encode(device_id));
  auto sending = send_delete(impl_->api, std::move(request), "remove device failed");
  co_return co_await std::move(sending);
}

base::Task<SyncResult<void>> SyncClient::delete_all_data() {
  base::HttpRequest request = api_request(config_, "DELETE", "/data");
  auto sending = send_delete(impl_->api, std::move(request), "delete all data failed");
  co_return co_await std::move(sending);
}

}  // namespace glimmerbox::core::sync
