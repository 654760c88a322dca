// HttpClient over libcurl's easy interface.
//
// Each call borrows an easy handle from a pool, configures it, performs the transfer on the
// calling thread and gives the handle back reset (curl_easy_reset keeps the handle's
// connections and DNS cache, nothing else). Options worth a reason:
// - CURLOPT_NOSIGNAL: libcurl must not use signals (alarm) for its time-outs in a threaded
//   program.
// - No CURLOPT_PROXY / CURLOPT_NOPROXY: left unset, libcurl takes http_proxy, https_proxy and
//   no_proxy from the environment, which is what users behind a proxy configure.
// - Protocols limited to http and https, for redirects too: a URL from a config file or a
//   redirect must not make us read file:// or talk to other schemes.
// - An empty "Expect:" header: libcurl would otherwise wait up to a second for "100 Continue"
//   before sending larger bodies, which many services never send.
// - Headers are reset at every status line, so a response's headers are those of the final
//   answer, not of a redirect, an interim 100 or a proxy's CONNECT.

#include "glimmerbox/base/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::base {
namespace {

// libcurl's process-wide set-up; curl_global_init must run once before any other call and not
// concurrently with one.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Header lines: blanks around names and values, and the line break at the end.
constexpr std::string_view kHeaderBlank = " \t\r\n";

// RFC 9110 token: method and header names.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// No CR, LF or NUL: any of them would let a value start a header line of its own.
bool is_safe_field_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}


// Logging must never turn into a failure of the request it describes. Header values are never
// logged: they carry credentials.
template <class... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    logger("glimmerbox_base::http")->debug(format, std::forward<Args>(args)...);
  } catch (...) {
  }
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  std::size_t max_bytes = 0;
  std::size_t received = 0;
  bool too_large = false;
  long status = 0;  // of the response being received
  std::vector<HttpHeader> headers;
  std::string* body = nullptr;  // send(): the body goes here
  int file = -1;                // download_to_file(): 2xx bodies go here
  int file_errno = 0;
  bool out_of_memory = false;
  const std::atomic<bool>* cancel = nullptr;  // the request's cancel flag, when it has one
  bool cancelled = false;
  const std::function<void(std::size_t, std::optional<std::uint64_t>)>* on_chunk = nullptr;
};

// The Content-Length of the response being received, when it announced a valid one.
std::optional<std::uint64_t> announced_length(const Transfer& transfer) {
  for (const HttpHeader& header : transfer.headers) {
    if (header.name != "content-length") continue;
    std::uint64_t value = 0;
    const char* end = header.value.data() + header.value.size();
    auto [at, ec] = std::from_chars(header.value.data(), end, value);
    if (ec == std::errc() && at == end) return value;
  }
  return std::nullopt;
}

// libcurl's callbacks are called from C: nothing may be thrown through them, so each catches
// what it could throw (only allocation failures) and stops the transfer instead.

size_t on_header(char* buffer, size_t size, size_t count, void* user) noexcept try {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line = trim(std::string_view(buffer, length), kHeaderBlank);
  if (line.starts_with("HTTP/")) {
    // A new response starts: a redirect, an interim 1xx or a proxy's answer came before.
    transfer.headers.clear();
    transfer.status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), transfer.status);
    }
    if (transfer.body != nullptr) transfer.body->clear();
    transfer.received = 0;
    return length;
  }
  if (line.empty()) return length;
  if ((buffer[0] == ' ' || buffer[0] == '\t') && !transfer.headers.empty()) {
    // Obsolete line folding: the line continues the previous header's value.
    transfer.headers.back().value += ' ';
    transfer.headers.back().value += line;
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer.headers.push_back(
      {ascii_lower(trim(line.substr(0, colon), kHeaderBlank)), std::string(trim(line.substr(colon + 1), kHeaderBlank))});
  return length;
} catch (...) {
  static_cast<Transfer*>(user)->out_of_memory = true;
  return 0;
}

