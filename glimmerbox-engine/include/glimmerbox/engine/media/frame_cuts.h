#pragma once
// The frame cuts of this process: the ffmpeg and ffprobe runs that make pictures of recorded
// frames for the interface (frame images, the search's pictures, on-demand OCR). They are the
// engine's to stop: an engine's stop closes the cuts, which kills every cut still running and
// refuses new ones, so that the stop waits for no decode and nothing is written into the
// cut-frames folder once the stop has begun; the next engine start opens them again.
//
// Each start gets a session number, and only the stop of the newest session closes the cuts: an
// engine replaced by a new one in the same process stops without closing the new one's.
//
// A cut someone waits for (a foreground cut) goes first: a cut made ahead of need (a background
// cut: the neighbours of a frame just served, the frames ahead of a scrub) is held (SIGSTOP)
// while any foreground cut runs and goes on (SIGCONT) once none does. Under load a picture
// someone waits for then gets the CPU that speculative work would take, while on an idle machine
// the background cuts run at full speed beside nothing. Its priority is not lowered instead: a
// lowered priority cannot be raised again without privilege, and a background cut that a request
// comes to wait for (promote()) must then run as fast as a foreground one.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::media {

// The error text of a cut refused or killed because the engine is stopping (ErrorCode
// kCancelled).
inline constexpr std::string_view kCutsStoppedText = "the engine is stopping";

// Opens the cuts for a starting engine; returns its session.
std::uint64_t open_frame_cuts();
// Closes the cuts of `session` when it is the newest: kills the cuts running and waits up to
// `wait` for them to end (their children reaped, so none writes a file after this returns; one
// still ending after that is logged). True when this closed the cuts, false when a newer
// session holds them. Blocking.
bool close_frame_cuts(std::uint64_t session, std::chrono::milliseconds wait = std::chrono::milliseconds(500));
// False between a close and the next open.
bool frame_cuts_open();
// Runs `work` while the cuts are open, holding them open meanwhile (a close waits for it); false,
// without running it, while they are closed. For what a cut needs made first (its folder).
bool while_frame_cuts_open(const std::function<void()>& work);

// The standing of one background cut, shared by whoever queued it and whoever comes to wait for
// one of its pictures. Thread-safe.
class BackgroundCut {
 public:
  BackgroundCut() = default;
  BackgroundCut(const BackgroundCut&) = delete;
  BackgroundCut& operator=(const BackgroundCut&) = delete;

  // From now on the cut is a foreground one: let go at once if it is held, never held again, and
  // holding the background cuts in turn while it runs. Before the cut starts, it starts as one.
  void promote();
  [[nodiscard]] bool promoted() const;

 private:
  friend struct BackgroundCutAccess;  // the registry of frame_cuts.cpp
  bool promoted_ = false;             // guarded by the registry's mutex
  std::uint64_t running_cut_ = 0;     // the cut's number while it runs, else 0; same guard
};

// Runs `program` with `args` as run_media_tool does, as a frame cut: refused with
// kCutsStoppedText while the cuts are closed, killed (and failed with that text) when they close
// while it runs. A foreground cut unless `background` is given.
[[nodiscard]] base::Task<base::Result<base::ProcessOutput>> run_frame_cut(
    std::string program, std::vector<std::string> args, std::shared_ptr<BackgroundCut> background = nullptr);

}  // namespace glimmerbox::engine::media
