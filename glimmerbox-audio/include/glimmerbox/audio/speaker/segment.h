#pragma once
// Speaker segmentation: a buffer of mono audio is cut into speech segments, each with a voice
// embedding and a speaker number that is stable for the life of the process.
//
// The segmentation model judges 10-second windows (sample rate x 10 samples, the buffer padded
// with zeros to whole windows and always by at least one sample) in frames of 270 samples, the
// first at offset 721; offsets run on across windows. A run of speech frames closed by a
// non-speech frame becomes a cut (at least 1600 samples where the buffer allows), whose
// filter-bank features the embedding model turns into an embedding; the registry numbers the
// voice. Consecutive segments of one speaker are merged. Speech still open when the last
// window ends is not a segment.
//
// SpeakerEmbedder and SpeakerRegistry are not thread-safe; the SegmentationManager keeps each
// behind its own mutex, locked for one embedding or one lookup at a time (never both). A
// SpeechSegmentIter belongs to one caller. Everything here blocks on inference: run it on the
// blocking pool.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::audio {

class ModelCache;

struct SpeechSegment {
  double start = 0;  // seconds from the start of the buffer
  double end = 0;
  std::vector<float> samples;
  std::string speaker;  // the registry's number in decimal
  std::vector<float> embedding;
  std::uint32_t sample_rate = 0;
};

// Turns 16 kHz speech into a voice embedding.
class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  [[nodiscard]] virtual base::Result<std::vector<float>> compute(std::span<const float> samples) = 0;
};

// The embedding model ("feats" [1, frames, 80] of mean-removed filter-bank features ->
// "embs"). compute() errors: "compute_fbank failed", "Output tensor not found", "Failed to
// extract tensor", or the runtime's message.
[[nodiscard]] base::Result<std::unique_ptr<SpeakerEmbedder>> open_speaker_embedder(const std::filesystem::path& model);

// Numbers voices by their first embedding. Only grows.
class SpeakerRegistry {
 public:
  // The registered speaker most similar (cosine, strictly above `threshold`) to `embedding`;
  // ties keep the lower number. Otherwise the embedding is registered under the next number
  // (from 1). An all-zero embedding matches nothing.
  std::uint64_t find_or_add(std::span<const float> embedding, float threshold);

 private:
  std::map<std::uint64_t, std::vector<float>> speakers_;
  std::uint64_t next_ = 1;
};

// What the segmentation model says about one window: one row of class scores per frame; class
// 0 is non-speech.
class WindowClassifier {
 public:
  virtual ~WindowClassifier() = default;
  [[nodiscard]] virtual base::Result<std::vector<std::vector<float>>> classify(std::span<const float> window) = 0;
};

// The segmentation model (one input of shape [1, 1, window]; output "output" [1, frames,
// classes]). classify() errors: "Failed to run the session", "Output tensor not found",
// "Failed to extract tensor".
[[nodiscard]] base::Result<std::unique_ptr<WindowClassifier>> open_segmentation_model(const std::filesystem::path& model);

struct LockedEmbedder {
  std::mutex mutex;
  std::unique_ptr<SpeakerEmbedder> embedder;
};

struct LockedRegistry {
  std::mutex mutex;
  SpeakerRegistry registry;
};

class SpeechSegmentIter {
 public:
  static constexpr std::size_t kFrameSize = 270;
  static constexpr std::size_t kFirstFrameOffset = 721;
  static constexpr std::size_t kMinCut = 1600;
  static constexpr float kSpeakerThreshold = 0.2f;

  SpeechSegmentIter(std::vector<float> samples, std::uint32_t sample_rate, std::unique_ptr<WindowClassifier> model,
                    std::shared_ptr<LockedEmbedder> embedder, std::shared_ptr<LockedRegistry> registry);

  // The next segment, nullopt at the end, or the error of a window ("sub_row should not be
  // empty" for a frame without scores, or the model's). Segments finished before a window error
  // are dropped with it; reading on continues after the failed window.
  [[nodiscard]] base::Result<std::optional<SpeechSegment>> next();

 private:
  base::Result<void> process_window();
  void close_segment();

  std::size_t n_;
  std::vector<float> padded_;
  std::uint32_t rate_;
  std::unique_ptr<WindowClassifier> model_;
  std::shared_ptr<LockedEmbedder> embedder_;
  std::shared_ptr<LockedRegistry> registry_;
  std::size_t window_ = 0;
  std::size_t next_window_ = 0;
  std::size_t frame_offset_ = kFirstFrameOffset;
  bool speaking_ = false;
  std::size_t speech_start_ = 0;
  std::optional<SpeechSegment> open_;
  std::deque<SpeechSegment> finished_;
};

// Opens the segmentation model at `model` for this run. sample_rate must not be 0.
[[nodiscard]] base::Result<SpeechSegmentIter> segment_speech(std::span<const float> samples, std::uint32_t sample_rate,
                                                             const std::filesystem::path& model,
                                                             std::shared_ptr<LockedEmbedder> embedder,
                                                             std::shared_ptr<LockedRegistry> registry);

// What the audio manager keeps for speaker segmentation: the segmentation model's path, the
// embedder and the registry. Shared by every speech pass and the reconciliation.
// Whether the two model files are the kind of model asked for: the segmentation one input
// [N, 1, samples] and one output [N, frames, 7], the embedding one input [N, frames, 80] and one
// output [N, dimensions] (open dimensions fit any size; tensors are read by position when their
// names differ from ours). Error: "<file> has the wrong shape: expected ..., found ...".
[[nodiscard]] base::Result<void> check_speaker_model_shapes(const std::filesystem::path& segmentation,
                                                            const std::filesystem::path& embedding);

struct SegmentationManager {
  std::filesystem::path segmentation_model_path;
  std::shared_ptr<LockedEmbedder> speaker_embedder;
  std::shared_ptr<LockedRegistry> speaker_registry;

  // Ensures both speaker models (embedding first), opens the embedder (an embedding model that
  // fails to load is removed, fetched once more and opened again) and starts an empty
  // registry. Blocking.
  [[nodiscard]] static base::Result<std::shared_ptr<SegmentationManager>> create(ModelCache& models);
};

}  // namespace glimmerbox::audio
