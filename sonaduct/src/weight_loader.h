#pragma once
// Lookups of named weights with their expected shapes, shared by the encoder and decoder
// loaders. Every failure prints one line to stderr prefixed by the loader's name, so a refused
// model says which tensor was wrong.

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "safetensors.h"

namespace glimmerbox::sonaduct {

class WeightLoader {
 public:
  WeightLoader(const ModelFiles& files, const char* who) : files_(files), who_(who) {}

  // The tensor named `name`, or null after printing "<who>: weight not found: <name>".
  const TensorInfo* find(const std::string& name, const SafetensorsFile** file) const {
    const TensorInfo* t = files_.find(name, file);
    if (t == nullptr) std::fprintf(stderr, "%s: weight not found: %s\n", who_, name.c_str());
    return t;
  }
  // Whether a tensor is there, without a message (for probing dimensions).
  const TensorInfo* probe(const std::string& name) const { return files_.find(name); }

  bool shape_is(const TensorInfo& t, std::initializer_list<int64_t> shape) const {
    bool ok = t.ndim == static_cast<int>(shape.size());
    int i = 0;
    for (int64_t d : shape) ok = ok && t.shape[i++] == d;
    if (!ok) {
      std::string got, want;
      for (int j = 0; j < t.ndim; ++j) got += (j ? "," : "") + std::to_string(t.shape[j]);
      i = 0;
      for (int64_t d : shape) want += (i++ ? "," : "") + std::to_string(d);
      std::fprintf(stderr, "%s: %s has shape [%s], expected [%s]\n", who_, t.name.c_str(), got.c_str(), want.c_str());
    }
    return ok;
  }

  // An F32 copy (from F32 or BF16) of a tensor of the given shape. With `optional`, an absent
  // tensor leaves `out` as zeros of that shape (a missing bias counts as zero).
  bool f32(std::vector<float>& out, const std::string& name, std::initializer_list<int64_t> shape,
           bool optional = false) const {
    const SafetensorsFile* file = nullptr;
    const TensorInfo* t = find(name, &file);
    if (t == nullptr) {
      if (!optional) return false;
      std::size_t n = 1;
      for (int64_t d : shape) n *= static_cast<std::size_t>(d);
      out.assign(n, 0.0f);
      return true;
    }
    if (!shape_is(*t, shape)) return false;
    auto copy = tensor_f32(*file, *t);
    if (!copy) {
      std::fprintf(stderr, "%s: %s\n", who_, copy.error().message.c_str());
      return false;
    }
    out = std::move(*copy);
    return true;
  }

  // BF16 data in place; a tensor of another dtype counts as missing.
  const uint16_t* bf16(const std::string& name, std::initializer_list<int64_t> shape) const {
    const SafetensorsFile* file = nullptr;
    const TensorInfo* t = find(name, &file);
    if (t == nullptr || !shape_is(*t, shape)) return nullptr;
    const uint16_t* p = tensor_bf16(*file, *t);
    if (p == nullptr) std::fprintf(stderr, "%s: %s is not BF16 (or misaligned)\n", who_, name.c_str());
    return p;
  }

  // A BF16-only weight widened to an F32 copy.
  bool bf16_as_f32(std::vector<float>& out, const std::string& name, std::initializer_list<int64_t> shape) const {
    const SafetensorsFile* file = nullptr;
    const TensorInfo* t = find(name, &file);
    if (t == nullptr || !shape_is(*t, shape)) return false;
    if (t->dtype != DType::kBF16) {
      std::fprintf(stderr, "%s: %s is not BF16\n", who_, name.c_str());
      return false;
    }
    auto copy = tensor_f32(*file, *t);
    if (!copy) {
      std::fprintf(stderr, "%s: %s\n", who_, copy.error().message.c_str());
      return false;
    }
    out = std::move(*copy);
    return true;
  }

 private:
  const ModelFiles& files_;
  const char* who_;
};

}  // namespace glimmerbox::sonaduct
