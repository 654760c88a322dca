#include "tokenizer/pinyin.h"

#include <algorithm>

#include "tokenizer/pinyin_table.h"

namespace glimmerbox::db::tokenizer {
namespace {

constexpr std::size_t kMaxSplitWordLength = 48;
constexpr std::size_t kLongestSyllable = 6;  // "zhuang", "shuang", "chuang"

bool is_split_syllable(std::string_view piece) {
  if (piece.find_first_of("aeiouv") == std::string_view::npos) return false;
  const auto table = pinyin_data::syllables();
  return std::binary_search(table.begin(), table.end(), piece);
}

// Depth-first over the syllables that start at `pos`, longest first; `complete[i]` tells
// whether word[i..] can be split at all, so no branch ends in a dead end.
void collect(std::string_view word, std::size_t pos, const std::vector<bool>& complete,
             std::vector<std::string_view>& current,
             std::vector<std::vector<std::string_view>>& out, std::size_t limit) {
  if (out.size() >= limit) return;
  if (pos == word.size()) {
    if (current.size() >= 2) out.push_back(current);
    return;
  }
  const std::size_t longest = std::min(kLongestSyllable, word.size() - pos);
  for (std::size_t length = longest; length >= 1; --length) {
    const std::string_view piece = word.substr(pos, length);
    if (!complete[pos + length] || !is_split_syllable(piece)) continue;
    current.push_back(piece);
    collect(word, pos + length, complete, current, out, limit);
    current.pop_back();
    if (out.size() >= limit) return;
  }
}

}  // namespace

std::span<const std::uint16_t> pinyin_reading_ids(char32_t c) {
  const auto code_points = pinyin_data::code_points();
  const auto found =
      std::lower_bound(code_points.begin(), code_points.end(), static_cast<std::uint32_t>(c));
  if (found == code_points.end() || *found != c) return {};
  const auto index = static_cast<std::size_t>(found - code_points.begin());
  const auto starts = pinyin_data::reading_starts();
  return pinyin_data::readings().subspan(starts[index], starts[index + 1] - starts[index]);
}

std::string_view pinyin_syllable(std::uint16_t id) { return pinyin_data::syllables()[id]; }

std::vector<std::vector<std::string_view>> pinyin_splits(std::string_view word, std::size_t limit) {
  std::vector<std::vector<std::string_view>> out;
  if (word.empty() || word.size() > kMaxSplitWordLength || limit == 0) return out;
  if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) return out;
  std::vector<bool> complete(word.size() + 1, false);
  complete[word.size()] = true;
  for (std::size_t pos = word.size(); pos-- > 0;) {
    const std::size_t longest = std::min(kLongestSyllable, word.size() - pos);
    for (std::size_t length = 1; length <= longest && !complete[pos]; ++length) {
      complete[pos] = complete[pos + length] && is_split_syllable(word.substr(pos, length));
    }
  }
  if (!complete[0]) return out;
  std::vector<std::string_view> current;
  collect(word, 0, complete, current, out, limit);
  return out;
}

}  // namespace glimmerbox::db::tokenizer
