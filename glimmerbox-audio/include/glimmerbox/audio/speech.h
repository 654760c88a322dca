#pragma once
// Where speech-to-text plugs into audio capture. The central receiver hands every persisted
// segment to the loaded engine's session; with the engine choice `Disabled` there is none and
// segments are only stored (chunk file and row), to be transcribed later by reconciliation.
//
// A session sends what it transcribes to the transcription channel it was created with; the
// audio manager owns that channel and its one reader, the new-transcript handler, so a session
// or an engine may come and go (a reloaded engine) without losing a queued transcript.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/audio/record_loop.h"
#include "glimmerbox/audio/transcription_result.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::audio {

enum class TranscriptionEngineKind { kDisabled, kWhisperLargeV3Turbo, kDeepgram };

[[nodiscard]] std::string_view engine_name(TranscriptionEngineKind kind);

// One task's transcription state, reused for all its segments.
class TranscriptionSession {
 public:
  virtual ~TranscriptionSession() = default;
  // Transcribes one segment; `chunk_file` is the chunk already written for it, if any.
  virtual base::Task<base::Result<void>> transcribe(const AudioInput& input,
                                                   std::optional<std::filesystem::path> chunk_file) = 0;
};

// A loaded engine. load() must not wait on downloads: a missing model is reported through the
// engine's status, not by blocking the start.
class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;
  // A session whose results go to `results`.
  virtual base::Result<std::unique_ptr<TranscriptionSession>> create_session(TranscriptionSender results) = 0;
  // One pass over the chunks still without transcription (batch mode and the periodic
  // reconciliation); returns how many it transcribed. Never overlaps itself.
  virtual base::Task<std::uint64_t> reconcile() = 0;
};

// Loads the engine of a choice; the speech component fills this slot. Null engine: disabled.
class TranscriptionLoader {
 public:
  virtual ~TranscriptionLoader() = default;
  virtual base::Task<base::Result<std::shared_ptr<TranscriptionEngine>>> load(TranscriptionEngineKind kind) = 0;
  // The engine name stored with each transcript of this choice.
  [[nodiscard]] virtual std::string display_name(TranscriptionEngineKind kind) const {
    return std::string(engine_name(kind));
  }
};

}  // namespace glimmerbox::audio
