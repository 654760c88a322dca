#include "glimmerbox/engine/api/meeting_memory_types.h"

#include "glimmerbox/base/json.h"

namespace glimmerbox::engine::api {

MemoryResponse memory_response(const db::MemoryRecord& record) {
  MemoryResponse out;
  out.id = record.id;
  out.content = record.content;
  out.source = record.source;
  if (record.source_context) {
    if (base::Result<base::JsonDocument> context = base::parse_json_strict(*record.source_context)) {
      out.source_context = context->value();
    }
  }
  if (record.tags) {
    if (base::Result<base::JsonDocument> tags = base::parse_json_strict(*record.tags)) {
      if (base::Result<std::vector<std::string>> list = base::read_json<std::vector<std::string>>(tags->value())) {
        out.tags = std::move(*list);
      }
    }
  }
  out.importance = record.importance;
  out.frame_id = record.frame_id;
  out.created_at = record.created_at;
  out.updated_at = record.updated_at;
  return out;
}

}  // namespace glimmerbox::engine::api
