// The byte layout of cache_index.bin, and how the decoder treats damaged files.

#include "glimmerbox/engine/media/frame_cache_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace glimmerbox::engine::media {
namespace {

using ::testing::HasSubstr;

base::Timestamp at_micros(std::int64_t micros) { return base::Timestamp(std::chrono::microseconds(micros)); }

CachedFrame full_frame() {
  CachedFrame f;
  f.timestamp = at_micros(1714558830123456);
  f.source = "C:\\data\\monitor_1.mp4";
  f.checksum = std::string(64, 'a');
  f.details = {"e", "b", "c", "item one item two", "a", std::string("f")};
  f.size = 12345;
  f.encoding = 35;
  f.origin = "e";
  f.cached_at = at_micros(-5);  // before 1970: the sign must survive
  CachedFrameItem one{"item one", "t2", true, "t3", 0xFFFFFFFFFFFFFFFFull, 7, 9, std::string("opt"), std::nullopt, 1};
  CachedFrameItem two{"item two", "", false, "", 0, 0, std::nullopt, std::nullopt, 2, std::nullopt};
  f.items = {one, two};
  return f;
}

TEST(FrameCacheIndex, EmptyIndexIsEightZeroBytes) {
  EXPECT_EQ(encode_index({}), std::vector<std::uint8_t>(8, 0));
  auto decoded = decode_index(std::vector<std::uint8_t>(8, 0));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());
}

TEST(FrameCacheIndex, MinimalEntryHasTheDocumentedLayout) {
  CachedFrame f;  // empty texts, no text_f, no items, encoding 35
  f.size = 0x0102030405060708ull;
  const std::vector<CachedFrame> frames{f};
  const auto bytes = encode_index(frames);
  ASSERT_EQ(bytes.size(), 8u + 102u);
  EXPECT_EQ(encoded_index_size(frames), bytes.size());
  EXPECT_EQ(bytes[0], 1);  // the count, little-endian
  // Within the entry: the size at offsets 65..72, the encoding at 73..77.
  const std::uint8_t* entry = bytes.data() + 8;
  EXPECT_EQ(std::vector<std::uint8_t>(entry + 65, entry + 73), (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(std::vector<std::uint8_t>(entry + 73, entry + 78), (std::vector<std::uint8_t>{0, 0, 0, 0, 0x23}));
}

TEST(FrameCacheIndex, RoundTripsEveryMemberAndComputesItsSizeExactly) {
  const std::vector<CachedFrame> frames{full_frame(), CachedFrame{}};
  const auto bytes = encode_index(frames);
  EXPECT_EQ(encoded_index_size(frames), bytes.size());
  auto decoded = decode_index(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, frames);
}

TEST(FrameCacheIndex, SubMicrosecondDigitsAreDropped) {
  CachedFrame f;
  f.timestamp = base::Timestamp(std::chrono::nanoseconds(1'000'001'999));
  f.cached_at = base::Timestamp(std::chrono::nanoseconds(-1));  // rounds towards the past
  auto decoded = decode_index(encode_index(std::vector<CachedFrame>{f}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)[0].timestamp, at_micros(1'000'001));
  EXPECT_EQ((*decoded)[0].cached_at, at_micros(-1));
}

TEST(FrameCacheIndex, TrailingBytesAreIgnored) {
  auto bytes = encode_index(std::vector<CachedFrame>{full_frame()});
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
  auto decoded = decode_index(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 1u);
}

// Each damage refuses the whole file: no entry is half-loaded.
TEST(FrameCacheIndex, DamagedFilesAreRefusedWhole) {
  const auto one = encode_index(std::vector<CachedFrame>{full_frame()});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  std::vector<Case> cases;
  {
    auto b = one;  // says two entries, holds one
    b[0] = 2;
    cases.push_back({"count past the data", b, "unexpected end of file"});
  }
  cases.push_back({"cut inside an entry", std::vector<std::uint8_t>(one.begin(), one.end() - 3), "unexpected end of file"});
  cases.push_back({"shorter than the count", {1, 0, 0}, "unexpected end of file"});
  {
    auto b = one;  // the source's length made huge
    b[8 + 8] = 0xFF;
    b[8 + 15] = 0x7F;
    cases.push_back({"text length past the end", b, "runs past the end"});
  }
  {
    CachedFrame f;
    f.source = "ok";
    auto b = encode_index(std::vector<CachedFrame>{f});
    b[8 + 16] = 0xC3;  // "ok" becomes a lone lead byte followed by 'k'
    cases.push_back({"invalid UTF-8", b, "not valid UTF-8"});
  }
  {
    CachedFrame f;
    auto b = encode_index(std::vector<CachedFrame>{f});
    b[8 + 64] = 2;  // the text_f marker
    cases.push_back({"optional marker 2", b, "expected 0 or 1"});
  }
  {
    CachedFrame f;
    auto b = encode_index(std::vector<CachedFrame>{f});
    b[8 + 73] = 1;  // the encoding's variant
    cases.push_back({"unknown variant", b, "unknown frame encoding variant 1"});
  }
  {
    CachedFrame f;
    auto b = encode_index(std::vector<CachedFrame>{f});
    b[8 + 7] = 0x7F;  // the timestamp far beyond year 2262
    cases.push_back({"date-time out of range", b, "out of range"});
  }
  for (const auto& c : cases) {
    auto decoded = decode_index(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_THAT(decoded.error().message, HasSubstr(c.message)) << c.name;
  }
}

TEST(FrameCacheIndex, AHugeCountDoesNotReserveHugeMemory) {
  std::vector<std::uint8_t> bytes(8, 0xFF);
  bytes[7] = 0x0F;  // about 10^18 entries announced, none present
  auto decoded = decode_index(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_THAT(decoded.error().message, HasSubstr("unexpected end of file"));
}

}  // namespace
}  // namespace glimmerbox::engine::media
