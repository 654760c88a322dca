#pragma once
// The audio manager's transcription hook as the engine fills it: every stored transcription
// (from the new-transcript handler and from reconciliation alike) is filed in the hot frame
// cache, so /stream/frames clients see speech as soon as it is in the database. The event
// carries the text as stored, so with personal-data removal on the cache only ever holds the
// redacted text.
//
// The hook never waits: it converts the event and spawns one short task on the engine runtime
// that calls HotFrameCache::push_audio. Safe to call from any thread, several at once.

#include <memory>

#include "glimmerbox/audio/transcription_event.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::base {
class Runtime;
}
namespace glimmerbox::engine::capture {
class HotFrameCache;
struct HotAudioEntry;
}  // namespace glimmerbox::engine::capture

namespace glimmerbox::engine::audio_devices {

// The cache entry of one stored transcription, filed under its capture time (whole seconds,
// floor division, so -1 is 1969-12-31T23:59:59Z); a time outside the Timestamp's span is
// filed under `now`.
[[nodiscard]] capture::HotAudioEntry hot_audio_entry(const audio::TranscriptionEvent& event, base::Timestamp now);

// The hook: holds `runtime` (which must outlive every call) and the cache.
[[nodiscard]] std::shared_ptr<const audio::TranscriptionCallback> make_transcription_feed(
    base::Runtime& runtime, std::shared_ptr<capture::HotFrameCache> cache);

}  // namespace glimmerbox::engine::audio_devices
