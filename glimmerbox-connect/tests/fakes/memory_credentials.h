#pragma once
// A credential store in memory for tests: items by (service, account), a switch that makes
// every call fail as a missing Secret Service does, and a count of the calls. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "glimmerbox/connect/credential_store.h"

namespace glimmerbox::connect {

class MemoryCredentials final : public CredentialStore {
 public:
  base::Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return refused("store");
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  base::Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return refused("lookup");
    const auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Result<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return refused("remove");
    items_.erase({std::string(service), std::string(account)});
    return {};
  }

  void set_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
  }
  std::optional<std::string> item(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find({service, account});
    return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void put(const std::string& service, const std::string& account, std::string secret) {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = std::move(secret);
  }

 private:
  static std::unexpected<base::Error> refused(const char* what) {
    return base::fail(base::ErrorCode::kUnavailable,
                      std::string("credential store: ") + what + " failed: no Secret Service");
  }
  mutable std::mutex mutex_;
  bool unavailable_ = false;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace glimmerbox::connect
