#include "glimmerbox/engine/api/pipe_types.h"

#include "glimmerbox/base/json.h"

namespace glimmerbox::engine::api {

server::HttpResponse pipe_sync_answer(const HandlerResult<PipeSyncResponse>& result) { return result_answer(result); }

}  // namespace glimmerbox::engine::api

namespace glimmerbox::base {

nlohmann::ordered_json JsonCodec<glimmerbox::engine::api::PipeSyncResponse>::write(
    const glimmerbox::engine::api::PipeSyncResponse& value) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["success"] = value.success;
  json["actions"] = write_json(value.actions);
  if (!value.errors.empty()) json["errors"] = write_json(value.errors);
  return json;
}

}  // namespace glimmerbox::base
