#include "glimmerbox/audio/speaker/segment.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <cmath>

#include "glimmerbox/audio/speaker/fbank.h"
#include "glimmerbox/audio/speaker/model_cache.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"
#include "onnx/onnx_model.h"

namespace glimmerbox::audio {

using base::ErrorCode;
using base::fail;

namespace {

const auto& segment_log() {
  static const auto l = base::logger("glimmerbox_audio::speaker::segment");
  return l;
}

// The tensor a model calls `wanted`, else (a published export that names it otherwise) the
// one at `position` when the model has exactly one there.
std::string speaker_tensor_name(const std::vector<std::string>& names, const std::string& wanted) {
  if (names.size() != 1 || std::find(names.begin(), names.end(), wanted) != names.end()) return wanted;
  return names.front();
}

class OnnxEmbedder final : public SpeakerEmbedder {
 public:
  explicit OnnxEmbedder(std::unique_ptr<onnx::Model> model)
      : model_(std::move(model)),
        input_name_(speaker_tensor_name(model_->input_names(), "feats")),
        output_name_(speaker_tensor_name(model_->output_names(), "embs")) {}

  base::Result<std::vector<float>> compute(std::span<const float> samples) override {
    auto features = compute_fbank(samples);
    if (!features) return fail(features.error());
    subtract_bin_means(*features);
    std::vector<onnx::InputTensor> inputs{
        {input_name_, {1, static_cast<std::int64_t>(features->frames), static_cast<std::int64_t>(Fbank::kBins)},
         std::span<const float>(features->values)}};
    auto outputs = model_->run(inputs, {output_name_});
    if (!outputs) return fail(outputs.error());
    auto& embs = (*outputs)[0];
    if (!embs) return fail(ErrorCode::kInternal, "Output tensor not found");
    if (!embs->values) return fail(ErrorCode::kInternal, "Failed to extract tensor");
    return std::move(*embs->values);
  }

 private:
  std::unique_ptr<onnx::Model> model_;
  std::string input_name_;
  std::string output_name_;
};

class OnnxWindowClassifier final : public WindowClassifier {
 public:
  explicit OnnxWindowClassifier(std::unique_ptr<onnx::Model> model) : model_(std::move(model)) {}

  base::Result<std::vector<std::vector<float>>> classify(std::span<const float> window) override {
    if (model_->input_names().empty()) return fail(ErrorCode::kInternal, "Failed to prepare inputs");
    std::vector<onnx::InputTensor> inputs{
        {model_->input_names().front(), {1, 1, static_cast<std::int64_t>(window.size())}, window}};
    auto outputs = model_->run(inputs, {speaker_tensor_name(model_->output_names(), "output")});
    if (!outputs) return fail(ErrorCode::kInternal, "Failed to run the session");
    auto& output = (*outputs)[0];
    if (!output) return fail(ErrorCode::kInternal, "Output tensor not found");
    if (!output->values || output->shape.size() != 3 || output->shape[1] < 0 || output->shape[2] < 0) {
      return fail(ErrorCode::kInternal, "Failed to extract tensor");
    }
    const auto frames = static_cast<std::size_t>(output->shape[1]);
    const auto classes = static_cast<std::size_t>(output->shape[2]);
    std::vector<std::vector<float>> rows(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      const auto begin = output->values->begin() + static_cast<std::ptrdiff_t>(f * classes);
      rows[f].assign(begin, begin + static_cast<std::ptrdiff_t>(classes));
    }
    return rows;
  }

