#include "glimmerbox/engine/server/http_message.h"

#include "glimmerbox/base/percent_decode.h"

#include <algorithm>
#include <cctype>

namespace glimmerbox::engine::server {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string value) {
  remove(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& entry) { return iequals(entry.first, name); });
}

HttpRequest HttpRequest::make(std::string method, std::string target) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  const std::string_view whole = request.target;
  const auto q = whole.find('?');
  if (q == std::string_view::npos) {
    request.path.assign(whole);
  } else {
    request.path.assign(whole.data(), q);
    request.query.assign(whole.data() + q + 1, whole.size() - q - 1);
  }
  if (request.path.empty()) request.path.assign(1, '/');
  return request;
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse response;
  response.status = status;
  return response;
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.set("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.set("content-type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

std::string HttpResponse::whole_body() const {
  if (!body_pieces) return body;
  std::string out;
  out.reserve(body_pieces->size());
  for (std::size_t i = 0; i < body_pieces->count(); ++i) out += body_pieces->piece(i);
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  return base::percent_decode(text, plus_as_space);
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (percent_decode(raw_key, true) == key) return percent_decode(raw_value, true);
  }
  return std::nullopt;
}

}  // namespace glimmerbox::engine::server
