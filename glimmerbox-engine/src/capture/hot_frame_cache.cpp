#include "glimmerbox/engine/capture/hot_frame_cache.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/db/timeline.h"

namespace glimmerbox::engine::capture {
namespace {

auto hot_frame_cache_log() { return base::logger("glimmerbox_engine::hot_frame_cache"); }

int utc_year(base::Timestamp t) {
  return static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t)).year());
}

// The system's own windows (its desktop shell and web pages) are not replayed from the
// database: they show the recording itself, not what the user worked on.
bool is_own_window(const std::string& app_name) {
  return db::lowercase_text(app_name).find("glimmerbox") != std::string::npos;
}

}  // namespace

std::uint32_t utc_day_of_year(base::Timestamp t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::sys_days first = ymd.year() / std::chrono::January / 1;
  return static_cast<std::uint32_t>((day - first).count() + 1);
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (pos + len > text.size()) len = 1;
    for (std::size_t i = 1; i < len; ++i) {
      if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    pos += len;
  }
  return std::string(text.substr(0, pos));
}

std::shared_ptr<HotFrameCache> HotFrameCache::create(Now now) { return std::make_shared<HotFrameCache>(std::move(now)); }

HotFrameCache::HotFrameCache(Now now) : now_(now ? std::move(now) : Now([] { return base::now_utc(); })) {
  current_day_ = utc_day_of_year(now_());
}

HotFrame HotFrameCache::live_frame(const std::string& device_name, const PairedCaptureResult& result,
                                   const screen::CaptureTrigger& trigger) {
  HotFrame frame;
  frame.frame_id = result.frame_id;
  frame.timestamp = result.captured_at;
  frame.offset_index = 0;
  frame.fps = kSnapshotFps;
  frame.text = result.text ? utf8_prefix(*result.text, kPreviewChars) : std::string();
  frame.app_name = result.app_name.value_or("");
  frame.window_name = result.window_name.value_or("");
  frame.device_name = device_name;
  frame.video_path = result.snapshot_path;
  frame.browser_url = result.browser_url;
  frame.capture_trigger = std::string(trigger.name());
  return frame;
}

void HotFrameCache::roll_over_if_new_day() {
  const std::uint32_t today = utc_day_of_year(now_());
  std::unique_lock day_lock(day_mutex_);
  if (current_day_ == today) return;
  hot_frame_cache_log()->info("hot_frame_cache: day rollover ({} -> {}), clearing cache", current_day_, today);
  empty_maps();
  {
    std::lock_guard lock(forgotten_mutex_);
    forgotten_frames_.clear();
    forgotten_audio_.clear();
  }
  current_day_ = today;
}

void HotFrameCache::push(const std::string& device_name, const PairedCaptureResult& result,
                         const screen::CaptureTrigger& trigger) {
  HotFrame frame = live_frame(device_name, result, trigger);
  roll_over_if_new_day();
  {
    std::unique_lock lock(coverage_mutex_);
    if (!coverage_start_ || *coverage_start_ > frame.timestamp) coverage_start_ = frame.timestamp;
  }
  {
    std::unique_lock lock(frames_mutex_);
    // Checked under the frame lock: forget() records the ids before it takes that lock, so a
    // frame is either refused here or removed there.
    if (is_forgotten_frame(frame.frame_id)) return;
    frames_.insert_or_assign(FrameKey{frame.timestamp, frame.frame_id}, frame);
  }
  if (frame_sender_.receiver_count() > 0) frame_sender_.send(std::move(frame));
}

void HotFrameCache::push_audio(HotAudioEntry entry) {
  roll_over_if_new_day();
  {
    std::unique_lock lock(audio_mutex_);
    if (is_forgotten_audio(entry.audio)) return;
    std::vector<HotAudioEntry>& filed = audio_[entry.timestamp];
    if (std::find(filed.begin(), filed.end(), entry) != filed.end()) return;
    filed.push_back(entry);
  }
  if (audio_sender_.receiver_count() > 0) audio_sender_.send(std::move(entry));
}

