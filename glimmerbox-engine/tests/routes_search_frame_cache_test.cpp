// The answers' frame cache (entries live a minute, a byte budget drops the oldest, deletes clear
// it), the cuts under way that searches asking for the same pictures share, and the reading of ffmpeg's multipart JPEG output that fills it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/media/scaled_frame_batch.h"
#include "glimmerbox/engine/routes/search_frame_cache.h"

namespace glimmerbox::engine::routes {
namespace {

using Clock = std::chrono::steady_clock;  // SearchFrameCache::Clock

std::shared_ptr<const std::string> image(std::size_t size, char fill = 'x') {
  return std::make_shared<const std::string>(size, fill);
}

TEST(SearchFrameCache, EntriesExpireAndTheBudgetDropsTheOldestFirst) {
  Clock::time_point now{};
  SearchFrameCache cache(100, std::chrono::seconds(60), [&] { return now; });
  const std::string a = SearchFrameCache::key("/data/a.mp4", 1);
  const std::string b = SearchFrameCache::key("/data/a.mp4", 2);
  const std::string c = SearchFrameCache::key("/data/b.mp4", 1);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  cache.insert(a, image(40, 'a'));
  now += std::chrono::seconds(10);
  cache.insert(b, image(40, 'b'));
  ASSERT_TRUE(cache.get(a));
  EXPECT_EQ(*cache.get(a), std::string(40, 'a'));
  // A third image over the budget drops the first inserted, not the one read last.
  cache.insert(c, image(40, 'c'));
  EXPECT_FALSE(cache.get(a));
  EXPECT_TRUE(cache.get(b));
  EXPECT_TRUE(cache.get(c));
  EXPECT_EQ(cache.bytes(), 80u);
  // Replacing an entry counts its bytes once and starts its life anew.
  cache.insert(b, image(30, 'B'));
  EXPECT_EQ(cache.bytes(), 70u);
  now += std::chrono::seconds(55);  // b was replaced 55 s ago, c inserted 55 s ago
  EXPECT_EQ(*cache.get(b), std::string(30, 'B'));
  now += std::chrono::seconds(5);
  EXPECT_FALSE(cache.get(c));
  EXPECT_FALSE(cache.get(b));
  // An image larger than the whole budget is not kept; clear drops everything.
  cache.insert(a, image(101));
  EXPECT_FALSE(cache.get(a));
  cache.insert(a, image(10));
  cache.clear();
  EXPECT_FALSE(cache.get(a));
  EXPECT_EQ(cache.bytes(), 0u);
}

// Two searches asking for the same pictures at once: the second gets no lead, and its wait
// ends when the leader drops its lead (having inserted the pictures), not before; once no cut
// of that name is under way, a wait ends at once and the next caller leads again.
TEST(SearchFrameCache, ASecondCutOfTheSamePicturesWaitsForTheFirst) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  SearchFrameCache cache;
  const std::string what = SearchFrameCache::key("/data/a.mp4", 7);
  std::shared_ptr<void> lead = cache.lead_cut(what);
  ASSERT_TRUE(lead);
  EXPECT_FALSE(cache.lead_cut(what));
  EXPECT_TRUE(cache.lead_cut(SearchFrameCache::key("/data/a.mp4", 8)));  // another cut: its own lead
  base::TaskHandle waiter = runtime.spawn(cache.wait_for_cut(what, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waiter.finished());
  cache.insert(what, image(10));
  lead.reset();
  ASSERT_TRUE(waiter.join_blocking(base::deadline_after(std::chrono::seconds(5))));
  EXPECT_TRUE(cache.get(what));
  runtime.block_on(cache.wait_for_cut(what, std::chrono::seconds(30)));
  EXPECT_TRUE(cache.lead_cut(what));
  // A lead outliving its cache still ends its cut.
  auto gone = std::make_unique<SearchFrameCache>();
  std::shared_ptr<void> late = gone->lead_cut(what);
  gone.reset();
  late.reset();
}

TEST(MultipartJpeg, PartsAreReadByTheirLengthsAndDamageIsAnError) {
  const std::string first = std::string("\xFF\xD8\xFF", 3) + "one\r\n--ffmpeg inside";
  const std::string second = std::string("\xFF\xD8\xFF", 3) + "two";
  const auto part = [](const std::string& bytes) {
    return "--ffmpeg\r\nContent-type: image/jpeg\r\nContent-length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
           bytes + "\r\n";
  };
  auto parts = media::split_multipart_jpeg(part(first) + part(second) + "--ffmpeg\r\n");
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0], first);
  EXPECT_EQ((*parts)[1], second);
  EXPECT_TRUE(media::split_multipart_jpeg("")->empty());

  struct Case {
    std::string text;
    std::string message;
  };
  const Case damaged[] = {
      {"--ffmpeg\r\nContent-type: image/jpeg\r\n\r\nabc", "multipart JPEG: a part without its length"},
      {"--ffmpeg\r\nContent-length: x\r\n\r\nabc", "multipart JPEG: an unreadable length"},
      {"--ffmpeg\r\nContent-length: 10\r\n\r\nabc", "multipart JPEG: a part cut short"},
  };
  for (const Case& c : damaged) {
    auto r = media::split_multipart_jpeg(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace glimmerbox::engine::routes
