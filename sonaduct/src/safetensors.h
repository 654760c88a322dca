#pragma once
// Read-only access to model weights in the safetensors format: an 8-byte little-endian header
// length N, N bytes of JSON naming each tensor's dtype, shape and [begin, end) byte range
// relative to the end of the header, then the data. Files are mapped whole and read in place.
//
// Nothing in a header is trusted: every range is checked against the file and against
// dtype x shape when the file is opened, so a tensor handed out by find() can be read in full.
// Objects are immutable after open and may be read from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::sonaduct {

using base::Result;

enum class DType : int { kUnknown = -1, kF32 = 0, kF16 = 1, kBF16 = 2, kI32 = 3, kI64 = 4, kBool = 5 };

// Bytes per element; 0 for kUnknown.
std::size_t dtype_size(DType dtype);

struct TensorInfo {
  static constexpr int kMaxDims = 8;
  std::string name;                      // at most 255 bytes
  DType dtype = DType::kUnknown;
  int ndim = 0;                          // 0 to kMaxDims
  std::array<int64_t, kMaxDims> shape{};  // each >= 0 once the file is open
  uint64_t offset = 0;                   // begin, relative to the first byte after the header
  uint64_t size = 0;                     // end - begin, in bytes

  // Product of the dimensions (1 for no dimensions).
  [[nodiscard]] int64_t element_count() const;
};

// The tensors of one header, in header order (at most kMaxTensors; more are ignored).
// Checks only the syntax; ranges are checked against a file by SafetensorsFile::open.
inline constexpr std::size_t kMaxTensors = 1024;
[[nodiscard]] Result<std::vector<TensorInfo>> parse_safetensors_header(std::string_view text);

class SafetensorsFile {
 public:
  // Maps `path` read-only and checks every tensor's range. The error names the file and cause.
  [[nodiscard]] static Result<std::unique_ptr<SafetensorsFile>> open(const std::string& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::vector<TensorInfo>& tensors() const { return tensors_; }
  // First byte of the tensor's data inside the mapping (valid while this object lives).
  [[nodiscard]] const uint8_t* data(const TensorInfo& tensor) const;
  // The mapped bytes, for callers that key caches by source address.
  [[nodiscard]] const uint8_t* begin() const { return base_; }
  [[nodiscard]] const uint8_t* end() const { return base_ + size_; }

 private:
  SafetensorsFile() = default;
  std::string path_;
  const uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  uint64_t header_len_ = 0;
  std::vector<TensorInfo> tensors_;
};

// The weights of one model folder: "model.safetensors" alone when it exists, else up to
// kMaxShards files named "model-*.safetensors*", opened in ascending name order.
class ModelFiles {
 public:
  static constexpr std::size_t kMaxShards = 8;
  [[nodiscard]] static Result<ModelFiles> open(const std::string& folder);

  // First tensor named `name`, searching the files in order; null when there is none.
  [[nodiscard]] const TensorInfo* find(std::string_view name, const SafetensorsFile** file = nullptr) const;
  [[nodiscard]] const std::vector<std::unique_ptr<SafetensorsFile>>& files() const { return files_; }
  // Whether `p` points into one of the mapped files.
  [[nodiscard]] bool contains(const void* p) const;

 private:
  std::vector<std::unique_ptr<SafetensorsFile>> files_;
};

// The tensor's BF16 data in place, or null when its dtype is not BF16.
[[nodiscard]] const uint16_t* tensor_bf16(const SafetensorsFile& file, const TensorInfo& tensor);
// A new F32 copy of all elements of an F32 or BF16 tensor; an error for other dtypes, an empty
// tensor or when memory runs out.
[[nodiscard]] Result<std::vector<float>> tensor_f32(const SafetensorsFile& file, const TensorInfo& tensor);

}  // namespace glimmerbox::sonaduct
