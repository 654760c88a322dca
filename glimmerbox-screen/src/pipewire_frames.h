#pragma once
// The frames of a screen cast's PipeWire streams. Each stream keeps its newest frame: the
// buffer itself while the producer has another to write into (no copy per frame), else a copy.
// A screenshot converts the newest frame to RGBA.
//
// Thread-safe: PipeWire runs on a thread of its own; read() may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/screen/image.h"

namespace glimmerbox::screen::pipewire {

class CastFrames {
 public:
  // Connects over `fd` (the portal's PipeWire remote; taken over, closed on failure too) and
  // opens one stream per node, each asking for at most `max_fps` frames a second.
  [[nodiscard]] static base::Result<std::unique_ptr<CastFrames>> open(int fd, const std::vector<std::uint32_t>& nodes,
                                                                      unsigned max_fps);
  ~CastFrames();
  CastFrames(const CastFrames&) = delete;
  CastFrames& operator=(const CastFrames&) = delete;

  // The newest frame of `node` into `out` (its memory reused), whole or, with `sample`, shrunk
  // by nearest-neighbour sampling to that width and height. Waits up to `wait` for a first
  // frame. Errors: kNotFound for a node not opened, kTimeout while no frame has come,
  // kUnavailable once the stream or the connection failed.
  [[nodiscard]] base::Result<void> read(std::uint32_t node,
                                        std::optional<std::pair<std::uint32_t, std::uint32_t>> sample,
                                        RgbaImage& out, std::chrono::milliseconds wait);

  // Set once the connection or a stream failed (its node removed, the stream ended, or paused
  // for a few seconds after it streamed: its producer is gone): why, in a sentence.
  [[nodiscard]] std::optional<std::string> failure() const;

  // Frames received on all streams so far.
  [[nodiscard]] std::uint64_t frames_received() const;

  struct Impl;

 private:
  explicit CastFrames(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::screen::pipewire
