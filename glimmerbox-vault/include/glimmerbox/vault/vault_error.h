#pragma once
// The closed set of vault failures. Callers branch on the kind (the unlock route answers 401
// for a wrong password and 400 for the rest) and show message() to the user.

#include <expected>
#include <string>
#include <utility>

#include "glimmerbox/base/error.h"

namespace glimmerbox::vault {

enum class VaultErrorKind {
  kNotSetUp,         // no vault.meta in the data folder
  kAlreadyLocked,
  kAlreadyUnlocked,
  kWrongPassword,    // also a damaged wrapped key: the two cannot be told apart
  kCrypto,           // key derivation, sealing or opening failed; detail says which
  kIo,               // the file system failed; detail is the system's text
  kOther,            // detail is the whole message
};

struct VaultError {
  VaultErrorKind kind = VaultErrorKind::kOther;
  std::string detail;  // the text of kCrypto, kIo and kOther; empty for the others

  static VaultError not_set_up() { return {VaultErrorKind::kNotSetUp, {}}; }
  static VaultError already_locked() { return {VaultErrorKind::kAlreadyLocked, {}}; }
  static VaultError already_unlocked() { return {VaultErrorKind::kAlreadyUnlocked, {}}; }
  static VaultError wrong_password() { return {VaultErrorKind::kWrongPassword, {}}; }
  static VaultError crypto(std::string text) { return {VaultErrorKind::kCrypto, std::move(text)}; }
  static VaultError io(std::string text) { return {VaultErrorKind::kIo, std::move(text)}; }
  static VaultError other(std::string text) { return {VaultErrorKind::kOther, std::move(text)}; }
  // kIo with the text of an errno value ("No such file or directory").
  static VaultError from_errno(int error_number);

  // The display text: "vault is not set up — run setup first", "crypto error: {}", ...
  [[nodiscard]] std::string message() const;
  // The same failure as the project's Error, for callers outside the vault.
  [[nodiscard]] base::Error to_error() const;

  friend bool operator==(const VaultError&, const VaultError&) = default;
};

template <class T = void>
using VaultResult = std::expected<T, VaultError>;

inline std::unexpected<VaultError> vault_fail(VaultError error) { return std::unexpected<VaultError>(std::move(error)); }

}  // namespace glimmerbox::vault
