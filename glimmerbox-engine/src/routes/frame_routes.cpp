#include "glimmerbox/engine/routes/frame_routes.h"

#include "glimmerbox/engine/server/api_router.h"

namespace glimmerbox::engine::routes {

base::Result<void> register_frame_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("GET", "/frames/:frame_id", get_frame_data); !r) return r;
  if (auto r = routes.add("GET", "/frames/:frame_id/text", get_frame_text_data); !r) return r;
  if (auto r = routes.add("GET", "/frames/:frame_id/ocr", get_frame_text_data); !r) return r;
  if (auto r = routes.add("GET", "/frames/:frame_id/context", get_frame_context); !r) return r;
  if (auto r = routes.add("GET", "/frames/:frame_id/metadata", get_frame_metadata); !r) return r;
  return routes.add("GET", "/frames/next-valid", get_next_valid_frame);
}

}  // namespace glimmerbox::engine::routes
