#pragma once
// The limits of one pipe run as the engine enforces them, and the registry of the access
// tokens of running pipes.
//
// Each pipe run gets a token "gb_pipe_<hex>" registered here with its permissions (and, when
// the runner gives one, an expiry) for as long as the run lasts; the runner inserts it when the
// run starts and removes it when the run ends. The engine's pipe-permission layer looks every
// "Bearer gb_pipe_..." token up here.
//
// Thread-safe: the map is split into shards, each under its own reader-writer lock; a lookup
// holds one shard's read lock only while it copies the shared permissions out.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/core/pipes/permissions.h"

namespace glimmerbox::engine::server {

// A run's limits: the core record, shared read-only.
using PipePermissions = core::pipes::PipePermissions;

class PipeTokenRegistry final : public core::pipes::PipeTokenSink {
 public:
  // The pipe manager's side: a run's token from its start to its end or deadline.
  void register_token(const std::string& token, std::shared_ptr<const PipePermissions> permissions,
                      base::Deadline expires) override {
    insert(token, std::move(permissions), expires);
  }
  void unregister_token(const std::string& token) override { remove(token); }

  // Registers (or replaces) a token; `expires` is a point on the monotonic clock after which
  // the token is refused even if the run forgot to remove it.
  void insert(std::string token, std::shared_ptr<const PipePermissions> permissions,
              std::optional<base::Deadline> expires = std::nullopt);
  void remove(std::string_view token);

  enum class Status { kUnknown, kExpired, kActive };
  struct Lookup {
    Status status = Status::kUnknown;
    std::shared_ptr<const PipePermissions> permissions;  // only when active
  };
  // Exact match on the whole token text, prefix included.
  [[nodiscard]] Lookup find(std::string_view token, base::Deadline now = base::Clock::now()) const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const PipePermissions> permissions;
    std::optional<base::Deadline> expires;
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Entry> entries;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_for(std::string_view token) const;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace glimmerbox::engine::server
