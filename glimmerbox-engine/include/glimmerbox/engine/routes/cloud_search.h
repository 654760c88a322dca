#pragma once
// What GET /search may say about searching the cloud copy of the record. The engine fetches
// no cloud results; it only reports whether cloud search could be used, through the block
// `cloud` of the search answer.
//
// CloudSearchClient holds an enabled switch (it may change while the engine runs) and,
// optionally, the sync manager's key slot, fixed when the server state is built. Thread-safe:
// the switch sits behind a read-write lock; the slot answers for its own locking.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "glimmerbox/engine/api/search_types.h"

namespace glimmerbox::engine::routes {

// The part of the cloud sync manager the search reads: whether its key slot holds the derived
// keys (present while sync is initialised and unlocked). Implementations are thread-safe.
class SyncKeySlot {
 public:
  virtual ~SyncKeySlot() = default;
  [[nodiscard]] virtual bool has_keys() const = 0;
};

class CloudSearchClient {
 public:
  explicit CloudSearchClient(std::shared_ptr<const SyncKeySlot> sync_manager = nullptr)
      : sync_manager_(std::move(sync_manager)) {}

  [[nodiscard]] bool enabled() const {
    std::shared_lock lock(mutex_);
    return enabled_;
  }
  void set_enabled(bool enabled) {
    std::unique_lock lock(mutex_);
    enabled_ = enabled;
  }
  [[nodiscard]] const std::shared_ptr<const SyncKeySlot>& sync_manager() const { return sync_manager_; }

 private:
  mutable std::shared_mutex mutex_;
  bool enabled_ = false;
  const std::shared_ptr<const SyncKeySlot> sync_manager_;
};

// The block `cloud` of a search answer, or nothing when it is left out (cloud search not
// available and not asked for with include_cloud). Reads the switch, then the key slot, one
// after the other. `status`: "available" when usable, "disabled" with the switch off,
// "not_initialized" with the switch on but no manager or no keys. A null client counts as
// switched off.
std::optional<api::CloudSearchMetadata> cloud_search_metadata(const CloudSearchClient* client,
                                                              const api::SearchQuery& query);

}  // namespace glimmerbox::engine::routes
