// Reads the Chinese vocabulary from the jieba dictionary at run time: the dictionary is
// installed with the tokenizer, so the generated text uses words the segmenter knows.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>

#include "word_lists.h"

namespace glimmerbox::synthetic::detail {

namespace {

// Number of code points when every one is a Han character of the basic block, else 0.
std::size_t han_length(std::string_view word) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < word.size();) {
    const auto lead = static_cast<unsigned char>(word[i]);
    if ((lead & 0xF0) != 0xE0 || i + 2 >= word.size()) return 0;
    const char32_t c = (char32_t{lead & 0x0Fu} << 12) | (char32_t{static_cast<unsigned char>(word[i + 1]) & 0x3Fu} << 6) |
                       char32_t{static_cast<unsigned char>(word[i + 2]) & 0x3Fu};
    if (c < 0x4E00 || c > 0x9FFF) return 0;
    i += 3;
    ++count;
  }
  return count;
}

}  // namespace

base::Result<std::vector<std::string>> load_chinese_words(const std::string& jieba_dict_file, std::size_t limit) {
  std::ifstream in(jieba_dict_file);
  if (!in) return base::fail(base::ErrorCode::kNotFound, "cannot read the jieba word list " + jieba_dict_file);
  std::vector<std::pair<std::int64_t, std::string>> words;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    std::int64_t frequency = 0;
    if (!(fields >> word >> frequency)) continue;
    const std::size_t length = han_length(word);
    if (length < 2 || length > 4) continue;
    words.emplace_back(frequency, std::move(word));
  }
  if (words.empty()) {
    return base::fail(base::ErrorCode::kInvalidInput, "no Chinese words in the jieba word list " + jieba_dict_file);
  }
  std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size() && i < limit; ++i) out.push_back(std::move(words[i].second));
  return out;
}

}  // namespace glimmerbox::synthetic::detail
