#include "glimmerbox/engine/routes/route_inputs.h"

#include <string>

#include "glimmerbox/engine/api/time_params.h"

namespace glimmerbox::engine::routes {

std::expected<std::int64_t, server::HttpResponse> path_i64(const server::HttpRequest& request, std::string_view name) {
  const auto found = request.params.find(name);
  const std::string value = found == request.params.end() ? std::string() : found->second;
  base::Result<std::int64_t> parsed = api::parse_decimal_i64(value);
  if (!parsed) {
    return std::unexpected(
        server::HttpResponse::text(400, "Invalid URL: Cannot parse `" + value + "` as a 64-bit integer"));
  }
  return *parsed;
}

}  // namespace glimmerbox::engine::routes
