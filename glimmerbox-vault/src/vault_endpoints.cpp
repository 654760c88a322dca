#include "glimmerbox/vault/vault_endpoints.h"

#include "glimmerbox/base/json.h"

#include <nlohmann/json.hpp>

namespace glimmerbox::vault {

namespace {

VaultResponse success() { return {200, R"({"success":true})"}; }

VaultResponse from_result(const VaultResult<void>& result) {
  return result ? success() : vault_error_response(result.error());
}

}  // namespace

VaultResponse vault_error_response(const VaultError& error) {
  nlohmann::ordered_json body = {{"error", error.message()}};
  return {error.kind == VaultErrorKind::kWrongPassword ? 401 : 400, base::dump_json(body)};
}

base::Result<LockRequest> parse_lock_request(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return LockRequest{};
  return base::parse_json_as<LockRequest>(body);
}

VaultResponse vault_status_handler(const VaultManager& manager) {
  return {200, vault_status_json(manager.status())};
}

base::Task<VaultResponse> vault_setup_handler(VaultManager& manager, SetupRequest request) {
  co_return from_result(co_await manager.setup(std::move(request.password)));
}

base::Task<VaultResponse> vault_lock_handler(VaultManager& manager, LockRequest request) {
  co_return from_result(co_await manager.lock(std::move(request.password)));
}

base::Task<VaultResponse> vault_unlock_handler(VaultManager& manager, UnlockRequest request) {
  co_return from_result(co_await manager.unlock(std::move(request.password)));
}

}  // namespace glimmerbox::vault

template struct glimmerbox::base::JsonRecordCodec<glimmerbox::vault::SetupRequest>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::vault::UnlockRequest>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::vault::LockRequest>;
