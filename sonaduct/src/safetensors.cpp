#include "safetensors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "bf16.h"

namespace glimmerbox::sonaduct {
namespace {

using base::ErrorCode;
using base::fail;

constexpr std::size_t kMaxNameLen = 255;
constexpr std::size_t kMaxFieldNameLen = 63;
constexpr std::size_t kMaxDtypeLen = 31;

// A small reader for the header's JSON. It accepts what the format writes and skips values it
// does not need; it never reads past `end`.
class HeaderReader {
 public:
  explicit HeaderReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool at_end() const { return p_ >= end_; }
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  bool consume(char c) {
    skip_ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // A quoted string of at most `max_len` bytes; \n and \t are control characters, any other
  // escaped character stands for itself.
  bool read_string(std::string& out, std::size_t max_len) {
    skip_ws();
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    out.clear();
    while (p_ < end_ && *p_ != '"') {
      char c = *p_++;
      if (c == '\\') {
        if (p_ >= end_) return false;
        char e = *p_++;
        c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      if (out.size() == max_len) return false;
      out.push_back(c);
    }
    if (p_ >= end_) return false;
    ++p_;
    return true;
  }

  bool read_int(int64_t& out) {
    skip_ws();
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    uint64_t value = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const uint64_t digit = static_cast<uint64_t>(*p_ - '0');
      if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
      value = value * 10 + digit;
      ++p_;
    }
    out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
  }

  // Skips one value of any kind (string, array, object or bare scalar).
  bool skip_value(int depth = 0) {
    if (depth > 64) return false;
    skip_ws();
    if (p_ >= end_) return false;
    if (*p_ == '"') {
      std::string ignored;
      return read_string(ignored, SIZE_MAX - 1);
    }
    if (*p_ == '{' || *p_ == '[') {
      const char close = *p_ == '{' ? '}' : ']';
      ++p_;
      while (true) {
        skip_ws();
        if (p_ >= end_) return false;
        if (*p_ == close) {
          ++p_;
          return true;
        }
        if (*p_ == ',' || *p_ == ':') {
          ++p_;
          continue;
        }
        if (!skip_value(depth + 1)) return false;
      }
    }
    const char* start = p_;
    while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' && *p_ != '\r' &&
           *p_ != '\t')
      ++p_;
    return p_ > start;
  }

  bool read_int_array(std::vector<int64_t>& out, std::size_t max_items) {
    if (!consume('[')) return false;
    out.clear();
    while (true) {
      skip_ws();
      if (consume(']')) return true;
      if (consume(',')) continue;
      if (out.size() == max_items) return false;
      int64_t v = 0;
      if (!read_int(v)) return false;
      out.push_back(v);
    }
  }

 private:
  const char* p_;
  const char* end_;
};

DType dtype_from_name(std::string_view name) {
  if (name == "F32") return DType::kF32;
  if (name == "F16") return DType::kF16;
  if (name == "BF16") return DType::kBF16;
  if (name == "I32") return DType::kI32;
  if (name == "I64") return DType::kI64;
  if (name == "BOOL") return DType::kBool;
  return DType::kUnknown;
}

bool parse_tensor(HeaderReader& r, TensorInfo& t) {
  if (!r.consume('{')) return false;
  std::string field;
  while (true) {
    r.skip_ws();
    if (r.consume('}')) return true;
    if (r.consume(',')) continue;
    if (!r.read_string(field, kMaxFieldNameLen) || !r.consume(':')) return false;
    if (field == "dtype") {
      std::string name;
      if (!r.read_string(name, kMaxDtypeLen)) return false;
      t.dtype = dtype_from_name(name);
    } else if (field == "shape") {
      std::vector<int64_t> dims;
      if (!r.read_int_array(dims, TensorInfo::kMaxDims)) return false;
      t.ndim = static_cast<int>(dims.size());
      std::copy(dims.begin(), dims.end(), t.shape.begin());
    } else if (field == "data_offsets") {
      std::vector<int64_t> range;
      if (!r.read_int_array(range, 2) || range.size() != 2) return false;
      if (range[0] < 0 || range[1] < range[0]) return false;
      t.offset = static_cast<uint64_t>(range[0]);
      t.size = static_cast<uint64_t>(range[1] - range[0]);
    } else if (!r.skip_value()) {
      return false;
    }
  }
}

// Whether the tensor's bytes lie inside `data_len` bytes and match dtype x shape.
std::string check_tensor(const TensorInfo& t, uint64_t data_len) {
  uint64_t count = 1;
  for (int i = 0; i < t.ndim; ++i) {
    if (t.shape[i] < 0) return "negative dimension";
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(t.shape[i]), &count)) return "shape overflows";
  }
  if (t.offset > data_len || t.size > data_len - t.offset) return "data lies outside the file";
  const std::size_t width = dtype_size(t.dtype);
  if (width != 0) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(width), &bytes) || bytes != t.size)
      return "data size does not match dtype and shape";
  }
  return {};
}

}  // namespace

std::size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::kF32: case DType::kI32: return 4;
    case DType::kF16: case DType::kBF16: return 2;
    case DType::kI64: return 8;
    case DType::kBool: return 1;
    case DType::kUnknown: break;
  }
  return 0;
}

int64_t TensorInfo::element_count() const {
  int64_t count = 1;
  for (int i = 0; i < ndim; ++i) count *= shape[i];
  return count;
}

