// The frame path cache: least-recently-used eviction at capacity, a lookup refreshing an
// entry, replacement of an existing key, freshness counted in whole seconds, and deleted
// frames forgotten.

#include <gtest/gtest.h>

#include "glimmerbox/engine/routes/frame_path_cache.h"

namespace glimmerbox::engine::routes {
namespace {

using namespace std::chrono_literals;
using Outcome = FramePathCache::LookupOutcome;

media::LocalMediaPath path(const std::string& name) { return media::LocalMediaPath::trusted("/data/" + name); }

TEST(FramePathCacheTest, EvictsTheLeastRecentlyUsedAndRefreshesOnLookup) {
  FramePathCache cache(3);
  ASSERT_TRUE(cache.try_insert(1, path("a.jpg"), cache.generation()));
  ASSERT_TRUE(cache.try_insert(2, path("b.jpg"), cache.generation()));
  ASSERT_TRUE(cache.try_insert(3, path("c.jpg"), cache.generation()));
  EXPECT_EQ(cache.try_lookup(1).outcome, Outcome::kHit);  // 2 is now the oldest use
  // The caller is told which path the cache let go of, to remove its cut file.
  std::vector<media::LocalMediaPath> dropped;
  ASSERT_TRUE(cache.try_insert(4, path("d.jpg"), cache.generation(), &dropped));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.try_lookup(2).outcome, Outcome::kMiss);
  EXPECT_EQ(cache.try_lookup(1).path->text(), "/data/a.jpg");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].text(), "/data/b.jpg");

  dropped.clear();
  ASSERT_TRUE(cache.try_insert(3, path("c2.jpg"), cache.generation(), &dropped));  // replaces, no eviction
  EXPECT_EQ(cache.size(), 3u);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].text(), "/data/c.jpg");
  EXPECT_EQ(cache.try_lookup(3).path->text(), "/data/c2.jpg");
  ASSERT_TRUE(cache.try_remove(3));
  EXPECT_EQ(cache.try_lookup(3).outcome, Outcome::kMiss);
}

TEST(FramePathCacheTest, EntriesAreFreshFor1799WholeSeconds) {
  auto now = FramePathCache::Clock::now();
  FramePathCache cache(FramePathCache::kCapacity, [&now] { return now; });
  ASSERT_TRUE(cache.try_insert(7, path("x.jpg"), cache.generation()));
  now += 1799s + 999ms;
  EXPECT_EQ(cache.try_lookup(7).outcome, Outcome::kHit);
  now += 1ms;
  EXPECT_EQ(cache.try_lookup(7).outcome, Outcome::kExpired);
  EXPECT_EQ(cache.size(), 0u);  // an expired entry is removed by the lookup that finds it
}

// A delete forgets its frames and hands back their files; a request that read a frame's row
// before the delete cannot put it back after it.
TEST(FramePathCacheTest, ForgottenFramesLeaveAndStayOut) {
  FramePathCache cache;
  const std::uint64_t before_delete = cache.generation();
  ASSERT_TRUE(cache.try_insert(1, path("a.jpg"), before_delete));
  ASSERT_TRUE(cache.try_insert(2, path("b.jpg"), before_delete));
  const std::vector<media::LocalMediaPath> removed = cache.forget({1, 9});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].text(), "/data/a.jpg");
  EXPECT_EQ(cache.try_lookup(1).outcome, Outcome::kMiss);
  EXPECT_EQ(cache.try_lookup(2).outcome, Outcome::kHit);
  EXPECT_FALSE(cache.try_insert(1, path("a.jpg"), before_delete));
  EXPECT_EQ(cache.try_lookup(1).outcome, Outcome::kMiss);
  EXPECT_TRUE(cache.try_insert(3, path("c.jpg"), cache.generation()));
  EXPECT_EQ(cache.clear().size(), 2u);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace glimmerbox::engine::routes
