// The frame cache: storing and looking up images by key, checksum verification, the hourly
// clean-up by age and size, loading the index file back, and the worker behind the handle.

#include "glimmerbox/engine/media/frame_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/media/frame_cache_key.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class FrameCacheStoreTest : public ::testing::Test {
 protected:
  FrameCacheConfig config() {
    FrameCacheConfig c;
    c.cache_dir = dir_.path() / "frames";
    c.draw = [this] { return draw_; };
    c.clock = [this] { return now_; };
    return c;
  }
  FrameCacheStore open() {
    auto store = FrameCacheStore::open(config());
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return std::move(*store);
  }
  std::string key_at(base::Timestamp t, std::string_view source) {
    return base::format_rfc3339(t) + "||" + std::string(source);
  }
  void store(FrameCacheStore& s, const std::string& key, std::string_view image) {
    auto r = s.store(key, bytes(image), FrameCacheStoreDetails{"a", "b", "c", "d", "e", std::nullopt}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  test::TempDir dir_;
  std::uint32_t draw_ = 50;  // no verification unless a test says so
  base::Timestamp now_ = *base::parse_rfc3339("2024-05-10T00:00:00Z");
};

TEST_F(FrameCacheStoreTest, AnEmptyCacheWritesAnEmptyIndexAtOnce) {
  // A folder an older build left readable by others is made private: it holds screen pictures.
  fs::create_directories(dir_.path() / "frames");
  fs::permissions(dir_.path() / "frames", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  auto s = open();
  EXPECT_EQ(fs::status(dir_.path() / "frames").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(test::read_file(s.index_path()), std::string(8, '\0'));
  EXPECT_TRUE(s.cleanup().has_value());
  EXPECT_EQ(s.total_bytes(), 0u);
}

TEST_F(FrameCacheStoreTest, StoresAndFindsAnImageUnderEitherTimestampForm) {
  auto s = open();
  const std::string key = "2024-05-01 10:20:30.123 UTC||C:\\data\\monitor_1.mp4";
  ASSERT_TRUE(s.store(key, bytes("JPEG"), FrameCacheStoreDetails{"ta", "tb", "tc", "td", "te", "tf"},
                      {CachedFrameItem{.text = "hello"}, CachedFrameItem{.text = "world"}})
                  .has_value());
  EXPECT_TRUE(fs::exists(dir_.path() / "frames" / "1714558830123000_C__data_monitor_1.mp4.cache"));
  for (const char* k : {"2024-05-01 10:20:30.123 UTC||C:\\data\\monitor_1.mp4",
                        "2024-05-01T10:20:30.123Z||C:\\data\\monitor_1.mp4"}) {
    auto hit = s.lookup(k);
    ASSERT_TRUE(hit.has_value() && hit->has_value()) << k;
    EXPECT_EQ((*hit)->image, bytes("JPEG"));
    EXPECT_EQ((*hit)->timestamp, *base::parse_rfc3339("2024-05-01T10:20:30.123Z"));
    EXPECT_EQ((*hit)->source, "C:\\data\\monitor_1.mp4");
    EXPECT_EQ((*hit)->details, (CachedFrameDetails{"te", "tb", "tc", "hello world", "ta", "tf"}));
  }
  // The index on disk holds the entry too.
  auto reopened = open();
  EXPECT_EQ(reopened.entry_count(), 1u);
}

TEST_F(FrameCacheStoreTest, BadKeysAreNoImageForLookupsAndAnErrorForStores) {
  auto s = open();
  auto lookup = s.lookup("no separator");
  ASSERT_TRUE(lookup.has_value());
  EXPECT_FALSE(lookup->has_value());
  auto stored = s.store("no separator", bytes("x"), {}, {});
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "invalid cache key format");
  auto bad_time = s.store("yesterday||x", bytes("x"), {}, {});
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_THAT(bad_time.error().message, HasSubstr("failed to parse timestamp 'yesterday'"));
  EXPECT_FALSE(s.lookup("yesterday||x")->has_value());
}

TEST_F(FrameCacheStoreTest, EmptyImagesAreHitsWithOrWithoutVerification) {
  auto s = open();
  store(s, "2024-05-01T00:00:00Z||a||b", "");
  for (std::uint32_t draw : {0u, 50u}) {
    draw_ = draw;
    auto hit = s.lookup("2024-05-01T00:00:00Z||a||b");
    ASSERT_TRUE(hit.has_value() && hit->has_value());
    EXPECT_TRUE((*hit)->image.empty());
    EXPECT_EQ((*hit)->source, "a||b");
  }
}

TEST_F(FrameCacheStoreTest, ChangedFilesAreCaughtByLengthOrByTheOccasionalChecksum) {
  auto s = open();
  const std::string key = "2024-05-01T00:00:00Z||src";
  store(s, key, "original");
  const fs::path file = dir_.path() / "frames" / "1714521600000000_src.cache";
  std::ofstream(file, std::ios::trunc) << "same-len";  // same length, other content
  draw_ = 50;
  EXPECT_EQ((*s.lookup(key))->image, bytes("same-len"));  // served unverified
  draw_ = 0;
  EXPECT_FALSE(s.lookup(key)->has_value());  // the draw asked for the checksum
  std::ofstream(file, std::ios::trunc) << "longer content";
  draw_ = 50;
  EXPECT_FALSE(s.lookup(key)->has_value());  // a length change is always verified
  fs::remove(file);
  auto gone = s.lookup(key);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(s.entry_count(), 1u);  // the entry stays until it ages out or is replaced
}

TEST_F(FrameCacheStoreTest, StoringTwiceUnderOneKeyCountsOnce) {
  auto s = open();
  store(s, "2024-05-01T00:00:00Z||k", "12345");
  store(s, "2024-05-01T00:00:00Z||k", "123");
  EXPECT_EQ(s.entry_count(), 1u);
  EXPECT_EQ(s.total_bytes(), 3u);
}

TEST_F(FrameCacheStoreTest, CleanupRemovesAgedEntriesOrEverythingOverTheCap) {
  auto s = open();
  store(s, key_at(now_ - 7 * 24h - 1s, "old"), "o");
  store(s, key_at(now_ - 6 * 24h, "recent"), "r");
  ASSERT_TRUE(s.cleanup().has_value());
  EXPECT_EQ(s.entry_count(), 1u);
  EXPECT_FALSE(s.lookup(key_at(now_ - 7 * 24h - 1s, "old"))->has_value());
  EXPECT_TRUE(s.lookup(key_at(now_ - 6 * 24h, "recent"))->has_value());

  // Over the cap, even fresh entries go, files and all, and the saved index is empty.
  FrameCacheConfig small = config();
  small.size_cap_gb = 10.0 / (1024.0 * 1024.0 * 1024.0);  // ten bytes
  auto capped = FrameCacheStore::open(small);
  ASSERT_TRUE(capped.has_value());
  store(*capped, key_at(now_, "fresh"), "0123456789AB");
  ASSERT_TRUE(capped->cleanup().has_value());
  EXPECT_EQ(capped->entry_count(), 0u);
  EXPECT_EQ(capped->total_bytes(), 0u);
  EXPECT_EQ(test::read_file(capped->index_path()), std::string(8, '\0'));
  std::size_t cache_files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() / "frames")) cache_files += e.path().extension() == ".cache";
  EXPECT_EQ(cache_files, 0u);
}