// Called by libcurl while the transfer runs (at least about once a second, also while it waits
// for a connection or an answer): a non-zero return ends it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.cancel != nullptr && transfer.cancel->load()) {
    transfer.cancelled = true;
    return 1;
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept try {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length > transfer.max_bytes - transfer.received) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.received += length;
  if (transfer.body != nullptr) {
    transfer.body->append(data, length);
    return length;
  }
  // Only a 2xx answer is the file; the body of an error or a redirect is dropped.
  if (!is_2xx(transfer.status)) return length;
  size_t written = 0;
  while (written < length) {
    ssize_t n = ::write(transfer.file, data + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      transfer.file_errno = errno;
      return CURL_WRITEFUNC_ERROR;
    }
    written += static_cast<size_t>(n);
  }
  if (transfer.on_chunk != nullptr && *transfer.on_chunk) (*transfer.on_chunk)(length, announced_length(transfer));
  return length;
} catch (...) {
  static_cast<Transfer*>(user)->out_of_memory = true;
  return CURL_WRITEFUNC_ERROR;
}

ErrorCode curl_error_code(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::kTimeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorCode::kUnavailable;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorCode::kInvalidInput;
    default:
      return ErrorCode::kIo;
  }
}

ErrorCode status_error_code(long status) {
  if (status == 404 || status == 410) return ErrorCode::kNotFound;
  if (status == 401 || status == 403) return ErrorCode::kPermissionDenied;
  if (status >= 500) return ErrorCode::kUnavailable;
  return ErrorCode::kIo;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// Appends one line to a curl_slist; false when libcurl could not allocate.
bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const HttpHeader& h) { return ascii_lower(h.name) == ascii_lower(name); });
}

