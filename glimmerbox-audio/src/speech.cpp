#include "glimmerbox/audio/speech.h"

namespace glimmerbox::audio {

std::string_view engine_name(TranscriptionEngineKind kind) {
  switch (kind) {
    case TranscriptionEngineKind::kDisabled: return "Disabled";
    case TranscriptionEngineKind::kWhisperLargeV3Turbo: return "WhisperLargeV3Turbo";
    case TranscriptionEngineKind::kDeepgram: return "Deepgram";
  }
  return "Disabled";
}

}  // namespace glimmerbox::audio
