#pragma once
// Our one door to ONNX Runtime: a loaded model file and a run over named tensors of plain
// vectors. Only onnx_model.cpp includes the runtime's headers, so the rest of the component
// compiles without them.
//
// Sessions are created the same way for every model we run: full graph optimisation, one
// intra-operation and one inter-operation thread (inference already runs on the blocking pool,
// one model call per worker), and neither the runtime's memory arena nor its memory patterns (a
// run's tensors are freed when it ends, not kept for the next). A session may be run from one thread at a time; callers that share
// one hold their own lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::audio::onnx {

// One input: its name, shape and values (float32 or int64). The values are borrowed for the
// duration of the run.
struct InputTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::variant<std::span<const float>, std::span<const std::int64_t>> values;
};

// One output as read back. `values` is empty when the tensor is not float32.
struct OutputTensor {
  std::vector<std::int64_t> shape;
  std::optional<std::vector<float>> values;
};

class Model {
 public:
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Loads a model file. The error carries the runtime's own message.
  [[nodiscard]] static base::Result<std::unique_ptr<Model>> open(const std::filesystem::path& path);

  [[nodiscard]] const std::vector<std::string>& input_names() const;
  [[nodiscard]] const std::vector<std::string>& output_names() const;
  // The declared shape of each input and output, in order; -1 for a dimension left open, an
  // empty shape for one that is not a tensor.
  [[nodiscard]] const std::vector<std::vector<std::int64_t>>& input_shapes() const;
  [[nodiscard]] const std::vector<std::vector<std::int64_t>>& output_shapes() const;

  // Runs the model and returns the asked-for outputs in the order asked; an output the model
  // does not have comes back as nullopt (so callers can say which one is missing).
  [[nodiscard]] base::Result<std::vector<std::optional<OutputTensor>>> run(
      const std::vector<InputTensor>& inputs, const std::vector<std::string>& outputs);

 private:
  struct Impl;
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::audio::onnx