bool HotFrameCache::is_forgotten_frame(std::int64_t frame_id) const {
  std::lock_guard lock(forgotten_mutex_);
  return forgotten_frames_.contains(frame_id);
}

bool HotFrameCache::is_forgotten_audio(const db::AudioEntry& audio) const {
  std::lock_guard lock(forgotten_mutex_);
  const auto found = forgotten_audio_.find(TranscriptionKey{audio.audio_chunk_id, audio.start_time});
  return found != forgotten_audio_.end() && found->second != audio.transcription;
}

void HotFrameCache::forget(const db::DeletedRecords& removed) {
  std::set<std::int64_t> frame_ids;
  for (const db::DeletedFrame& frame : removed.frames) frame_ids.insert(frame.id);
  std::set<TranscriptionKey> audio_keys;
  for (const db::DeletedTranscription& t : removed.transcriptions) audio_keys.emplace(t.audio_chunk_id, t.start_time);
  if (frame_ids.empty() && audio_keys.empty() && removed.replacements.empty()) return;
  // Replacements of the current day only: an older one has no frame here to be shown with.
  std::vector<const db::ReplacementTranscription*> replacements;
  for (const db::ReplacementTranscription& r : removed.replacements) {
    if (is_current_day(r.timestamp)) replacements.push_back(&r);
  }
  // Only records of the last day can still arrive (a live capture or transcription, the
  // warm-up): those are kept out; a delete of a month does not fill the set with its past.
  const base::Timestamp since = now_() - kWarmSpan;
  const auto recent = [since](const std::string& stored) {
    auto at = base::parse_rfc3339(stored);
    return !at || *at >= since;
  };
  {
    std::lock_guard lock(forgotten_mutex_);
    for (const db::DeletedFrame& frame : removed.frames) {
      if (recent(frame.timestamp)) forgotten_frames_.insert(frame.id);
    }
    for (const db::DeletedTranscription& t : removed.transcriptions) {
      if (!recent(t.timestamp)) continue;
      forgotten_audio_.insert_or_assign(TranscriptionKey{t.audio_chunk_id, t.start_time}, std::nullopt);
    }
    // Where a replacement took the place of a deleted row, its text may come in there.
    for (const db::ReplacementTranscription* r : replacements) {
      const auto found = forgotten_audio_.find(TranscriptionKey{r->audio.audio_chunk_id, r->audio.start_time});
      if (found != forgotten_audio_.end()) found->second = r->audio.transcription;
    }
  }
  std::size_t frames_removed = 0;
  {
    std::unique_lock lock(frames_mutex_);
    for (auto it = frames_.begin(); it != frames_.end();) {
      if (frame_ids.contains(it->first.second)) {
        it = frames_.erase(it);
        ++frames_removed;
      } else {
        ++it;
      }
    }
  }
  std::size_t audio_removed = 0;
  std::vector<HotAudioEntry> placed;  // one per replacement, for the subscribers
  {
    std::unique_lock lock(audio_mutex_);
    std::set<const db::ReplacementTranscription*> shown;
    for (auto it = audio_.begin(); it != audio_.end();) {
      std::set<std::int64_t> chunks_removed;
      audio_removed += std::erase_if(it->second, [&](const HotAudioEntry& entry) {
        const bool deleted = audio_keys.contains(TranscriptionKey{entry.audio.audio_chunk_id, entry.audio.start_time});
        if (deleted) chunks_removed.insert(entry.audio.audio_chunk_id);
        return deleted;
      });
      for (const db::ReplacementTranscription* r : replacements) {
        if (!chunks_removed.contains(r->audio.audio_chunk_id)) continue;
        it->second.push_back(HotAudioEntry{it->first, r->audio});
        if (shown.insert(r).second) placed.push_back(it->second.back());
      }
      it = it->second.empty() ? audio_.erase(it) : std::next(it);
    }
    for (const db::ReplacementTranscription* r : replacements) {
      if (shown.contains(r)) continue;
      HotAudioEntry entry{r->timestamp, r->audio};
      std::vector<HotAudioEntry>& filed = audio_[r->timestamp];
      if (std::find(filed.begin(), filed.end(), entry) == filed.end()) filed.push_back(entry);
      placed.push_back(std::move(entry));
    }
  }
  hot_frame_cache_log()->info("hot_frame_cache: forgot {} deleted frame entries and {} audio entries, {} replaced",
                              frames_removed, audio_removed, placed.size());
  if (audio_sender_.receiver_count() > 0) {
    for (HotAudioEntry& entry : placed) audio_sender_.send(std::move(entry));
  }
}

