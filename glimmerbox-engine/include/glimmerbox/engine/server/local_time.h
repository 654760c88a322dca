#pragma once
// Local-time rendering of JSON answers. Handlers write UTC; clients see the machine's local
// time with its offset, unless an HTTP request carries the query piece "timezone=utc" (or
// "timezone=UTC").
//
// A string is a UTC timestamp when it ends in 'Z' or "+00:00" and parses as RFC 3339, or when
// it is 19 to 26 bytes long with a space at index 10 and parses as "YYYY-MM-DD HH:MM:SS[.f]".
// It is replaced by the same instant in local time: "2025-03-01T14:05:09.500+01:00" (fraction
// only when not zero, 3, 6 or 9 digits; a zero offset is "+00:00"). Member names and numbers
// are never converted. A rewritten document comes out compact with every object's members in
// ascending byte order of their names.
//
// Answers written from a JSON document (json_document_answer) keep the document, and the layer
// writes their local form from it in one pass; only answers written as text are parsed back.
// When the written text already has the local form's shape (a document whose objects are all
// in name order, with valid UTF-8), the layer instead copies that text with its timestamp values
// rewritten, one pass over the bytes, which costs about a copy of the answer. All three give
// the same bytes.
//
// Pure functions of their input and the machine's time zone; thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/router.h"

namespace glimmerbox::engine::server {

// The local-time text of a timestamp string, or none when `text` is not one.
std::optional<std::string> localize_timestamp(std::string_view text);

// Rewrites every timestamp string inside `value`, at any depth.
void convert_utc_timestamps(nlohmann::json& value);

// Parses `text`, converts, writes it back compact; text that is not JSON is returned unchanged.
std::string localize_json_text(std::string_view text);

// The local-time form of `value`, byte for byte what localize_json_text(value.dump()) gives:
// compact, members in ascending byte order of their names, timestamp texts in local time. None
// when a name or text in it is not valid UTF-8: its written text replaced those bytes, so only
// parsing that text gives the same answer.
std::optional<std::string> local_json_text(const nlohmann::ordered_json& value);
std::optional<std::string> local_json_text(const nlohmann::json& value);

// An application/json answer of `value`, written compact with bytes that are not UTF-8
// replaced (as base::dump_json writes), that keeps `value` for the layer (json_source).
HttpResponse json_document_answer(unsigned status, nlohmann::ordered_json value);
HttpResponse json_document_answer(unsigned status, nlohmann::json value);

// An application/json answer of `text` whose local-time form `local_text` was written ahead
// (an answer cached and served many times); none leaves it to the layer's parse.
HttpResponse prepared_json_answer(unsigned status, std::string text, std::shared_ptr<const std::string> local_text);

// An application/json answer whose times the handler wrote as the request asks (localized
// with localize_timestamp unless wants_utc): the layer passes it unchanged.
HttpResponse final_json_answer(unsigned status, std::string text);

// The local form of a text in the local form's shape (JsonAnswerSource::text_in_local_shape):
// timestamp values (not member names) rewritten, every other byte copied.
std::string localize_shaped_json_text(std::string_view text);

// True when a query string holds the piece "timezone=utc" or "timezone=UTC".
bool wants_utc(std::string_view query);

// The request layer: converts answers whose Content-Type (visible ASCII only) contains
// "application/json", from their json_source when they have one; drops the handler's
// Content-Length. Bodies that are not JSON, and the
// API description (/openapi.json, served as written), pass as they are.
base::Task<HttpResponse> local_time_layer(HttpRequest& request, const Handler& next);

}  // namespace glimmerbox::engine::server