// What is wrong with the request, before anything goes on the wire; empty when nothing.
std::string request_problem(const HttpRequest& request) {
  if (request.connect_timeout.count() <= 0 || request.timeout.count() <= 0) {
    return "time limits must be positive";
  }
  if (request.max_redirects < 0) return "max_redirects is negative";
  if (!is_token(request.method)) return "invalid method";
  for (const auto& header : request.headers) {
    if (!is_token(header.name) || !is_safe_field_value(header.value)) {
      return fmt::format("invalid header '{}'", header.name);
    }
  }
  if (const auto* raw = std::get_if<RawBody>(&request.body);
      raw && !is_safe_field_value(raw->content_type)) {
    return "invalid content type";
  }
  if (const auto* form = std::get_if<MultipartBody>(&request.body)) {
    for (const auto& part : form->parts) {
      if (!is_safe_field_value(part.name) || !is_safe_field_value(part.file_name.value_or("")) ||
          !is_safe_field_value(part.content_type.value_or(""))) {
        return fmt::format("invalid multipart part '{}'", part.name);
      }
    }
  }
  return {};
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string_view base = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(base);
  std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = std::min(base.find('/', authority_start), base.size());
  std::string_view authority = base.substr(authority_start, authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(base);
  return std::string(base.substr(0, authority_start)) + std::string(authority.substr(at + 1)) +
         std::string(base.substr(authority_end));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const std::string key = ascii_lower(name);
  for (const auto& h : headers) {
    if (h.name == key) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  const std::string key = ascii_lower(name);
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (h.name == key) values.push_back(h.value);
  }
  return values;
}

struct HttpClient::Impl {
  static constexpr std::size_t kMaxIdleHandles = 8;

  // Idle handles kept, and the connections each keeps open (0: libcurl's default).
  std::size_t max_idle_handles = kMaxIdleHandles;
  long connections_per_handle = 0;
  std::mutex mutex;
  std::vector<CURL*> idle;  // guarded by mutex

  // Room for every idle handle up front, so returning one never allocates.
  explicit Impl(std::size_t max_idle = kMaxIdleHandles) : max_idle_handles(max_idle) { idle.reserve(max_idle_handles); }

  ~Impl() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }

  // A handle for one transfer, returned to the pool when dropped.
  class Lease {
   public:
    Lease(Impl& pool, CURL* handle) : pool_(pool), handle_(handle) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (handle_ == nullptr) return;
      // Drops the options, which point into the finished call's stack (error buffer, callback
      // data, header list); the open connections stay for the next call.
      curl_easy_reset(handle_);
      std::lock_guard lock(pool_.mutex);
      if (pool_.idle.size() < pool_.max_idle_handles) {
        pool_.idle.push_back(handle_);
      } else {
        curl_easy_cleanup(handle_);
      }
    }
    [[nodiscard]] CURL* get() const { return handle_; }

   private:
    Impl& pool_;
    CURL* handle_;
  };

  Lease lease() {
    CURL* handle = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        handle = idle.back();
        idle.pop_back();
      }
    }
    if (handle == nullptr) handle = curl_easy_init();
    return Lease(*this, handle);
  }

  // Runs one transfer; callbacks deliver into `transfer`. Returns the final status.
  Result<long> perform(const HttpRequest& request, Transfer& transfer, std::string_view action) {
    const std::string shown_url = redact_url(request.url);
    auto failed = [&](ErrorCode code, std::string_view cause) {
      return fail(code, fmt::format("{} {} failed: {}", action, shown_url, cause));
    };
    if (CURLcode init = global_init(); init != CURLE_OK) {
      return failed(ErrorCode::kInternal,
                    fmt::format("libcurl initialisation: {}", curl_easy_strerror(init)));
    }
    if (std::string problem = request_problem(request); !problem.empty()) {
      return fail(ErrorCode::kInvalidInput,
                  fmt::format("{} {} refused: {}", action, shown_url, problem));
    }
    if (request.cancel && request.cancel->load()) return failed(ErrorCode::kCancelled, "cancelled");
    Lease handle = lease();
    CURL* curl = handle.get();
    if (curl == nullptr) return failed(ErrorCode::kInternal, "curl_easy_init failed");

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
    };
    char error_text[CURL_ERROR_SIZE] = {};
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    if (connections_per_handle > 0) set(CURLOPT_MAXCONNECTS, connections_per_handle);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) set(CURLOPT_CAINFO, request.ca_file->c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_USERAGENT, "glimmerbox");
    set(CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::size_t>(request.max_response_bytes, INT64_MAX)));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    // Only a request that can be cancelled pays for the progress hook.
    transfer.cancel = request.cancel.get();
    if (transfer.cancel != nullptr) {
      set(CURLOPT_NOPROGRESS, 0L);
      set(CURLOPT_XFERINFOFUNCTION, &on_progress);
      set(CURLOPT_XFERINFODATA, &transfer);
    }

    HeaderList headers(nullptr, &curl_slist_free_all);
    bool listed = true;
    for (const auto& header : request.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      listed = listed &&
               append_header(headers, header.value.empty() ? header.name + ";"
                                                           : header.name + ": " + header.value);
    }
    if (!has_header(request, "Expect")) listed = listed && append_header(headers, "Expect:");

    Mime mime(nullptr, &curl_mime_free);
    const bool is_post = request.method == "POST";
    std::visit(
        [&](const auto& body) {
          using Body = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<Body, std::monostate>) {
            if (request.method == "GET") {
              set(CURLOPT_HTTPGET, 1L);
            } else if (request.method == "HEAD") {
              set(CURLOPT_NOBODY, 1L);
            } else if (is_post) {
              set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
              set(CURLOPT_POSTFIELDS, "");
              // An empty body has no type; libcurl would claim a form.
              if (!has_header(request, "Content-Type"))
                listed = listed && append_header(headers, "Content-Type:");
            } else {
              set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
          } else if constexpr (std::is_same_v<Body, MultipartBody>) {
            mime.reset(curl_mime_init(curl));
            if (!mime) {
              rc = CURLE_OUT_OF_MEMORY;
              return;
            }
            for (const auto& part : body.parts) {
              curl_mimepart* field = curl_mime_addpart(mime.get());
              if (field == nullptr) {
                rc = CURLE_OUT_OF_MEMORY;
                return;
              }
              if (rc == CURLE_OK) rc = curl_mime_name(field, part.name.c_str());
              if (rc == CURLE_OK) rc = curl_mime_data(field, part.data.data(), part.data.size());
              if (rc == CURLE_OK && part.file_name)
                rc = curl_mime_filename(field, part.file_name->c_str());
              if (rc == CURLE_OK && part.content_type)
                rc = curl_mime_type(field, part.content_type->c_str());
            }
            set(CURLOPT_MIMEPOST, mime.get());
            if (!is_post) set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
          } else {
            // RawBody or JsonBody: sent from the request's own storage, which outlives the call.
            const std::string& data = [&]() -> const std::string& {
              if constexpr (std::is_same_v<Body, JsonBody>) {
                return body.text;
              } else {
                return body.data;
              }
            }();
            const std::string type = [&]() -> std::string {
              if constexpr (std::is_same_v<Body, JsonBody>) {
                return "application/json";
              } else {
                return body.content_type;
              }
            }();
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
            set(CURLOPT_POSTFIELDS, data.data());
            if (!is_post) set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (!has_header(request, "Content-Type")) {
              listed = listed && append_header(headers, "Content-Type: " + type);
            }
          }
        },
        request.body);
    if (!listed) rc = CURLE_OUT_OF_MEMORY;
    set(CURLOPT_HTTPHEADER, headers.get());
    if (rc != CURLE_OK)
      return failed(ErrorCode::kInternal, fmt::format("setting up: {}", curl_easy_strerror(rc)));

    const auto started = std::chrono::steady_clock::now();
    rc = curl_easy_perform(curl);
    long status = 0;
    CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
    if (rc == CURLE_OK) {
      log_debug("{} {}: status {} after {} ms", request.method, shown_url, status, elapsed_ms);
    } else {
      log_debug("{} {}: {} after {} ms", request.method, shown_url, curl_easy_strerror(rc),
                elapsed_ms);
    }

    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return failed(ErrorCode::kInvalidInput,
                    fmt::format("response larger than {} bytes", request.max_response_bytes));
    }
    if (transfer.file_errno != 0)
      return failed(ErrorCode::kIo, "writing the file: " + errno_text(transfer.file_errno));
    if (transfer.out_of_memory) return failed(ErrorCode::kInternal, "out of memory");
    if (transfer.cancelled) return failed(ErrorCode::kCancelled, "cancelled");
    if (rc != CURLE_OK) {
      return failed(curl_error_code(rc),
                    error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
    }
    if (info != CURLE_OK) return failed(ErrorCode::kInternal, curl_easy_strerror(info));
    return status;
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // Early, so the first request made from some thread does not race another library's
  // one-time set-up; a failure is reported by every request.
  (void)global_init();
}

