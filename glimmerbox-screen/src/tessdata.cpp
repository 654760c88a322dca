#include "tessdata.h"

#include <cstdlib>
#include <system_error>

#include "glimmerbox/base/process_env.h"
#include "glimmerbox/screen/ocr.h"

namespace glimmerbox::screen {

std::optional<std::filesystem::path> standard_tessdata_dir() {
  static constexpr const char* kFolders[] = {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4/tessdata",
                                             "/usr/share/tesseract/tessdata", "/usr/share/tessdata",
                                             "/usr/local/share/tessdata"};
  for (const char* folder : kFolders) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::path(folder) / "eng.traineddata", ec)) return folder;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_tessdata_dir() {
  if (auto folder = standard_tessdata_dir()) return folder;
  if (auto prefix = base::process_env("TESSDATA_PREFIX"); prefix && !prefix->empty()) return std::filesystem::path(*prefix);
  return std::nullopt;
}

}  // namespace glimmerbox::screen