 private:
  std::unique_ptr<onnx::Model> model_;
};

// The index of the largest value, the last one among equals; a comparison with NaN counts as
// equal, so it moves the choice on.
std::size_t last_argmax(const std::vector<float>& row) {
  std::size_t best = 0;
  for (std::size_t j = 1; j < row.size(); ++j) {
    if (!(row[j] < row[best])) best = j;
  }
  return best;
}

float cosine(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0f, aa = 0.0f, bb = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return dot / (std::sqrt(aa) * std::sqrt(bb));  // NaN for a zero vector: never a match
}

}  // namespace

base::Result<std::unique_ptr<SpeakerEmbedder>> open_speaker_embedder(const std::filesystem::path& model) {
  auto opened = onnx::Model::open(model);
  if (!opened) return fail(opened.error());
  return std::make_unique<OnnxEmbedder>(std::move(*opened));
}

namespace {

std::string speaker_shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
  return out + "]";
}

// A dimension that is open (-1) fits any size; a fixed one must be `size` (or any when size < 0).
bool speaker_shape_fits(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& expected) {
  if (shape.size() != expected.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (expected[i] >= 0 && shape[i] >= 0 && shape[i] != expected[i]) return false;
  }
  return true;
}

// A model file of the wrong kind (another model, another export) is reported as such, not as
// a failure somewhere in the first inference.
base::Result<void> check_model_shape(const onnx::Model& model, const std::string& file,
                                     const std::vector<std::int64_t>& input, const std::vector<std::int64_t>& output,
                                     const char* expected) {
  const auto& ins = model.input_shapes();
  const auto& outs = model.output_shapes();
  if (ins.size() == 1 && outs.size() == 1 && speaker_shape_fits(ins[0], input) && speaker_shape_fits(outs[0], output)) return {};
  std::string found;
  for (const auto& s : ins) found += (found.empty() ? "" : ", ") + speaker_shape_text(s);
  found += " -> ";
  for (std::size_t i = 0; i < outs.size(); ++i) found += (i ? ", " : "") + speaker_shape_text(outs[i]);
  return fail(ErrorCode::kInvalidInput,
              fmt::format("{} has the wrong shape: expected {}, found {} input(s) and {} output(s): {}", file, expected,
                          ins.size(), outs.size(), found));
}

}  // namespace

base::Result<void> check_speaker_model_shapes(const std::filesystem::path& segmentation,
                                              const std::filesystem::path& embedding) {
  auto seg = onnx::Model::open(segmentation);
  if (!seg) return fail(seg.error());
  if (auto ok = check_model_shape(**seg, speaker_model_file_name(SpeakerModelKind::kSegmentation), {-1, 1, -1},
                                  {-1, -1, 7}, "one input [N, 1, samples] and one output [N, frames, 7]");
      !ok) {
    return ok;
  }
  auto emb = onnx::Model::open(embedding);
  if (!emb) return fail(emb.error());
  return check_model_shape(**emb, speaker_model_file_name(SpeakerModelKind::kEmbedding), {-1, -1, 80}, {-1, -1},
                           "one input [N, frames, 80] and one output [N, dimensions]");
}

base::Result<std::unique_ptr<WindowClassifier>> open_segmentation_model(const std::filesystem::path& model) {
  auto opened = onnx::Model::open(model);
  if (!opened) return fail(opened.error());
  return std::make_unique<OnnxWindowClassifier>(std::move(*opened));
}

std::uint64_t SpeakerRegistry::find_or_add(std::span<const float> embedding, float threshold) {
  float best = threshold;
  std::optional<std::uint64_t> candidate;
  for (const auto& [number, stored] : speakers_) {
    const float similarity = cosine(stored, embedding);
    if (similarity > best) {
      best = similarity;
      candidate = number;
    }
  }
  if (candidate) return *candidate;
  speakers_.emplace(next_, std::vector<float>(embedding.begin(), embedding.end()));
  return next_++;
}

SpeechSegmentIter::SpeechSegmentIter(std::vector<float> samples, std::uint32_t sample_rate,
                                     std::unique_ptr<WindowClassifier> model, std::shared_ptr<LockedEmbedder> embedder,
                                     std::shared_ptr<LockedRegistry> registry)
    : n_(samples.size()),
      padded_(std::move(samples)),
      rate_(sample_rate),
      model_(std::move(model)),
      embedder_(std::move(embedder)),
      registry_(std::move(registry)),
      window_(static_cast<std::size_t>(sample_rate) * 10) {
  // A whole number of windows, and always some padding: a buffer that fills its windows exactly
  // gets one more window of zeros.
  padded_.resize(n_ + (window_ - n_ % window_), 0.0f);
}

base::Result<void> SpeechSegmentIter::process_window() {
  const std::span<const float> window(padded_.data() + next_window_, window_);
  next_window_ += window_;  // a failed window counts as done
  auto rows = model_->classify(window);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    if (row.empty()) return fail(ErrorCode::kInternal, "sub_row should not be empty");
    const bool speech = last_argmax(row) != 0;
    if (speech && !speaking_) {
      speech_start_ = frame_offset_;
      speaking_ = true;
    } else if (!speech && speaking_) {
      close_segment();
      speaking_ = false;
    }
    frame_offset_ += kFrameSize;
  }
  return {};
}

