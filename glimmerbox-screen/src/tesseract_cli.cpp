#include "glimmerbox/screen/tesseract_cli.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "png_encode.h"
#include "tessdata.h"

namespace glimmerbox::screen {
namespace {

constexpr std::string_view kTesseractCliLog = "glimmerbox_screen::tesseract";

bool is_executable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A temporary .png that is removed when the run ends, whatever the outcome.
class TempPng {
 public:
  TempPng() {
    std::error_code ec;
    auto file = base::create_unique_file(std::filesystem::temp_directory_path(ec), "glimmerbox-ocr-", ".png",
                                         {.mode = 0600});
    if (file) path_ = std::move(file->path);
  }
  ~TempPng() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

TesseractSearch TesseractSearch::from_environment() {
  TesseractSearch search;
  if (const char* path = std::getenv("PATH")) search.path_env = path;
  std::error_code ec;
  search.working_dir = std::filesystem::current_path(ec);
  search.executable_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (const char* home = std::getenv("HOME")) search.home = home;
  return search;
}

std::optional<std::filesystem::path> locate_tesseract(const TesseractSearch& search) {
  auto log = base::logger(kTesseractCliLog);
  log->debug("Starting search for tesseract executable");
  std::string_view rest = search.path_env;
  while (!rest.empty() || !search.path_env.empty()) {
    const auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // An empty entry means the current folder, as the shell reads it.
    const std::filesystem::path candidate =
        (folder.empty() ? search.working_dir : std::filesystem::path(folder)) / search.program_name;
    if (is_executable(candidate)) {
      log->debug("Found tesseract in PATH: {}", candidate.string());
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  log->debug("tesseract not found in PATH");
  log->debug("Current working directory: {}", search.working_dir.string());
  if (auto candidate = search.working_dir / search.program_name; !search.working_dir.empty() && is_executable(candidate)) {
    log->debug("Found tesseract in current working directory: {}", candidate.string());
    return candidate;
  }
  log->debug("tesseract not found in current working directory");
  log->debug("Executable folder: {}", search.executable_dir.string());
  if (auto candidate = search.executable_dir / search.program_name;
      !search.executable_dir.empty() && is_executable(candidate)) {
    log->debug("Found tesseract in executable folder: {}", candidate.string());
    return candidate;
  }
  log->debug("tesseract not found in executable folder");
  if (auto candidate = search.home / ".local/bin" / search.program_name; !search.home.empty() && is_executable(candidate)) {
    log->debug("Found tesseract in $HOME/.local/bin: {}", candidate.string());
    return candidate;
  }
  log->error("tesseract not found");
  return std::nullopt;
}

std::string tesseract_language_argument_for(std::span<const core::Language> languages) {
  if (languages.empty()) return "eng";
  return core::tesseract_language_argument(languages);
}

std::vector<std::string> tesseract_arguments(const std::string& image_path, const std::string& languages) {
  return {image_path, "stdout", "-l", languages, "--dpi", "600", "--psm", "1", "--oem", "1",
          "-c", "tessedit_create_tsv=1", "tsv"};
}

base::Result<OcrOutput> parse_tesseract_tsv(std::string_view tsv, std::uint32_t image_width,
                                            std::uint32_t image_height) {
  const double w = image_width == 0 ? 1.0 : image_width;
  const double h = image_height == 0 ? 1.0 : image_height;
  OcrOutput out;
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  float conf_sum = 0;
  std::size_t rows = 0;
  bool header = true;
  while (!tsv.empty()) {
    const auto newline = tsv.find('\n');
    std::string_view line = tsv.substr(0, newline);
    tsv.remove_prefix(newline == std::string_view::npos ? tsv.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;  // the newline that ends the output
    // Eleven columns (the text missing, which counts as empty) or twelve, the last one being
    // the rest of the line.
    std::string_view columns[12];
    std::string_view rest = line;
    std::size_t n = 0;
    while (n < 11) {
      const auto tab = rest.find('\t');
      columns[n++] = rest.substr(0, tab);
      if (tab == std::string_view::npos) {
        rest = {};
        break;
      }
      rest.remove_prefix(tab + 1);
      if (n == 11) columns[n++] = rest;
    }
    std::int64_t ints[10];
    float conf = 0;
    bool ok = n >= 11;
    for (int i = 0; ok && i < 10; ++i) ok = parse_number(columns[i], ints[i]);
    if (ok) ok = parse_number(columns[10], conf);
    if (!ok) return base::fail(base::ErrorCode::kInvalidInput, fmt::format("invalid line '{}'", line));
    const std::string_view text = columns[11];
    ++rows;
    conf_sum += conf;
    if (text.empty()) continue;
    if (!out.text.empty()) out.text.push_back(' ');
    out.text.append(text);
    if (ints[5] < 1) continue;
    words.push_back({{"text", std::string(text)},
                     {"conf", fmt::format("{:.2f}", conf)},
                     {"left", shortest_decimal(static_cast<double>(ints[6]) / w)},
                     {"top", shortest_decimal(static_cast<double>(ints[7]) / h)},
                     {"width", shortest_decimal(static_cast<double>(ints[8]) / w)},
                     {"height", shortest_decimal(static_cast<double>(ints[9]) / h)},
                     {"level", std::to_string(ints[0])},
                     {"page_num", std::to_string(ints[1])},
                     {"block_num", std::to_string(ints[2])},
                     {"par_num", std::to_string(ints[3])},
                     {"line_num", std::to_string(ints[4])},
                     {"word_num", std::to_string(ints[5])}});
  }
  try {
    out.text_json = words.dump();
  } catch (const nlohmann::json::exception&) {
    out.text_json = "[]";
  }
  out.confidence = rows == 0 ? 0.0 : static_cast<double>(conf_sum / static_cast<float>(rows));
  return out;
}

OcrOutput perform_ocr_tesseract(const RgbaImage& image, std::span<const core::Language> languages,
                                const TesseractCliOptions& options) {
  auto log = base::logger(kTesseractCliLog);
  const OcrOutput empty{"", "[]", std::nullopt};
  TempPng png;
  if (png.path().empty()) {
    log->warn("tesseract: failed to convert image: cannot create a temporary file");
    return empty;
  }
  if (auto written = write_png(image, png.path()); !written) {
    log->warn("tesseract: failed to convert image: {}", written.error().message);
    return empty;
  }
  auto program = locate_tesseract(options.search);
  if (!program) return empty;

  base::ProcessOptions process;
  process.program = program->string();
  process.args = tesseract_arguments(png.path().string(), tesseract_language_argument_for(languages));
  // The language data folder goes to the child's environment only: changing our own
  // environment while other threads may read it is not safe.
  if (auto folder = standard_tessdata_dir()) process.env_changes.emplace_back("TESSDATA_PREFIX", folder->string());
  // One OpenMP thread, as for the built-in engine: the program's spinning worker threads cost a
  // busy machine many times the recognition itself.
  process.env_changes.emplace_back("OMP_THREAD_LIMIT", "1");
  auto run = base::run_process(process, options.timeout);
  base::Result<OcrOutput> parsed = base::fail(base::ErrorCode::kInternal, "not run");
  if (!run) {
    parsed = base::fail(run.error());
  } else if (!run->status.success()) {
    parsed = base::fail(base::ErrorCode::kIo, fmt::format("tesseract {}: {}", run->status.describe(), run->err));
  } else if (!valid_utf8(run->out)) {
    parsed = base::fail(base::ErrorCode::kIo, "tesseract output is not valid UTF-8");
  } else {
    parsed = parse_tesseract_tsv(run->out, image.width, image.height);
  }
  if (!parsed) {
    log->warn("tesseract: OCR failed: {}", parsed.error().message);
    return empty;
  }
  return std::move(*parsed);
}

}  // namespace glimmerbox::screen
