#pragma once
// libsodium must be initialised once before use; sodium_init is thread-safe and idempotent,
// and this wrapper makes every entry point of the vault call it cheaply.

namespace glimmerbox::vault::detail {

void ensure_sodium();

}  // namespace glimmerbox::vault::detail
