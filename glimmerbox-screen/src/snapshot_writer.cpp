#include "glimmerbox/screen/snapshot_writer.h"

#include <date/date.h>
#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::screen {
namespace {

constexpr std::string_view kSnapshotWriterLog = "glimmerbox_screen::snapshot_writer";

}  // namespace

base::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
    return base::fail(base::ErrorCode::kInvalidInput,
                      fmt::format("cannot encode a {}x{} image as JPEG", image.width, image.height));
  }
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return base::fail(base::ErrorCode::kInvalidInput, "image buffer does not match its size");
  }
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return base::fail(base::ErrorCode::kInternal, "failed to start the JPEG encoder");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // RGBX: the fourth byte (alpha) is ignored; 4:4:4 keeps full colour resolution for text.
  const int rc = tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGBX, &jpeg, &size, TJSAMP_444,
                             std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT);
  std::string error = rc == 0 ? std::string() : tjGetErrorStr2(handle);
  std::vector<std::uint8_t> out;
  if (rc == 0) out.assign(jpeg, jpeg + size);
  if (jpeg != nullptr) tjFree(jpeg);
  tjDestroy(handle);
  if (rc != 0) return base::fail(base::ErrorCode::kInternal, "JPEG encoding failed: " + error);
  return out;
}

std::filesystem::path SnapshotWriter::path_for(base::Timestamp captured_at, std::uint32_t monitor_id) const {
  const auto day = date::floor<date::days>(captured_at);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(captured_at.time_since_epoch()).count();
  // floor, not truncation: a time before 1970 still lands in its own day.
  return base_dir_ / date::format("%Y-%m-%d", date::sys_days(day)) / fmt::format("{}_m{}.jpg", ms, monitor_id);
}

base::Result<std::filesystem::path> SnapshotWriter::write(const RgbaImage& image, base::Timestamp captured_at,
                                                          std::uint32_t monitor_id) const {
  const std::filesystem::path path = path_for(captured_at, monitor_id);
  // The day folder and the file are reached from the data folder through real folders only.
  const std::filesystem::path within = base_dir_.parent_path();
  const std::string writer = "monitor " + std::to_string(monitor_id);
  const auto refused = [&](const base::Error& error) {
    if (watch_) watch_->failed(core::RecordingWriteWatch::Kind::kScreen, writer, path.parent_path(), within);
    return base::fail(error);
  };
  if (auto made = base::create_folders(path.parent_path(), within); !made) return refused(made.error());
  auto jpeg = encode_jpeg(image, quality_);
  if (!jpeg) return base::fail(jpeg.error());
  // Not flushed to the disk one by one: a snapshot lost in a crash is a frame lost, as one
  // not yet captured would be, and capture must not wait on the disk.
  if (auto written = base::replace_file(
          path, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()),
          base::FileWrite{.mode = 0644, .within = within, .durable = false});
      !written) {
    return refused(written.error());
  }
  if (watch_) watch_->succeeded(core::RecordingWriteWatch::Kind::kScreen, writer);
  base::logger(kSnapshotWriterLog)->debug("snapshot written: {} ({}x{}, q={})", path.string(), image.width, image.height, quality_);
  return path;
}

}  // namespace glimmerbox::screen
