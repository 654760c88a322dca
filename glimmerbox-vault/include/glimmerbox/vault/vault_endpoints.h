#pragma once
// The logic of the engine's vault routes, request to response without the socket: GET
// /vault/status, POST /vault/setup, POST /vault/lock, POST /vault/unlock. The server decodes
// the JSON bodies with its body reader (the records below are read with base::parse_json_as)
// and writes `status` and `body` (a JSON object) back. Errors carry the display text of the
// VaultError: 401 for a wrong password, 400 for every other failure. Thread-safe like the
// manager.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/vault/manager.h"

namespace glimmerbox::vault {

struct VaultResponse {
  int status = 200;
  std::string body;  // JSON text: {"success":true}, {"error":"..."} or the status object
};

// Body of POST /vault/setup; members not listed are ignored.
struct SetupRequest {
  std::string password;
  static constexpr auto json_fields = std::make_tuple(base::json_field("password", &SetupRequest::password));
};

// Body of POST /vault/unlock.
struct UnlockRequest {
  std::string password;
  static constexpr auto json_fields = std::make_tuple(base::json_field("password", &UnlockRequest::password));
};

// Body of POST /vault/lock: none, or an object whose optional `password` is needed after a
// restart of the engine with an unlocked vault (the key is no longer in memory).
struct LockRequest {
  std::optional<std::string> password;
  static constexpr auto json_fields = std::make_tuple(base::json_field("password", &LockRequest::password));
};

// An empty (or blank) body reads as no password; anything else must be a LockRequest object.
[[nodiscard]] base::Result<LockRequest> parse_lock_request(std::string_view body);

[[nodiscard]] VaultResponse vault_status_handler(const VaultManager& manager);
[[nodiscard]] base::Task<VaultResponse> vault_setup_handler(VaultManager& manager, SetupRequest request);
[[nodiscard]] base::Task<VaultResponse> vault_lock_handler(VaultManager& manager, LockRequest request);
[[nodiscard]] base::Task<VaultResponse> vault_unlock_handler(VaultManager& manager, UnlockRequest request);

// What a failure of any vault route answers: 401 for kWrongPassword, else 400.
[[nodiscard]] VaultResponse vault_error_response(const VaultError& error);

}  // namespace glimmerbox::vault

// Compiled once, in vault_endpoints.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::vault::SetupRequest>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::vault::UnlockRequest>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::vault::LockRequest>;
