#pragma once
// OCR through the tesseract program the user installed, reading its TSV output. Used when the
// user picks Tesseract as the engine. It never fails: every problem is logged under
// "glimmerbox_screen::tesseract" and yields the empty result (text "", "[]", no confidence).
//
// Word records here have twelve members, all JSON strings: text, conf (two decimals), left,
// top, width, height (fractions of the image, shortest 64-bit decimal, top-left origin), and
// level, page_num, block_num, par_num, line_num, word_num.
//
// Thread-safe; each run blocks its thread until the child exits (or its time limit).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/core/language.h"
#include "glimmerbox/screen/image.h"
#include "glimmerbox/screen/ocr.h"

namespace glimmerbox::screen {

// Where the program is looked for, in this order: each folder of `path_env`, then
// `working_dir`, `executable_dir` and `home`/.local/bin. from_environment() fills them from
// this process.
struct TesseractSearch {
  std::string path_env;
  std::filesystem::path working_dir;
  std::filesystem::path executable_dir;
  std::filesystem::path home;
  std::string program_name = "tesseract";

  static TesseractSearch from_environment();
};

struct TesseractCliOptions {
  TesseractSearch search = TesseractSearch::from_environment();
  // A hung child is killed after this long and the run counts as failed.
  std::chrono::milliseconds timeout{120000};
};

// The first executable found by the search, each step logged at debug level; nothing (and an
// error-level "tesseract not found") when there is none.
std::optional<std::filesystem::path> locate_tesseract(const TesseractSearch& search);

// "-l" argument: the selected languages' codes joined by "+" in table order, "eng" for an
// empty selection, "" when none of them has a code.
std::string tesseract_language_argument_for(std::span<const core::Language> languages);

// The command line after the program name.
std::vector<std::string> tesseract_arguments(const std::string& image_path, const std::string& languages);

// Parses the TSV (header line skipped; twelve tab-separated columns, the last one possibly
// missing) into text, word records and the mean confidence over every row. A malformed line is
// kInvalidInput "invalid line '<line>'". Divisors of 0 count as 1.
[[nodiscard]] base::Result<OcrOutput> parse_tesseract_tsv(std::string_view tsv, std::uint32_t image_width,
                                                          std::uint32_t image_height);

OcrOutput perform_ocr_tesseract(const RgbaImage& image, std::span<const core::Language> languages,
                                const TesseractCliOptions& options = {});

}  // namespace glimmerbox::screen
