// The two de-duplication hashes of a walk's text.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "glimmerbox/a11y/tree_walker.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/base/siphash13.h"

namespace glimmerbox::a11y {

std::uint64_t text_content_hash(std::string_view text) {
  base::SipHasher13 hasher;
  hasher.write(text);
  hasher.write_u8(0xff);
  return hasher.finish();
}

std::uint64_t text_simhash(std::string_view text) {
  const std::vector<std::string> words = db::split_white_space(text);
  if (words.empty()) return 0;
  const std::size_t k = std::min<std::size_t>(words.size(), 3);
  std::array<std::int64_t, 64> counters{};
  for (std::size_t start = 0; start + k <= words.size(); ++start) {
    base::SipHasher13 hasher;
    for (std::size_t i = start; i < start + k; ++i) {
      hasher.write(words[i]);
      hasher.write_u8(0xff);
    }
    const std::uint64_t run = hasher.finish();
    for (int bit = 0; bit < 64; ++bit) counters[bit] += ((run >> bit) & 1) ? 1 : -1;
  }
  std::uint64_t out = 0;
  for (int bit = 0; bit < 64; ++bit) {
    if (counters[bit] >= 1) out |= std::uint64_t{1} << bit;
  }
  return out;
}

}  // namespace glimmerbox::a11y
