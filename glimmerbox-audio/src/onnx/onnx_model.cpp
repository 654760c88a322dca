#include "onnx/onnx_model.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <exception>

namespace glimmerbox::audio::onnx {

using base::ErrorCode;
using base::fail;

namespace {

// One environment for the process: the runtime wants a single one, and it owns the logging
// and thread-pool defaults every session shares.
Ort::Env& environment() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "glimmerbox");
  return env;
}

}  // namespace

struct Model::Impl {
  Ort::Session session{nullptr};
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::vector<std::int64_t>> input_shapes;
  std::vector<std::vector<std::int64_t>> output_shapes;
};

namespace {
std::vector<std::int64_t> declared_shape(const Ort::TypeInfo& info) {
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return {};
  return info.GetTensorTypeAndShapeInfo().GetShape();
}
}  // namespace

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::~Model() = default;

base::Result<std::unique_ptr<Model>> Model::open(const std::filesystem::path& path) {
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    // Our models run on small tensors, one call at a time: the runtime's own arena would keep
    // the largest run's blocks for the process's life (and per session), and a memory pattern
    // plans one more block per input shape. Without them each run's tensors come from and go
    // back to the C allocator, which returns large blocks to the system.
    options.DisableCpuMemArena();
    options.DisableMemPattern();
    auto impl = std::make_unique<Impl>();
    impl->session = Ort::Session(environment(), path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < impl->session.GetInputCount(); ++i) {
      impl->inputs.emplace_back(impl->session.GetInputNameAllocated(i, allocator).get());
      impl->input_shapes.push_back(declared_shape(impl->session.GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < impl->session.GetOutputCount(); ++i) {
      impl->outputs.emplace_back(impl->session.GetOutputNameAllocated(i, allocator).get());
      impl->output_shapes.push_back(declared_shape(impl->session.GetOutputTypeInfo(i)));
    }
    return std::unique_ptr<Model>(new Model(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(ErrorCode::kIo, e.what());
  }
}

const std::vector<std::string>& Model::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Model::output_names() const { return impl_->outputs; }
const std::vector<std::vector<std::int64_t>>& Model::input_shapes() const { return impl_->input_shapes; }
const std::vector<std::vector<std::int64_t>>& Model::output_shapes() const { return impl_->output_shapes; }

base::Result<std::vector<std::optional<OutputTensor>>> Model::run(const std::vector<InputTensor>& inputs,
                                                                  const std::vector<std::string>& outputs) {
  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> input_names;
    values.reserve(inputs.size());
    for (const auto& input : inputs) {
      input_names.push_back(input.name.c_str());
      // The runtime takes non-const pointers but does not write inputs.
      if (const auto* f = std::get_if<std::span<const float>>(&input.values)) {
        values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(f->data()), f->size(),
                                                         input.shape.data(), input.shape.size()));
      } else {
        const auto& i = std::get<std::span<const std::int64_t>>(input.values);
        values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(i.data()),
                                                                i.size(), input.shape.data(), input.shape.size()));
      }
    }
    std::vector<const char*> wanted;
    std::vector<std::size_t> slot;  // position in the answer of each wanted output
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (std::find(impl_->outputs.begin(), impl_->outputs.end(), outputs[i]) == impl_->outputs.end()) continue;
      wanted.push_back(outputs[i].c_str());
      slot.push_back(i);
    }
    std::vector<std::optional<OutputTensor>> answer(outputs.size());
    if (wanted.empty()) return answer;
    auto results = impl_->session.Run(Ort::RunOptions{nullptr}, input_names.data(), values.data(),
                                      values.size(), wanted.data(), wanted.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      OutputTensor tensor;
      if (results[i].IsTensor()) {
        auto info = results[i].GetTensorTypeAndShapeInfo();
        tensor.shape = info.GetShape();
        if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
          const float* data = results[i].GetTensorData<float>();
          tensor.values.emplace(data, data + info.GetElementCount());
        }
      }
      answer[slot[i]] = std::move(tensor);
    }
    return answer;
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  }
}

}  // namespace glimmerbox::audio::onnx