TEST_F(FrameCacheStoreTest, LoadingDropsEntriesWhoseFilesAreGoneAndCountsRealSizes) {
  {
    auto s = open();
    for (int i = 0; i < 5; ++i) store(s, key_at(now_ + std::chrono::seconds(i), "m"), std::string(10, 'x'));
  }
  fs::remove(frame_cache_file_path(dir_.path() / "frames", now_ + 1s, "m"));
  fs::remove(frame_cache_file_path(dir_.path() / "frames", now_ + 3s, "m"));
  std::ofstream(frame_cache_file_path(dir_.path() / "frames", now_, "m"), std::ios::trunc) << "abc";
  auto s = open();
  EXPECT_EQ(s.entry_count(), 3u);
  EXPECT_EQ(s.total_bytes(), 3u + 10u + 10u);
}

TEST_F(FrameCacheStoreTest, DamagedOrEmptyIndexStartsEmptyWithoutFailing) {
  fs::create_directories(dir_.path() / "frames");
  const fs::path index = dir_.path() / "frames" / "cache_index.bin";
  for (const std::string& content : {std::string(), std::string("\x02\0\0\0\0\0\0\0garbage", 15)}) {
    std::ofstream(index, std::ios::binary | std::ios::trunc) << content;
    auto s = open();
    EXPECT_EQ(s.entry_count(), 0u);
    EXPECT_EQ(test::read_file(index), content);  // left as it was until the next save
  }
}

TEST(FrameCache, TheWorkerServesRequestsThroughTheHandle) {
  test::TempDir dir;
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  FrameCacheConfig config;
  config.cache_dir = dir.path() / "frames";
  auto cache = runtime.block_on(FrameCache::create(dir.path() / "data", nullptr, config));
  ASSERT_TRUE(cache.has_value()) << cache.error().message;
  const std::string key = "2024-05-01T10:20:30Z||monitor_1";
  auto stored = runtime.block_on((*cache)->store(key, bytes("image"), {}, {}));
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  auto hit = runtime.block_on((*cache)->lookup(key));
  ASSERT_TRUE(hit.has_value() && hit->has_value());
  EXPECT_EQ((*hit)->image, bytes("image"));
  auto miss = runtime.block_on((*cache)->lookup("2024-05-01T10:20:31Z||monitor_1"));
  ASSERT_TRUE(miss.has_value());
  EXPECT_FALSE(miss->has_value());
  auto refused = runtime.block_on((*cache)->store("bad", {}, {}, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid cache key format");
  cache->reset();
  runtime.shutdown();
}

}  // namespace
}  // namespace glimmerbox::engine::media