void SpeechSegmentIter::close_segment() {
  const std::size_t end = std::min(frame_offset_, n_);
  const std::size_t start = n_ >= kMinCut ? std::min(speech_start_, n_ - kMinCut) : speech_start_;
  if (start >= end) {
    // Only in a buffer shorter than one cut: speech found in the zero padding past its end.
    segment_log()->debug("speech beyond the end of a {}-sample buffer ignored", n_);
    return;
  }
  std::vector<float> cut(padded_.begin() + static_cast<std::ptrdiff_t>(start),
                         padded_.begin() + static_cast<std::ptrdiff_t>(end));
  if (cut.size() < kMinCut && start >= kMinCut - cut.size()) cut.resize(kMinCut, 0.0f);

  base::Result<std::vector<float>> embedding;
  {
    std::lock_guard lock(embedder_->mutex);
    embedding = embedder_->embedder->compute(cut);
  }
  if (!embedding) {
    segment_log()->error("Failed to compute speaker embedding, skipping segment: {}", embedding.error().message);
    return;
  }
  std::uint64_t speaker = 0;
  {
    std::lock_guard lock(registry_->mutex);
    speaker = registry_->registry.find_or_add(*embedding, kSpeakerThreshold);
  }
  SpeechSegment segment{static_cast<double>(speech_start_) / rate_, static_cast<double>(frame_offset_) / rate_,
                        std::move(cut), std::to_string(speaker), std::move(*embedding), rate_};
  if (!open_) {
    open_ = std::move(segment);
  } else if (open_->speaker == segment.speaker) {
    open_->samples.insert(open_->samples.end(), segment.samples.begin(), segment.samples.end());
    open_->end = segment.end;
  } else {
    finished_.push_back(std::move(*open_));
    open_ = std::move(segment);
  }
}

base::Result<std::optional<SpeechSegment>> SpeechSegmentIter::next() {
  while (next_window_ + 1 < padded_.size()) {
    auto processed = process_window();
    if (!processed) {
      finished_.clear();
      return fail(processed.error());
    }
  }
  if (!finished_.empty()) {
    auto segment = std::move(finished_.front());
    finished_.pop_front();
    return segment;
  }
  if (open_) {
    auto segment = std::move(open_);
    open_.reset();
    return segment;
  }
  return std::nullopt;
}

base::Result<SpeechSegmentIter> segment_speech(std::span<const float> samples, std::uint32_t sample_rate,
                                               const std::filesystem::path& model,
                                               std::shared_ptr<LockedEmbedder> embedder,
                                               std::shared_ptr<LockedRegistry> registry) {
  if (sample_rate == 0) return fail(ErrorCode::kInvalidInput, "sample rate must not be 0");
  auto classifier = open_segmentation_model(model);
  if (!classifier) return fail(classifier.error());
  return SpeechSegmentIter(std::vector<float>(samples.begin(), samples.end()), sample_rate, std::move(*classifier),
                           std::move(embedder), std::move(registry));
}

base::Result<std::shared_ptr<SegmentationManager>> SegmentationManager::create(ModelCache& models) {
  auto embedding_path = models.ensure_speaker_model(SpeakerModelKind::kEmbedding);
  if (!embedding_path) return fail(embedding_path.error());
  auto segmentation_path = models.ensure_speaker_model(SpeakerModelKind::kSegmentation);
  if (!segmentation_path) return fail(segmentation_path.error());
  if (!base::is_valid_utf8(embedding_path->native())) return fail(ErrorCode::kInvalidInput, "Invalid embedding model path");
  auto embedder = open_speaker_embedder(*embedding_path);
  if (!embedder) {
    segment_log()->warn("failed to load embedding model (possibly corrupt), re-downloading: {}", embedder.error().message);
    if (auto removed = models.remove_corrupt_model(SpeakerModelKind::kEmbedding); !removed) return fail(removed.error());
    embedding_path = models.ensure_speaker_model(SpeakerModelKind::kEmbedding);
    if (!embedding_path) return fail(embedding_path.error());
    if (!base::is_valid_utf8(embedding_path->native())) {
      return fail(ErrorCode::kInvalidInput, "Invalid embedding model path");
    }
    embedder = open_speaker_embedder(*embedding_path);
    if (!embedder) return fail(embedder.error());
  }
  if (auto shapes = check_speaker_model_shapes(*segmentation_path, *embedding_path); !shapes) {
    segment_log()->warn("{}", shapes.error().message);
    return fail(shapes.error());
  }
  auto manager = std::make_shared<SegmentationManager>();
  manager->segmentation_model_path = *segmentation_path;
  manager->speaker_embedder = std::make_shared<LockedEmbedder>();
  manager->speaker_embedder->embedder = std::move(*embedder);
  manager->speaker_registry = std::make_shared<LockedRegistry>();
  return manager;
}

}  // namespace glimmerbox::audio
