#pragma once
// A 32-byte key (master key or key-encryption key) that is overwritten with zeros when it is
// destroyed or moved from, so key copies do not linger in freed memory. Never log its bytes.
// Not thread-safe: one owner at a time; copies are explicit (clone()).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace glimmerbox::vault {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  SecretKey();  // all zeros
  explicit SecretKey(std::span<const std::uint8_t, kSize> bytes);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  [[nodiscard]] SecretKey clone() const { return SecretKey(bytes()); }
  [[nodiscard]] std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  [[nodiscard]] std::span<std::uint8_t, kSize> mutable_bytes() { return bytes_; }
  // Zeros now, without waiting for destruction.
  void wipe();

  // Constant-time comparison.
  friend bool operator==(const SecretKey& a, const SecretKey& b);

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// Overwrites memory with zeros in a way the compiler cannot drop (for passwords and plaintext
// copies of keys held in other containers).
void secure_wipe(void* data, std::size_t size);

}  // namespace glimmerbox::vault
