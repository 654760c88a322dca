#pragma once
// Writing answers: records as compact JSON with status 200, handler failures as a status with
// a JSON error object, and the time and number forms answers use.
//
// Pure functions over values; safe from any thread.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/api/body_fields.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/local_time.h"

namespace glimmerbox::engine::api {

// An instant as answers write it: UTC, "2024-05-01T10:00:00Z", with a fraction of 3, 6 or 9
// digits only when the instant has one (".120", ".000001", ".000000001").
std::string format_api_time(base::Timestamp t);

// A value with the members of every object sorted by byte order of their names, as answers
// built from generic JSON maps are written.
nlohmann::ordered_json sort_json_keys(const nlohmann::ordered_json& value);

// 200, application/json, the compact JSON of `value` (a record or any value json.h writes),
// keeping the document for the local-time layer.
template <class T>
server::HttpResponse json_answer(const T& value) {
  return server::json_document_answer(200, base::write_json(value));
}

// A handler's failure: the status with `value` as its JSON body.
server::HttpResponse json_error_answer(unsigned status, const nlohmann::ordered_json& value);
// A handler's failure: the status with {"error": message}.
server::HttpResponse error_answer(unsigned status, std::string_view message);

// A refusal before the handler ran: its status and plain-text body.
server::HttpResponse rejection_answer(const Rejection& rejection);

// A handler's failure: a status and the JSON value answered with it.
struct HandlerError {
  unsigned status = 500;
  nlohmann::ordered_json body;
};

template <class T>
using HandlerResult = std::expected<T, HandlerError>;

// 200 with the record, or the failure's status and JSON value (frame text, element listing,
// deletion, device control and pipe sync answers are all written this way).
template <class T>
server::HttpResponse result_answer(const HandlerResult<T>& result) {
  if (result) return json_answer(*result);
  return json_error_answer(result.error().status, result.error().body);
}

}  // namespace glimmerbox::engine::api
