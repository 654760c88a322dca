#include <functional>
#include <mutex>

#include "glimmerbox/engine/server/pipe_permissions.h"

namespace glimmerbox::engine::server {

PipeTokenRegistry::Shard& PipeTokenRegistry::shard_for(std::string_view token) const {
  return shards_[std::hash<std::string_view>{}(token) % kShards];
}

void PipeTokenRegistry::insert(std::string token, std::shared_ptr<const PipePermissions> permissions,
                               std::optional<base::Deadline> expires) {
  Shard& shard = shard_for(token);
  std::unique_lock lock(shard.mutex);
  shard.entries.insert_or_assign(std::move(token), Entry{std::move(permissions), expires});
}

void PipeTokenRegistry::remove(std::string_view token) {
  Shard& shard = shard_for(token);
  std::unique_lock lock(shard.mutex);
  shard.entries.erase(std::string(token));
}

PipeTokenRegistry::Lookup PipeTokenRegistry::find(std::string_view token, base::Deadline now) const {
  Shard& shard = shard_for(token);
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.find(std::string(token));
  if (it == shard.entries.end()) return {};
  if (it->second.expires && now >= *it->second.expires) return {Status::kExpired, nullptr};
  return {Status::kActive, it->second.permissions};
}

std::size_t PipeTokenRegistry::size() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.entries.size();
  }
  return total;
}

}  // namespace glimmerbox::engine::server
