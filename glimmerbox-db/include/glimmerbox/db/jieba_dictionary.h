#pragma once
// The Chinese word-segmentation dictionary that the full-text tokenizer loads. The five files
// are built into the program and written once into a `jieba_dict` folder beside the database,
// so the data folder is complete on its own.

#include <filesystem>
#include <span>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::db {

struct DictionaryFile {
  std::string_view name;     // file name inside the folder
  std::string_view content;  // the bytes written
};

// The five files, in the order they are written: jieba.dict.utf8, hmm_model.utf8,
// user.dict.utf8, idf.utf8, stop_words.utf8.
std::span<const DictionaryFile> embedded_jieba_dictionary();

// Writes the files into `folder` (creating it and its parents) unless `jieba.dict.utf8` is
// there already. Returns whether anything was written. Each file goes through a ".tmp" sibling
// renamed into place, so an interrupted write never leaves a truncated dictionary.
[[nodiscard]] base::Result<bool> extract_jieba_dictionary(const std::filesystem::path& folder);

// Whether each of the five files in `folder` can be read, without loading them (which takes
// seconds). Errors: "missing <path>", "cannot read <path>: <reason>".
[[nodiscard]] base::Result<void> check_jieba_dictionary(const std::filesystem::path& folder);

}  // namespace glimmerbox::db
