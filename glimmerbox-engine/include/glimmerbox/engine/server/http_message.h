#pragma once
// The server's own request and response types. Route handlers and request layers see only
// these, never the HTTP library, so that a handler is a plain function a test calls without a
// socket: build an HttpRequest, await the handler, read the HttpResponse.
//
// Header names are compared without regard to letter case, as HTTP wants; values are kept as
// received. Plain values, no synchronisation: a request belongs to the one task serving it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/task.h"

namespace glimmerbox::core::pipes {
struct PipePermissions;
}

namespace glimmerbox::engine::server {

class WebSocket;
using PipePermissions = core::pipes::PipePermissions;

// Ordered header list; several values for one name are kept in order.
class HttpHeaders {
 public:
  // The first value of `name`, empty when absent.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of `name` with `value`.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  void remove(std::string_view name);

  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Case-insensitive ASCII comparison, for header names and tokens.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as received
  std::string target;  // the request target as received: path and query
  std::string path;    // target up to '?', not percent-decoded; "/" when empty
  std::string query;   // after '?', without it; empty when none
  unsigned version = 11;  // 10 or 11
  HttpHeaders headers;
  std::string body;
  // Set by the transport when the request asks for a WebSocket upgrade (GET with the upgrade
  // and version headers and a key); only then can a handler answer with an upgrade.
  bool websocket_upgrade = false;
  // Path parameters of the matched route (":frame_id" -> "42"), percent-decoded.
  std::map<std::string, std::string, std::less<>> params;
  // The permissions of the pipe run whose registered token came with the request, set by the
  // pipe-permission layer; handlers that return data narrow their answers with it.
  std::shared_ptr<const PipePermissions> pipe_permissions;

  // Builds a request from a method and a target ("/search?q=a"), splitting path and query.
  static HttpRequest make(std::string method, std::string target);
};

// What a WebSocket route runs once the upgrade completed; it owns the connection until it
// returns. Its captured values (the admission slot among them) are released when it is
// destroyed, also when the upgrade never completes.
using WebSocketTask = std::function<base::Task<void>(WebSocket&)>;

// The document a JSON answer was written from, kept beside its text so that the local-time
// layer (local_time.h) writes the local-time form straight from it instead of parsing the text
// back. Immutable once made; shared by copies of the answer.
class JsonAnswerSource {
 public:
  virtual ~JsonAnswerSource() = default;
  // The answer with its times in local time: byte for byte what parsing the answer's text,
  // converting its timestamps and writing it compact with sorted members gives. None when only
  // that parse can say (the document holds text that is not UTF-8).
  [[nodiscard]] virtual std::optional<std::string> local_time_text() const = 0;
  // True when the answer's text already has the local form's shape: compact, every object's
  // members in ascending byte order of their names, texts valid UTF-8 escaped as the JSON
  // library writes them, numbers in its form. The local form is then that text with only its
  // timestamp values rewritten, which the layer does in one pass over the bytes
  // (localize_shaped_json_text) instead of asking local_time_text().
  [[nodiscard]] virtual bool text_in_local_shape() const { return false; }
  // True when the handler wrote the answer's times as the request asked (local or UTC): the
  // layer passes the text as it is.
  [[nodiscard]] virtual bool text_is_final() const { return false; }
};

// A body too large to be copied into one string, held in pieces that are written one after
// the other (the raw SQL answer). The transport tells it when a piece has been sent, so that
// its memory can go while the rest is still being read. Not thread-safe: the task that sends
// the answer owns it.
class BodyPieces {
 public:
  virtual ~BodyPieces() = default;
  [[nodiscard]] virtual std::size_t count() const = 0;
  [[nodiscard]] virtual std::string_view piece(std::size_t index) const = 0;
  [[nodiscard]] virtual std::size_t size() const = 0;  // bytes of all pieces
  virtual void sent(std::size_t /*index*/) {}         // piece `index` is written; not read again
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body in its final form, and `body` is empty: request layers pass the answer
  // as it is.
  std::shared_ptr<BodyPieces> body_pieces;
  // Set only on a 101 answer to a WebSocket upgrade request.
  std::shared_ptr<WebSocketTask> upgrade;
  // Set by answers written from a JSON document (json_document_answer in local_time.h); it
  // describes `body` as written, so code that replaces `body` resets it.
  std::shared_ptr<const JsonAnswerSource> json_source;

  // Body-less answer (404, 405, ...).
  static HttpResponse empty(unsigned status);
  // Body with Content-Type "application/json".
  static HttpResponse json(unsigned status, std::string body);
  // Body with Content-Type "text/plain; charset=utf-8".
  static HttpResponse text(unsigned status, std::string body);

  // `body`, or the pieces joined (a copy, for tests and small answers).
  [[nodiscard]] std::string whole_body() const;
};

// The first value of `key` in a query string ("a=1&b=2"), percent-decoded with '+' as space.
[[nodiscard]] std::optional<std::string> query_value(std::string_view query, std::string_view key);
// Percent-decoding ("%2F" -> "/"); '+' is kept unless plus_as_space. Invalid escapes stay as is.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace glimmerbox::engine::server