Result<std::vector<TensorInfo>> parse_safetensors_header(std::string_view text) {
  HeaderReader r(text);
  if (!r.consume('{')) return fail(ErrorCode::kInvalidInput, "header is not a JSON object");
  std::vector<TensorInfo> tensors;
  std::string name;
  while (tensors.size() < kMaxTensors) {
    r.skip_ws();
    if (r.at_end() || r.consume('}')) break;
    if (r.consume(',')) continue;
    if (!r.read_string(name, kMaxNameLen) || !r.consume(':'))
      return fail(ErrorCode::kInvalidInput, "malformed tensor name in header");
    if (name == "__metadata__") {
      if (!r.skip_value()) return fail(ErrorCode::kInvalidInput, "malformed __metadata__ in header");
      continue;
    }
    TensorInfo t;
    t.name = name;
    if (!parse_tensor(r, t)) return fail(ErrorCode::kInvalidInput, "malformed entry for tensor " + name);
    tensors.push_back(std::move(t));
  }
  return tensors;
}

Result<std::unique_ptr<SafetensorsFile>> SafetensorsFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorCode::kIo, path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ErrorCode::kIo, path + ": not a regular file");
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    return fail(ErrorCode::kInvalidInput, path + ": file too small for a safetensors header");
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return fail(ErrorCode::kIo, path + ": mmap: " + std::strerror(errno));

  std::unique_ptr<SafetensorsFile> file(new (std::nothrow) SafetensorsFile());
  if (!file) {
    ::munmap(map, size);
    return fail(ErrorCode::kInternal, "out of memory");
  }
  file->path_ = path;
  file->base_ = static_cast<const uint8_t*>(map);
  file->size_ = size;
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | file->base_[i];
  if (n > size - 8) return fail(ErrorCode::kInvalidInput, path + ": header length beyond the end of the file");
  file->header_len_ = n;
  auto tensors = parse_safetensors_header(
      std::string_view(reinterpret_cast<const char*>(file->base_ + 8), static_cast<std::size_t>(n)));
  if (!tensors) return fail(tensors.error().prefixed(path + ": "));
  const uint64_t data_len = size - 8 - n;
  for (const TensorInfo& t : *tensors) {
    const std::string problem = check_tensor(t, data_len);
    if (!problem.empty()) return fail(ErrorCode::kInvalidInput, path + ": tensor " + t.name + ": " + problem);
  }
  file->tensors_ = std::move(*tensors);
  return file;
}

SafetensorsFile::~SafetensorsFile() {
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), size_);
}

const uint8_t* SafetensorsFile::data(const TensorInfo& tensor) const {
  return base_ + 8 + header_len_ + tensor.offset;
}

Result<ModelFiles> ModelFiles::open(const std::string& folder) {
  ModelFiles model;
  const std::string single = folder + "/model.safetensors";
  if (::access(single.c_str(), F_OK) == 0) {
    auto file = SafetensorsFile::open(single);
    if (!file) return fail(file.error());
    model.files_.push_back(std::move(*file));
    return model;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(ErrorCode::kNotFound, folder + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.starts_with("model-") && name.find(".safetensors") != std::string_view::npos)
      names.emplace_back(name);
  }
  ::closedir(dir);
  if (names.empty()) return fail(ErrorCode::kNotFound, "no safetensors files in " + folder);
  // The directory's order is arbitrary: sort first, so the shards kept are always the same.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxShards) names.resize(kMaxShards);
  for (const std::string& name : names) {
    auto file = SafetensorsFile::open(folder + "/" + name);
    if (!file) return fail(file.error().prefixed("failed to open " + folder + "/" + name + ": "));
    model.files_.push_back(std::move(*file));
  }
  return model;
}

const TensorInfo* ModelFiles::find(std::string_view name, const SafetensorsFile** file) const {
  for (const auto& f : files_) {
    for (const TensorInfo& t : f->tensors()) {
      if (t.name == name) {
        if (file != nullptr) *file = f.get();
        return &t;
      }
    }
  }
  return nullptr;
}

bool ModelFiles::contains(const void* p) const {
  const auto* b = static_cast<const uint8_t*>(p);
  for (const auto& f : files_)
    if (b >= f->begin() && b < f->end()) return true;
  return false;
}

const uint16_t* tensor_bf16(const SafetensorsFile& file, const TensorInfo& tensor) {
  if (tensor.dtype != DType::kBF16) return nullptr;
  const uint8_t* p = file.data(tensor);
  // The kernels read BF16 values as uint16_t; the format aligns data, but a file that does not
  // would make those reads misaligned.
  if (reinterpret_cast<uintptr_t>(p) % alignof(uint16_t) != 0) return nullptr;
  return reinterpret_cast<const uint16_t*>(p);
}

Result<std::vector<float>> tensor_f32(const SafetensorsFile& file, const TensorInfo& tensor) {
  if (tensor.dtype != DType::kF32 && tensor.dtype != DType::kBF16)
    return fail(ErrorCode::kInvalidInput, tensor.name + ": dtype is neither F32 nor BF16");
  const int64_t count = tensor.element_count();
  if (count <= 0) return fail(ErrorCode::kInvalidInput, tensor.name + ": no elements");
  std::vector<float> out;
  try {
    out.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::kInternal, tensor.name + ": out of memory");
  }
  const uint8_t* src = file.data(tensor);
  if (tensor.dtype == DType::kF32) {
    std::memcpy(out.data(), src, static_cast<std::size_t>(count) * 4);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint16_t v;
      std::memcpy(&v, src + 2 * i, 2);
      out[i] = bf16_to_f32(v);
    }
  }
  return out;
}

}  // namespace glimmerbox::sonaduct
