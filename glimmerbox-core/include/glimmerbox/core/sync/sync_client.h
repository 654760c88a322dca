#pragma once
// The HTTP side of the cloud sync: the device identity, the calls to the sync service's API
// and the raw transfers to and from its presigned storage URLs.
//
// Every API call goes to `api_base_url` followed by its path, with "Authorization: Bearer
// <token>" and "X-Device-Id"; POST and GET are tried at most 3 times, waiting 2 and 4 retry
// units (seconds by default) between attempts, and only when no answer came; every answer is
// mapped once: 401 is kAuth "unauthorized", 403 kServer with the error body's text (else
// "forbidden"), anything else is parsed as the expected record ("failed to parse response: {}
// - body: {}" otherwise). The two DELETEs are sent once. Transfers to presigned URLs carry no
// credential, have their own retries (2xx done, 4xx fails at once, others retried) and a
// 120-second limit per attempt; API calls have 30 seconds. Every request also has a 10-second
// connect limit.
//
// Presigned URLs come from the service's answers and are checked before anything is sent to
// them: https to a public host, or, only when the service itself is on a loopback address (a
// local stand-in), any URL on a loopback host. Anything else (plain http, a private or
// link-local address, a URL that does not parse) is refused with kServer, so a tampered answer
// cannot point the client at this machine's or this network's own services.
//
// The service address must be https, or http to a loopback host; the token never goes
// elsewhere. Retry warnings go to "glimmerbox_core::sync::client" and name paths, never the
// token or a presigned URL's query.
//
// One SyncClient is shared by every task of the sync side (std::shared_ptr); its members are
// fixed after creation and every call is safe from any task. Calls suspend on the runtime's
// blocking pool for the HTTP exchange and on timers for the retry waits.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/task.h"
#include "glimmerbox/core/sync/sync_crypto.h"
#include "glimmerbox/core/sync/sync_error.h"
#include "glimmerbox/core/sync/sync_records.h"

namespace glimmerbox::core::sync {

// The built-in address of the sync API (https, no trailing slash).
inline constexpr std::string_view kBuiltInSyncApiUrl = "https://api.glimmerbox.app/api/sync";

// GLIMMERBOX_SYNC_API_URL when it is set and not empty, else the built-in address.
[[nodiscard]] std::string sync_api_url_setting();

struct SyncClientConfig {
  std::string api_base_url;  // every API path is appended unchanged
  std::string token;         // the user's sign-in token, sent as bearer credential
  std::string device_id;     // the machine id
  std::string device_name;   // the host name, "Unknown" when it cannot be read
  std::string device_os;     // "linux"
  std::optional<std::string> app_version;
  // The retry waits are 2 and 4 of these; tests shorten them.
  std::chrono::milliseconds retry_unit{1000};

  // The configuration with sync_api_url_setting() as its address and no application version.
  [[nodiscard]] static SyncClientConfig make(std::string token, std::string device_id, std::string device_name,
                                             std::string device_os);
};

// This machine's id: the trimmed content of `data_dir`/machine_id when it is UTF-8 and not
// blank, else a new random UUID (lower-case, 36 characters) written there (folders created; a
// failed write is ignored and the new id still returned). Never fails; blocking file I/O.
[[nodiscard]] std::string get_or_create_machine_id(const std::filesystem::path& data_dir);

// The host name (invalid UTF-8 replaced), "Unknown" when it cannot be read.
[[nodiscard]] std::string device_host_name();

// Whether a URL names a loopback host (localhost, *.localhost, 127.0.0.0/8, [::1]).
[[nodiscard]] bool is_loopback_url(std::string_view url);

// The JSON body of POST /upload: the members in their order, `search_tokens` (base64 each) only
// when there are tokens.
[[nodiscard]] std::string upload_request_body(const UploadRequest& upload);

class SyncClient {
 public:
  // kNetwork "failed to create HTTP client: {}" when the service address is not https (or http
  // to a loopback host) or the clients cannot be built.
  [[nodiscard]] static SyncResult<std::shared_ptr<SyncClient>> create(SyncClientConfig config);
  ~SyncClient();
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  [[nodiscard]] const SyncClientConfig& config() const { return config_; }

  // POST /init with the device identity, and the wrapped key when given. The raw answer; the
  // caller checks `success`.
  [[nodiscard]] base::Task<SyncResult<InitResponse>> init(std::optional<WrappedMasterKey> wrapped);

  // POST /upload: success false is kServer with the answer's error (else "upload request
  // failed"); then "missing blob_id", then "missing upload_url".
  [[nodiscard]] base::Task<SyncResult<UploadTarget>> request_upload(UploadRequest request);
  // PUT of `ciphertext` to the presigned URL (Content-Type application/octet-stream, x-upsert
  // true, no credential): 2xx done; 4xx kServer "S3 upload failed with status: {} body: {}" at
  // once; no answer or another status retried, up to 3 attempts ("upload retry {}/{} after {}").
  [[nodiscard]] base::Task<SyncResult<void>> upload_to_presigned_url(std::string url, std::string ciphertext);
  // POST /upload/complete: success false is kServer with the error (else "complete upload
  // failed"); the storage figures of the answer.
  [[nodiscard]] base::Task<SyncResult<UploadedBlob>> complete_upload(std::string blob_id);

  // POST /download with the filter: the listed blobs in the service's order; success false is
  // kServer with the error (else "download request failed"); a `blobs` member of null, or any
  // blob lacking a member or with an unknown type, makes the whole answer unreadable.
  [[nodiscard]] base::Task<SyncResult<std::vector<DownloadBlob>>> list_blobs(SyncDownloadFilter filter);
  // GET of a presigned URL, the whole body: like the PUT's attempts, with "S3 download failed
  // with status: {} body: {}" (the body cut to 500 bytes on a character boundary) and
  // "download retry {}/{} after {}".
  [[nodiscard]] base::Task<SyncResult<std::string>> fetch_presigned(std::string url);

  // GET /status (success false: "status request failed"; then "missing quota", "missing stats")
  // and GET /devices (success false:
  // "list devices failed"; no devices member: empty; null: unreadable).
  [[nodiscard]] base::Task<SyncResult<StatusResponse>> get_status();
  [[nodiscard]] base::Task<SyncResult<std::vector<SyncDevice>>> list_devices();
  // DELETE /devices?device_id=<percent-encoded> and DELETE /data, with the Authorization header
  // only, sent once: 2xx done; otherwise kServer with the error body's text, "remove device
  // failed" / "delete all data failed" without one, "unknown error" when the body is not an
  // error record.
  [[nodiscard]] base::Task<SyncResult<void>> remove_device(std::string device_id);
  [[nodiscard]] base::Task<SyncResult<void>> delete_all_data();

  // The presigned-URL rule above; kServer "refused <what>: <reason>" naming the host only.
  [[nodiscard]] SyncResult<void> check_presigned_url(std::string_view url, std::string_view what) const;

 private:
  struct Impl;  // the two HTTP clients, in sync_client.cpp
  SyncClient(SyncClientConfig config, std::unique_ptr<Impl> impl);
  SyncClientConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::core::sync
