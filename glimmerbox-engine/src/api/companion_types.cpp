#include "glimmerbox/engine/api/companion_types.h"

namespace glimmerbox::engine::api {

server::HttpResponse companion_answer(const std::expected<SuccessMessageResponse, CompanionError>& result) {
  if (result) return json_answer(*result);
  return server::HttpResponse::text(result.error().status, result.error().message);
}

}  // namespace glimmerbox::engine::api
