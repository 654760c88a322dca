// The in-process OCR engine of perform_ocr_on_image, as the executable builds it: once loaded it
// lives as long as the services do, so a process that ends normally frees it before the
// recogniser's own process-wide dictionary cache, which otherwise reports every dictionary
// still held as a leak on each exit.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "glimmerbox/app/service_commands.h"
#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

// Recognises one blank picture with the executable's OCR services, which then go, and ends the
// process normally, its stderr in `err`.
[[noreturn]] void recognise_once_and_exit(const std::string& err) {
  if (std::freopen(err.c_str(), "w", stderr) == nullptr) std::_Exit(2);
  {
    OcrServices services = system_ocr_engines();
    RgbaImage blank{.width = 64, .height = 32, .pixels = std::vector<std::uint8_t>(64 * 32 * 4, 255)};
    if (!services.native(blank)) std::_Exit(3);
  }
  std::exit(0);
}

TEST(OcrEngines, TheLoadedEngineIsFreedBeforeTheProcessEnds) {
  GLIMMERBOX_REQUIRE_PRESENT(screen::find_tessdata_dir().has_value(), "tesseract language data (tesseract-ocr-eng)");
  test::TempDir dir("gb-ocr-exit");
  const std::string err = (dir.path() / "stderr").string();
  // A child forked as this process stands, ending the way the executable does: its services
  // go first, then the process's static data.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(recognise_once_and_exit(err), ::testing::ExitedWithCode(0), "");
  const std::string text = test::read_file(err);
  EXPECT_EQ(text.find("LEAK"), std::string::npos) << text;
}

}  // namespace
}  // namespace glimmerbox::app
