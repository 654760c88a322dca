#pragma once
// Blocking HTTP client for outside services (transcription, model downloads, sync), on
// libcurl. Blocking on purpose: the runtime calls it from its blocking pool.
//
// Every request has a connect time limit and a whole-request time limit, and a cap on the
// response size; none can hang or grow for ever. TLS peers are verified, proxies come from the
// environment (http_proxy, https_proxy, no_proxy), and only http and https URLs are followed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::base {

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// A body of bytes with its media type.
struct RawBody {
  std::string data;
  std::string content_type = "application/octet-stream";
};

// JSON text, sent as application/json.
struct JsonBody {
  std::string text;
};

// One part of a multipart/form-data body. With a file name the part reads as an uploaded file.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct MultipartBody {
  std::vector<MultipartPart> parts;
};

using HttpBody = std::variant<std::monostate, RawBody, JsonBody, MultipartBody>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  // Sent in this order. A Content-Type given here replaces the body's own.
  std::vector<HttpHeader> headers;
  HttpBody body;
  // Both must be positive: there is no "wait for ever".
  std::chrono::milliseconds connect_timeout{10'000};  // TCP and TLS set-up
  std::chrono::milliseconds timeout{60'000};          // the whole request, body included
  bool follow_redirects = false;
  int max_redirects = 5;
  // A response body larger than this fails the request rather than filling memory or disk.
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // A CA bundle that verifies the peer instead of the system's (a private CA, a test's own).
  std::optional<std::filesystem::path> ca_file;
  // When set, the request ends with kCancelled within about a second of *cancel becoming true
  // (also while it waits for a connection or an answer): the owner is shutting down.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // download_to_file() only: told of every piece of a 2xx body once it is written, with the
  // piece's length and the length the server announced (Content-Length), if any. Called on the
  // calling thread while the transfer runs; it must not throw.
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
};

struct HttpResponse {
  int status = 0;
  // Headers of the final response (after redirects), names lower-cased, in arrival order;
  // a repeated header appears once per occurrence.
  std::vector<HttpHeader> headers;
  std::string body;

  // First value of a header, looked up case-insensitively.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header, in order.
  [[nodiscard]] std::vector<std::string_view> header_values(std::string_view name) const;
};

// The URL for messages and logs: no query string or fragment (API keys, signed-URL
// signatures) and no user info.
[[nodiscard]] std::string redact_url(std::string_view url);
// The standard reason phrase of an HTTP status ("Not Found" for 404), or "<unknown status
// code>" for a code without one, as error messages name a refused answer.
[[nodiscard]] std::string_view http_reason_phrase(int status);
// The status with its phrase, "404 Not Found".
[[nodiscard]] std::string http_status_text(int status);

// Performs requests; one instance is meant to be shared by the whole program. Thread-safe:
// any number of threads may call send() and download_to_file() at once. Each call borrows an
// idle libcurl handle from a small pool (keeping its open connections and DNS cache for the
// next call) or makes a new one.
//
// Errors name the URL without its query string and user info, which may hold credentials:
// "request to https://host/path failed: <cause>". Time-outs are kTimeout, failures to reach or
// hear from the peer kUnavailable; a request refused before sending (bad header, no time
// limit, a scheme other than http or https) and a response over max_response_bytes are
// kInvalidInput.
class HttpClient {
 public:
  HttpClient();
  // A client that keeps at most `max_idle_connections` connections open between calls (to all
  // hosts together, so also per host); the default keeps libcurl's own number per idle handle.
  explicit HttpClient(std::size_t max_idle_connections);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks until the whole response is in. Any HTTP status is a response, not an error.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request);

  // Streams the response body to "<destination>.part" and renames it to destination once the
  // transfer completed with a 2xx status; otherwise the .part file is removed and destination
  // is left as it was. Unlike send(), a non-2xx status is an error here (kNotFound for 404,
  // kPermissionDenied for 401 and 403, kUnavailable for 5xx, else kIo), as the file is the
  // point. The returned response has no body.
  [[nodiscard]] Result<HttpResponse> download_to_file(const HttpRequest& request,
                                                      const std::filesystem::path& destination);

 private:
  struct Impl;  // handle pool, in http_client.cpp
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::base