HttpClient::HttpClient(std::size_t max_idle_connections)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(max_idle_connections, 1))) {
  // One open connection per idle handle: the pool's bound is then the connections' bound.
  impl_->connections_per_handle = 1;
  (void)global_init();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  HttpResponse response;
  Transfer transfer;
  transfer.max_bytes = request.max_response_bytes;
  transfer.body = &response.body;
  auto status = impl_->perform(request, transfer, "request to");
  if (!status) return fail(status.error());
  response.status = static_cast<int>(*status);
  response.headers = std::move(transfer.headers);
  return response;
}

Result<HttpResponse> HttpClient::download_to_file(const HttpRequest& request,
                                                  const std::filesystem::path& destination) {
  const std::string shown_url = redact_url(request.url);
  // Whatever happens before the rename, the .part file goes, and destination stays untouched.
  auto file = FileReplacement::begin_named(destination, ".part");
  if (!file) return fail(ErrorCode::kIo, fmt::format("download of {} failed: {}", shown_url, file.error().message));
  Transfer transfer;
  transfer.max_bytes = request.max_response_bytes;
  transfer.file = file->fd();
  transfer.on_chunk = &request.on_chunk;
  auto status = impl_->perform(request, transfer, "download of");
  if (!status) return fail(status.error());
  if (!is_2xx(*status)) {
    return fail(status_error_code(*status),
                fmt::format("download of {} failed: HTTP status {}", shown_url, *status));
  }
  // Durable before it gets the final name: a crash must not leave a short file there.
  if (auto placed = file->commit(); !placed) {
    return fail(ErrorCode::kIo, fmt::format("download of {} failed: {}", shown_url, placed.error().message));
  }

  HttpResponse response;
  response.status = static_cast<int>(*status);
  response.headers = std::move(transfer.headers);
  return response;
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string http_status_text(int status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

}  // namespace glimmerbox::base
