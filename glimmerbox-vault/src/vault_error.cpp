#include "glimmerbox/vault/vault_error.h"

#include <cstring>

namespace glimmerbox::vault {

VaultError VaultError::from_errno(int error_number) { return io(std::strerror(error_number)); }

std::string VaultError::message() const {
  switch (kind) {
    case VaultErrorKind::kNotSetUp:
      return "vault is not set up — run setup first";
    case VaultErrorKind::kAlreadyLocked:
      return "vault is already locked";
    case VaultErrorKind::kAlreadyUnlocked:
      return "vault is already unlocked";
    case VaultErrorKind::kWrongPassword:
      return "wrong password";
    case VaultErrorKind::kCrypto:
      return "crypto error: " + detail;
    case VaultErrorKind::kIo:
      return "io error: " + detail;
    case VaultErrorKind::kOther:
      return detail;
  }
  return detail;
}

base::Error VaultError::to_error() const {
  using base::ErrorCode;
  ErrorCode code = ErrorCode::kInternal;
  switch (kind) {
    case VaultErrorKind::kNotSetUp:
      code = ErrorCode::kNotFound;
      break;
    case VaultErrorKind::kAlreadyLocked:
    case VaultErrorKind::kAlreadyUnlocked:
      code = ErrorCode::kInvalidInput;
      break;
    case VaultErrorKind::kWrongPassword:
      code = ErrorCode::kPermissionDenied;
      break;
    case VaultErrorKind::kIo:
      code = ErrorCode::kIo;
      break;
    case VaultErrorKind::kCrypto:
    case VaultErrorKind::kOther:
      code = ErrorCode::kInternal;
      break;
  }
  return base::Error(code, message());
}

}  // namespace glimmerbox::vault
