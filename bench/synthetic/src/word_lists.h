#pragma once
// The word lists the synthetic text is drawn from, most frequent first.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::synthetic::detail {

// The embedded English vocabulary (english_words.cpp).
std::span<const std::string_view> english_words();

// The `limit` most frequent words of two to four Han characters in a jieba word list
// ("word frequency tag" per line), most frequent first; ties keep file order.
[[nodiscard]] base::Result<std::vector<std::string>> load_chinese_words(const std::string& jieba_dict_file,
                                                                        std::size_t limit);

}  // namespace glimmerbox::synthetic::detail
