#include "glimmerbox/engine/media/frame_cache_index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/engine/media/frame_cache_key.h"
#include "glimmerbox/engine/media/media_tool.h"

namespace glimmerbox::engine::media {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::fail;

namespace {

static_assert(std::endian::native == std::endian::little, "the index is written in the machine's byte order");

constexpr std::size_t kEntryFixedBytes = 101;
constexpr std::size_t kItemFixedBytes = 44;
constexpr std::size_t kReserveLimitBytes = std::size_t{1} << 20;

std::size_t optional_text_size(const std::optional<std::string>& t) { return t ? 9 + t->size() : 1; }

class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size); }
  template <class T>
  void fixed(T v) {
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    out_.insert(out_.end(), bytes, bytes + sizeof(T));
  }
  void text(std::string_view t) {
    fixed<std::uint64_t>(t.size());
    out_.insert(out_.end(), t.begin(), t.end());
  }
  void opt_text(const std::optional<std::string>& t) {
    fixed<std::uint8_t>(t ? 1 : 0);
    if (t) text(*t);
  }
  void opt_u64(const std::optional<std::uint64_t>& v) {
    fixed<std::uint8_t>(v ? 1 : 0);
    if (v) fixed<std::uint64_t>(*v);
  }
  void time(base::Timestamp t) { fixed<std::int64_t>(to_unix_micros(t)); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <class T>
  base::Result<T> fixed() {
    if (bytes_.size() - pos_ < sizeof(T)) return short_data(sizeof(T));
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  base::Result<bool> truth(std::string_view what) {
    const std::size_t at = pos_;
    auto b = fixed<std::uint8_t>();
    if (!b) return fail(b.error());
    if (*b > 1) return fault(at, fmt::format("invalid value {} for {}, expected 0 or 1", *b, what));
    return *b == 1;
  }
  base::Result<std::uint64_t> count() { return fixed<std::uint64_t>(); }
  base::Result<std::string> text() {
    auto n = count();
    if (!n) return fail(n.error());
    const std::size_t at = pos_;
    if (*n > bytes_.size() - pos_) {
      return fault(at, fmt::format("text of {} bytes runs past the end of the file", *n));
    }
    std::string t(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(*n));
    if (!is_valid_utf8(t)) return fault(at, "text is not valid UTF-8");
    pos_ += static_cast<std::size_t>(*n);
    return t;
  }
  base::Result<std::optional<std::string>> opt_text() {
    auto present = truth("an optional marker");
    if (!present) return fail(present.error());
    if (!*present) return std::optional<std::string>();
    auto t = text();
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
  }
  base::Result<std::optional<std::uint64_t>> opt_u64() {
    auto present = truth("an optional marker");
    if (!present) return fail(present.error());
    if (!*present) return std::optional<std::uint64_t>();
    auto v = fixed<std::uint64_t>();
    if (!v) return fail(v.error());
    return std::optional<std::uint64_t>(*v);
  }
  base::Result<base::Timestamp> time() {
    const std::size_t at = pos_;
    auto micros = fixed<std::int64_t>();
    if (!micros) return fail(micros.error());
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (*micros > kLimit || *micros < -kLimit) return fault(at, fmt::format("date-time {} µs is out of range", *micros));
    return base::Timestamp(std::chrono::microseconds(*micros));
  }
  std::size_t position() const { return pos_; }

 private:
  std::unexpected<base::Error> short_data(std::size_t need) const {
    return fail(ErrorCode::kInvalidInput,
                fmt::format("unexpected end of file: {} bytes needed at byte {}, {} left", need, pos_,
                            bytes_.size() - pos_));
  }
  static std::unexpected<base::Error> fault(std::size_t at, std::string what) {
    return fail(ErrorCode::kInvalidInput, fmt::format("{} at byte {}", what, at));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Takes the values of consecutive reads into their fields and keeps the first error; reads
// after an error still run but cannot go wrong (every read checks its bounds), and their
// values are ignored.
struct Fields {
  std::optional<base::Error> error;
  template <class T>
  void operator()(T& target, base::Result<T> value) {
    if (error) return;
    if (!value) {
      error = std::move(value.error());
    } else {
      target = std::move(*value);
    }
  }
};

base::Result<CachedFrameItem> read_item(Reader& r) {
  CachedFrameItem item;
  Fields take;
  take(item.text, r.text());
  take(item.text_2, r.text());
  take(item.flag, r.truth("a truth value"));
  take(item.text_3, r.text());
  take(item.value_1, r.fixed<std::uint64_t>());
  take(item.value_2, r.fixed<std::uint64_t>());
  take(item.optional_value_1, r.opt_u64());
  take(item.optional_text, r.opt_text());
  take(item.optional_value_2, r.opt_u64());
  take(item.optional_value_3, r.opt_u64());
  if (take.error) return fail(*take.error);
  return item;
}

base::Result<CachedFrame> read_frame(Reader& r) {
  CachedFrame f;
  Fields take;
  take(f.timestamp, r.time());
  take(f.source, r.text());
  take(f.checksum, r.text());
  take(f.details.text_e, r.text());
  take(f.details.text_b, r.text());
  take(f.details.text_c, r.text());
  take(f.details.text, r.text());
  take(f.details.text_a, r.text());
  take(f.details.text_f, r.opt_text());
  take(f.size, r.fixed<std::uint64_t>());
  if (take.error) return fail(*take.error);
  const std::size_t variant_at = r.position();
  std::uint32_t variant = 0;
  take(variant, r.fixed<std::uint32_t>());
  if (!take.error && variant != 0) {
    return fail(ErrorCode::kInvalidInput, fmt::format("unknown frame encoding variant {} at byte {}", variant, variant_at));
  }
  take(f.encoding, r.fixed<std::uint8_t>());
  take(f.origin, r.text());
  take(f.cached_at, r.time());
  std::uint64_t items = 0;
  take(items, r.count());
  if (take.error) return fail(*take.error);
  f.items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(items, kReserveLimitBytes / sizeof(CachedFrameItem))));
  for (std::uint64_t i = 0; i < items; ++i) {
    auto item = read_item(r);
    if (!item) return fail(item.error());
    f.items.push_back(std::move(*item));
  }
  return f;
}

}  // namespace

