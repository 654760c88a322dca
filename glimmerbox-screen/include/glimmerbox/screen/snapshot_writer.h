#pragma once
// The JPEG snapshot of every stored frame: the whole screenshot at quality 80, written as
// <data dir>/data/<YYYY-MM-DD>/<unix ms>_m<monitor id>.jpg, the date and milliseconds being the
// frame's capture time in UTC.
//
// The file is a baseline JFIF JPEG, three components (the alpha channel is dropped), no chroma
// subsampling, standard Huffman and quantisation tables scaled for the quality the way the IJG
// reference encoder scales them.
//
// Read-only after construction; write() may run from several threads at once (monitors write
// different file names). Every write is told to the recording-write watch when one is given,
// so a recordings folder that refuses every snapshot is said, not only logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/recording_writes.h"
#include "glimmerbox/screen/image.h"

namespace glimmerbox::screen {

// The JPEG bytes of an image as described above. kInvalidInput for a width or height of 0 or
// above 65535.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality);

class SnapshotWriter {
 public:
  // `base_dir` is the data directory's "data" folder; created on first write. Every folder
  // below the data directory (base_dir's parent) is entered without following a link: one
  // planted there refuses the write.
  explicit SnapshotWriter(std::filesystem::path base_dir, std::uint8_t quality = 80,
                          std::shared_ptr<core::RecordingWriteWatch> watch = nullptr)
      : base_dir_(std::move(base_dir)), quality_(quality), watch_(std::move(watch)) {}

  // "<base>/<YYYY-MM-DD>/<ms>_m<id>.jpg" for that time and monitor, without touching disk.
  [[nodiscard]] std::filesystem::path path_for(base::Timestamp captured_at, std::uint32_t monitor_id) const;

  // Encodes and writes the snapshot, replacing a file of the same name, and returns its path.
  // Blocking (a failed write looks into its folder, see RecordingWriteWatch).
  // The image is encoded before the file is created, and a file that could not be written
  // completely is removed, so no partial JPEG is ever left behind.
  [[nodiscard]] base::Result<std::filesystem::path> write(const RgbaImage& image, base::Timestamp captured_at,
                                                          std::uint32_t monitor_id) const;

  [[nodiscard]] const std::filesystem::path& base_dir() const { return base_dir_; }
  [[nodiscard]] std::uint8_t quality() const { return quality_; }

 private:
  std::filesystem::path base_dir_;
  std::uint8_t quality_;
  std::shared_ptr<core::RecordingWriteWatch> watch_;  // null: writes are not watched
};

}  // namespace glimmerbox::screen
