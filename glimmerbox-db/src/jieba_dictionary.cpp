#include "glimmerbox/db/jieba_dictionary.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "glimmerbox/base/file_replace.h"

// The dictionaries are assembled straight into read-only data: compiling 12 MB of them as C++
// arrays would cost the build far more than the assembler's .incbin.
#define GLIMMERBOX_EMBED(symbol, file)                                          \
  asm(".section .rodata\n"                                                      \
      ".balign 16\n"                                                            \
      ".globl " #symbol "_start\n" #symbol "_start:\n"                          \
      ".incbin \"" GLIMMERBOX_JIEBA_DICT_DIR "/" file "\"\n"                    \
      ".globl " #symbol "_end\n" #symbol "_end:\n"                              \
      ".previous\n");                                                           \
  extern "C" const char symbol##_start[];                                       \
  extern "C" const char symbol##_end[];

GLIMMERBOX_EMBED(glimmerbox_jieba_dict, "jieba.dict.utf8")
GLIMMERBOX_EMBED(glimmerbox_jieba_hmm, "hmm_model.utf8")
GLIMMERBOX_EMBED(glimmerbox_jieba_user, "user.dict.utf8")
GLIMMERBOX_EMBED(glimmerbox_jieba_idf, "idf.utf8")
GLIMMERBOX_EMBED(glimmerbox_jieba_stop, "stop_words.utf8")

namespace glimmerbox::db {

namespace fs = std::filesystem;
using base::ErrorCode;

namespace {

std::string_view between(const char* start, const char* end) {
  return std::string_view(start, static_cast<std::size_t>(end - start));
}

base::Result<void> write_whole(const fs::path& target, std::string_view content) {
  return base::replace_file(target, content);
}

}  // namespace

std::span<const DictionaryFile> embedded_jieba_dictionary() {
  static const std::array<DictionaryFile, 5> files{{
      {"jieba.dict.utf8", between(glimmerbox_jieba_dict_start, glimmerbox_jieba_dict_end)},
      {"hmm_model.utf8", between(glimmerbox_jieba_hmm_start, glimmerbox_jieba_hmm_end)},
      {"user.dict.utf8", between(glimmerbox_jieba_user_start, glimmerbox_jieba_user_end)},
      {"idf.utf8", between(glimmerbox_jieba_idf_start, glimmerbox_jieba_idf_end)},
      {"stop_words.utf8", between(glimmerbox_jieba_stop_start, glimmerbox_jieba_stop_end)},
  }};
  return files;
}

base::Result<bool> extract_jieba_dictionary(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder / "jieba.dict.utf8", ec)) return false;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(ErrorCode::kIo, "failed to create " + folder.string() + ": " + ec.message());
  for (const DictionaryFile& file : embedded_jieba_dictionary()) {
    auto written = write_whole(folder / file.name, file.content);
    if (!written) return base::fail(written.error());
  }
  return true;
}

base::Result<void> check_jieba_dictionary(const fs::path& folder) {
  for (const DictionaryFile& file : embedded_jieba_dictionary()) {
    const fs::path path = folder / file.name;
    std::error_code ec;
    if (!fs::exists(path, ec)) return base::fail(ErrorCode::kNotFound, "missing " + path.string());
    // One byte read proves the file opens and reads (a folder in its place opens, then fails).
    std::ifstream in(path, std::ios::binary);
    char byte = 0;
    if (in) in.read(&byte, 1);
    if (!in && !in.eof()) {
      const int err = errno;
      return base::fail(ErrorCode::kIo, "cannot read " + path.string() + ": " + std::strerror(err != 0 ? err : EIO));
    }
  }
  return {};
}

}  // namespace glimmerbox::db