void HotFrameCache::empty_maps() {
  {
    std::unique_lock lock(frames_mutex_);
    frames_.clear();
  }
  {
    std::unique_lock lock(audio_mutex_);
    audio_.clear();
  }
  {
    std::unique_lock lock(coverage_mutex_);
    coverage_start_.reset();
  }
}

void HotFrameCache::clear() {
  empty_maps();
  hot_frame_cache_log()->info("hot_frame_cache: cleared");
}

void HotFrameCache::relocate_frames(std::span<const FrameRelocation> moved) {
  if (moved.empty()) return;
  std::unordered_map<std::int64_t, const FrameRelocation*> by_id;
  for (const FrameRelocation& r : moved) by_id[r.frame_id] = &r;
  std::unique_lock lock(frames_mutex_);
  for (auto& [key, frame] : frames_) {
    auto it = by_id.find(key.second);
    if (it == by_id.end()) continue;
    frame.video_path = it->second->video_path;
    frame.offset_index = it->second->offset_index;
    frame.fps = it->second->fps;
  }
}

base::Task<void> HotFrameCache::warm_from_db(std::shared_ptr<HotFrameCache> cache,
                                             std::shared_ptr<db::DatabaseManager> db) {
  const base::Timestamp end = cache->now_();
  const base::Timestamp start = end - kWarmSpan;
  hot_frame_cache_log()->info("hot_frame_cache: warming from DB ({} to {})", base::format_rfc3339(start), base::format_rfc3339(end));
  // The whole span, page by page: a busy day holds more frames than one load reads, and the
  // coverage claimed below sends no request of the span to the database.
  std::size_t count = 0;
  const auto take = [&](std::vector<db::FrameData>& frames) -> base::Task<bool> {
    std::unique_lock frames_lock(cache->frames_mutex_);
    for (const db::FrameData& data : frames) {
      for (const db::OCREntry& entry : data.ocr_entries) {
        if (is_own_window(entry.app_name)) continue;
        HotFrame frame;
        frame.frame_id = data.frame_id;
        frame.timestamp = data.timestamp;
        frame.offset_index = data.offset_index;
        frame.fps = data.fps;
        frame.text = utf8_prefix(entry.text, kPreviewChars);
        frame.app_name = entry.app_name;
        frame.window_name = entry.window_name;
        frame.device_name = entry.device_name;
        frame.video_path = entry.video_file_path;
        frame.browser_url = entry.browser_url;
        frame.machine_id = data.machine_id;
        // A frame deleted while the warm-up read stays out.
        if (cache->is_forgotten_frame(frame.frame_id)) continue;
        // Several text entries of one frame share its key: the last one stays, each counts.
        cache->frames_.insert_or_assign(FrameKey{frame.timestamp, frame.frame_id}, std::move(frame));
        ++count;
      }
      if (!data.audio_entries.empty()) {
        std::unique_lock audio_lock(cache->audio_mutex_);
        auto& list = cache->audio_[data.timestamp];
        for (const db::AudioEntry& audio : data.audio_entries) {
          if (!cache->is_forgotten_audio(audio)) list.push_back(HotAudioEntry{data.timestamp, audio});
        }
      }
    }
    co_return true;
  };
  base::Result<void> loaded = co_await db::load_time_series_pages(*db, start, end, take);
  if (!loaded) {
    hot_frame_cache_log()->warn("hot_frame_cache: failed to warm from DB: {}", loaded.error().message);
  } else {
    if (count > 0) {
      std::unique_lock lock(cache->coverage_mutex_);
      cache->coverage_start_ = start;
    }
    hot_frame_cache_log()->info("hot_frame_cache: warmed with {} frame entries, coverage from {}", count,
                base::format_rfc3339(start));
  }
  cache->warm_.send(true);
}

