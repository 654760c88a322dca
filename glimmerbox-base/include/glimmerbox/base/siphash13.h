#pragma once
// SipHash-1-3 with both keys 0, the 64-bit hash behind every de-duplication hash of the capture
// side (text content hash, simhash runs, tree hash, identical-frame shortcut). Fed incrementally so callers can hash a
// sequence of fields without building one buffer. One object per hash; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace glimmerbox::base {

class SipHasher13 {
 public:
  SipHasher13();
  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t byte) { write(&byte, 1); }
  // 8 bytes, little-endian.
  void write_u64(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  void add_tail_byte(unsigned char byte);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // bytes not yet compressed, little-endian
  std::size_t tail_size_ = 0;  // 0 to 7
  std::uint64_t length_ = 0;   // total bytes written
};

}  // namespace glimmerbox::base
