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

TEST(SipHash13, AnySplitOfTheInputGivesTheSameHash) {
  // Whole words are taken straight from the input only when no partial word is pending:
  // splitting at every offset, into three pieces, crosses every alignment of both paths.
  std::string bytes;
  for (int i = 0; i < 61; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  const std::uint64_t whole = siphash(bytes);
  for (std::size_t a = 0; a <= bytes.size(); ++a) {
    for (std::size_t b = a; b <= bytes.size(); b += 3) {
      SipHasher13 h;
      h.write(bytes.data(), a);
      h.write(bytes.data() + a, b - a);
      h.write(bytes.data() + b, bytes.size() - b);
      ASSERT_EQ(h.finish(), whole) << a << " " << b;
    }
  }
  SipHasher13 by_bytes;
  for (char c : bytes) by_bytes.write(&c, 1);
  EXPECT_EQ(by_bytes.finish(), whole);
}

}  // namespace
}  // namespace glimmerbox::base
