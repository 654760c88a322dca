#pragma once
// The platform layers one capture needs: screenshots of monitors, the accessibility tree of the
// window in front, and OCR for frames without a usable tree. Real ones come from
// make_default_capture_platform(); tests put fakes in. Every layer is thread-safe and shared by
// all monitors' capture tasks.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/screen/app_names.h"
#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/screen/screen_source.h"
#include "glimmerbox/screen/window_source.h"

namespace glimmerbox::engine::capture {

struct CapturePlatform {
  std::shared_ptr<screen::ScreenSource> screen;
  std::shared_ptr<a11y::AccessibilityPlatform> accessibility;
  std::shared_ptr<screen::OcrEngine> ocr;
  // The window in front as the window system names it, for frames whose window has no
  // accessibility tree (a terminal, a game, a toolkit that exports none). Null: such frames
  // go unnamed.
  std::shared_ptr<screen::WindowSource> windows;
  std::shared_ptr<const screen::AppNameResolver> app_names;
};

// X11 screenshots and window names on `display` (empty: $DISPLAY), AT-SPI2 for the tree and
// libtesseract for OCR, loaded by the first recognition. Fails when the display cannot be
// opened or the OCR language data is missing.
[[nodiscard]] base::Result<CapturePlatform> make_default_capture_platform(const std::string& display = {});

// The platform of this session's layer (screen/session_layer.h). In a Wayland session: frames
// through the desktop's screen-cast portal, whose permission is kept in `data_dir` (so it is
// asked once) and which is asked again `portal_retry` after it failed, the tree and the window
// names from the accessibility bus, libtesseract for OCR. Otherwise
// make_default_capture_platform() on $DISPLAY.
[[nodiscard]] base::Result<CapturePlatform> make_session_capture_platform(const std::filesystem::path& data_dir,
                                                                          std::chrono::milliseconds portal_retry);

// Where the screen-cast permission of a Wayland session is kept in the data folder.
[[nodiscard]] std::filesystem::path screencast_token_file(const std::filesystem::path& data_dir);

}  // namespace glimmerbox::engine::capture