bool HotFrameCache::is_warm() const { return warm_.borrow(); }

base::Task<bool> HotFrameCache::wait_warm(base::Clock::duration timeout) {
  if (warm_.borrow()) co_return true;
  auto waiter = [](base::WatchReceiver<bool> rx) -> base::Task<void> {
    while (!rx.borrow_and_update()) {
      if (!(co_await rx.changed())) co_return;  // the cache is being destroyed
    }
  }(warm_.subscribe());
  auto done = co_await base::with_timeout(timeout, std::move(waiter));
  if (done && warm_.borrow()) co_return true;
  if (!done) {
    hot_frame_cache_log()->warn("hot_frame_cache: wait_warm timed out after {}s",
                std::chrono::duration_cast<std::chrono::duration<double>>(timeout).count());
  }
  co_return warm_.borrow();
}

bool HotFrameCache::is_current_day(base::Timestamp t) const {
  std::shared_lock lock(day_mutex_);
  return utc_day_of_year(t) == current_day_ && utc_year(t) == utc_year(now_());
}

std::uint32_t HotFrameCache::current_day() const {
  std::shared_lock lock(day_mutex_);
  return current_day_;
}

std::optional<base::Timestamp> HotFrameCache::coverage_start() const {
  std::shared_lock lock(coverage_mutex_);
  return coverage_start_;
}

std::size_t HotFrameCache::frame_count() const {
  std::shared_lock lock(frames_mutex_);
  return frames_.size();
}

std::vector<HotFrame> HotFrameCache::frames_between(base::Timestamp start, base::Timestamp end) const {
  std::vector<HotFrame> out;
  if (end < start) return out;
  std::shared_lock lock(frames_mutex_);
  auto first = frames_.lower_bound(FrameKey{start, std::numeric_limits<std::int64_t>::min()});
  auto last = frames_.upper_bound(FrameKey{end, std::numeric_limits<std::int64_t>::max()});
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::vector<db::AudioEntry> HotFrameCache::audio_around_locked(base::Timestamp t) const {
  std::vector<db::AudioEntry> out;
  auto first = audio_.lower_bound(t - kAudioWindow);
  auto last = audio_.upper_bound(t);
  for (auto it = first; it != last; ++it) {
    for (const HotAudioEntry& entry : it->second) out.push_back(entry.audio);
  }
  return out;
}

std::vector<db::AudioEntry> HotFrameCache::audio_around(base::Timestamp t) const {
  std::shared_lock lock(audio_mutex_);
  return audio_around_locked(t);
}

std::vector<HotFrameCache::FrameWithAudio> HotFrameCache::frames_with_audio_between(base::Timestamp start,
                                                                                   base::Timestamp end) const {
  std::vector<FrameWithAudio> out;
  if (end < start) return out;
  std::shared_lock frames_lock(frames_mutex_);
  std::shared_lock audio_lock(audio_mutex_);
  auto first = frames_.lower_bound(FrameKey{start, std::numeric_limits<std::int64_t>::min()});
  auto last = frames_.upper_bound(FrameKey{end, std::numeric_limits<std::int64_t>::max()});
  for (auto it = first; it != last; ++it) out.push_back(FrameWithAudio{it->second, audio_around_locked(it->first.first)});
  return out;
}

}  // namespace glimmerbox::engine::capture