std::size_t encoded_index_size(std::span<const CachedFrame> frames) {
  std::size_t size = 8;
  for (const auto& f : frames) {
    size += kEntryFixedBytes + f.source.size() + f.checksum.size() + f.details.text_e.size() +
            f.details.text_b.size() + f.details.text_c.size() + f.details.text.size() + f.details.text_a.size() +
            f.origin.size() + optional_text_size(f.details.text_f);
    for (const auto& item : f.items) {
      size += kItemFixedBytes + item.text.size() + item.text_2.size() + item.text_3.size() +
              optional_text_size(item.optional_text);
      for (const auto* v : {&item.optional_value_1, &item.optional_value_2, &item.optional_value_3}) {
        if (*v) size += 8;
      }
    }
  }
  return size;
}

std::vector<std::uint8_t> encode_index(std::span<const CachedFrame> frames) {
  Writer w(encoded_index_size(frames));
  w.fixed<std::uint64_t>(frames.size());
  for (const auto& f : frames) {
    w.time(f.timestamp);
    w.text(f.source);
    w.text(f.checksum);
    w.text(f.details.text_e);
    w.text(f.details.text_b);
    w.text(f.details.text_c);
    w.text(f.details.text);
    w.text(f.details.text_a);
    w.opt_text(f.details.text_f);
    w.fixed<std::uint64_t>(f.size);
    w.fixed<std::uint32_t>(0);
    w.fixed<std::uint8_t>(f.encoding);
    w.text(f.origin);
    w.time(f.cached_at);
    w.fixed<std::uint64_t>(f.items.size());
    for (const auto& item : f.items) {
      w.text(item.text);
      w.text(item.text_2);
      w.fixed<std::uint8_t>(item.flag ? 1 : 0);
      w.text(item.text_3);
      w.fixed<std::uint64_t>(item.value_1);
      w.fixed<std::uint64_t>(item.value_2);
      w.opt_u64(item.optional_value_1);
      w.opt_text(item.optional_text);
      w.opt_u64(item.optional_value_2);
      w.opt_u64(item.optional_value_3);
    }
  }
  return w.take();
}

base::Result<std::vector<CachedFrame>> decode_index(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto count = r.count();
  if (!count) return fail(count.error());
  std::vector<CachedFrame> frames;
  frames.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kReserveLimitBytes / sizeof(CachedFrame))));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto frame = read_frame(r);
    if (!frame) return fail(frame.error());
    frames.push_back(std::move(*frame));
  }
  return frames;
}

base::Result<void> save_index(const fs::path& index_path, std::span<const CachedFrame> frames) {
  const auto bytes = encode_index(frames);
  return base::replace_file(index_path,
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace glimmerbox::engine::media
