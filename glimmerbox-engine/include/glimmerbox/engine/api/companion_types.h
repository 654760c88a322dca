#pragma once
// The common answer of the companion server's POST endpoints: a success record, or a status
// with a plain-text message.
//
// Plain values and pure functions; safe from any thread.

#include <string>
#include <tuple>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/engine/api/response.h"

namespace glimmerbox::engine::api {

struct SuccessMessageResponse {
  bool success = false;
  std::string message;

  static constexpr auto json_fields = std::make_tuple(base::json_field("success", &SuccessMessageResponse::success),
                                                      base::json_field("message", &SuccessMessageResponse::message));
};

// A companion endpoint's failure: its status (500 for all of them) and message.
struct CompanionError {
  unsigned status = 500;
  std::string message;
};

// 200 application/json with the record, or the failure's status with its message as a
// text/plain body.
server::HttpResponse companion_answer(const std::expected<SuccessMessageResponse, CompanionError>& result);

}  // namespace glimmerbox::engine::api

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::SuccessMessageResponse>;
