#include "glimmerbox/engine/routes/cloud_search.h"

#include <string>

namespace glimmerbox::engine::routes {

std::optional<api::CloudSearchMetadata> cloud_search_metadata(const CloudSearchClient* client,
                                                              const api::SearchQuery& query) {
  const bool enabled = client != nullptr && client->enabled();
  const bool has_manager = enabled && client->sync_manager() != nullptr;
  const bool available = has_manager && client->sync_manager()->has_keys();
  if (!available && !query.include_cloud) return std::nullopt;

  api::CloudSearchMetadata metadata;
  metadata.cloud_search_available = available;
  metadata.cloud_has_relevant_data = query.start_time.has_value() && query.end_time.has_value();
  if (enabled && query.q && !query.q->empty()) {
    metadata.cloud_query_hint = "Add include_cloud=true to include cloud results for '" + *query.q + "'";
  }
  metadata.status = available ? api::CloudStatus::kAvailable
                    : enabled ? api::CloudStatus::kNotInitialized
                              : api::CloudStatus::kDisabled;
  return metadata;
}

}  // namespace glimmerbox::engine::routes
