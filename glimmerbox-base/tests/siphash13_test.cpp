#include "glimmerbox/base/siphash13.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace glimmerbox::base {
namespace {

std::uint64_t siphash(std::string_view text) {
  SipHasher13 h;
  h.write(text);
  return h.finish();
}

TEST(SipHash13, MatchesReferenceValuesWithZeroKeys) {
  // Reference values from an independent SipHash-1-3 implementation with both keys 0.
  EXPECT_EQ(siphash("a"), 4644417185603328019ULL);
  EXPECT_EQ(siphash("hello world"), 12804282289674824842ULL);
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(bytes), 8493894268803903686ULL);
  // Feeding in pieces gives the same hash as feeding at once.
  SipHasher13 pieces;
  for (char c : bytes) pieces.write(&c, 1);
  EXPECT_EQ(pieces.finish(), 8493894268803903686ULL);
}

}  // namespace
}  // namespace glimmerbox::base
