// Cost of each stage of one screen capture, on a private Xvfb at 1920x1080 showing a page of
// text (48 lines rendered by ImageMagick):
//   capture      one screenshot of the monitor through MIT-SHM, converted to RGBA
//   compare      the frame comparer on a changed frame (downscale, hash, histograms) and on an
//                identical one (downscale and hash only)
//   ocr          libtesseract in this process, against the tesseract program on the same
//                image (the baseline: PNG file, child process, TSV parsing), when installed
//   jpeg         encoding the snapshot at quality 80, 4:4:4
// Milliseconds per operation; the ratio of the two OCR figures is the one to read across
// machines. Without Xvfb the benchmark prints why and exits 0.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "glimmerbox/screen/frame_comparer.h"
#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/screen/screen_source.h"
#include "glimmerbox/screen/snapshot_writer.h"
#include "glimmerbox/screen/tesseract_cli.h"

namespace {

using namespace glimmerbox;

std::string page_of_text() {
  static const char* kLines[] = {
      "Quarterly revenue grew by 12 percent compared with the same period last year, driven by",
      "stronger subscription renewals in Europe and a recovering hardware segment in Asia.",
      "Operating costs rose 4 percent as the support team expanded to cover new time zones;",
      "the board approved the budget for the second data centre, due to open next spring.",
  };
  std::string text;
  for (int i = 0; i < 48; ++i) {
    text += std::to_string(i + 1) + ". " + kLines[i % 4] + "\n";
  }
  return text;
}

struct Stage {
  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::shared_ptr<screen::ScreenSource> source;
  screen::PlatformMonitor monitor;
  screen::RgbaImage frame;
  std::shared_ptr<screen::OcrEngine> ocr;
  bool cli = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto xvfb = test::XvfbDisplay::start({1920, 1080, {}});
  if (!xvfb) {
    std::printf("screen_capture_bench: skipped, Xvfb could not start: %s\n", xvfb.error().message.c_str());
    return 0;
  }
  static Stage stage;
  stage.xvfb = std::move(*xvfb);
  test::TempDir dir("gb-screen-bench");
  const std::string image = (dir.path() / "page.png").string();
  if (auto drawn = stage.xvfb->run({"convert", "-size", "1920x1080", "xc:white", "-fill", "black", "-font",
                                    "DejaVu-Sans", "-pointsize", "16", "-annotate", "+30+30", page_of_text(), image});
      !drawn || !stage.xvfb->set_root_image(image)) {
    std::printf("screen_capture_bench: skipped, ImageMagick could not draw the page\n");
    return 0;
  }
  auto source = screen::make_x11_screen_source(stage.xvfb->display());
  if (!source) {
    std::printf("screen_capture_bench: skipped: %s\n", source.error().message.c_str());
    return 0;
  }
  stage.source = std::move(*source);
  auto monitors = stage.source->enumerate();
  if (!monitors || monitors->empty()) {
    std::printf("screen_capture_bench: skipped, no monitor\n");
    return 0;
  }
  stage.monitor = monitors->front();
  auto frame = stage.source->capture(stage.monitor);
  if (!frame) {
    std::printf("screen_capture_bench: skipped: %s\n", frame.error().message.c_str());
    return 0;
  }
  stage.frame = std::move(*frame);
  if (auto engine = screen::make_tesseract_ocr_engine()) stage.ocr = std::move(*engine);
  stage.cli = screen::locate_tesseract(screen::TesseractSearch::from_environment()).has_value();

  benchmark::RegisterBenchmark("capture/xshm_1920x1080", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(stage.source->capture(stage.monitor));
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("compare/changed_frame", [](benchmark::State& state) {
    screen::FrameComparer comparer;
    screen::RgbaImage other = stage.frame;
    for (std::size_t i = 0; i < other.pixels.size(); i += 4 * 7) other.pixels[i] ^= 0xFF;
    bool flip = false;
    for (auto _ : state) {
      benchmark::DoNotOptimize(comparer.compare(flip ? other : stage.frame));
      flip = !flip;
    }
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("compare/identical_frame", [](benchmark::State& state) {
    screen::FrameComparer comparer;
    comparer.compare(stage.frame);
    for (auto _ : state) benchmark::DoNotOptimize(comparer.compare(stage.frame));
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("ocr/libtesseract", [](benchmark::State& state) {
    if (!stage.ocr) {
      state.SkipWithError("no tesseract language data");
      return;
    }
    std::size_t words = 0;
    for (auto _ : state) {
      auto out = stage.ocr->recognise(stage.frame);
      words = out ? out->text.size() : 0;
    }
    state.counters["text_bytes"] = static_cast<double>(words);
  })->Unit(benchmark::kMillisecond)->Iterations(3);

  benchmark::RegisterBenchmark("ocr/tesseract_program_baseline", [](benchmark::State& state) {
    if (!stage.cli) {
      state.SkipWithError("tesseract program not installed");
      return;
    }
    std::size_t words = 0;
    for (auto _ : state) words = screen::perform_ocr_tesseract(stage.frame, {}).text.size();
    state.counters["text_bytes"] = static_cast<double>(words);
  })->Unit(benchmark::kMillisecond)->Iterations(3);

  benchmark::RegisterBenchmark("jpeg/encode_q80", [](benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) bytes = screen::encode_jpeg(stage.frame, 80).value().size();
    state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  })->Unit(benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The X connection goes before the server it talks to.
  stage.source.reset();
  stage.xvfb.reset();
  stage.ocr.reset();  // before Tesseract's own static caches go
  return 0;
}
