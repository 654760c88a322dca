#include "tokenizer/query_builder.h"

#include <array>
#include <optional>

#include "tokenizer/pinyin.h"
#include "tokenizer/text_tokens.h"
#include "tokenizer/utf8.h"

namespace glimmerbox::db::tokenizer {
namespace {

// An empty phrase: valid FTS5 that matches no row.
constexpr std::string_view kMatchNothing = "\"\"";

// Readings of one Latin word as pinyin; ambiguous words ("xianxianxian") are cut off here
// rather than growing the expression without bound.
constexpr std::size_t kMaxPinyinSplits = 4;

// The columns the search restricts with `column:"value"` pieces.
constexpr std::array<std::string_view, 3> kFilterColumns = {"app_name", "window_name",
                                                            "browser_url"};

void append_quoted(std::string& out, std::string_view token) {
  out.push_back('"');
  for (const char c : token) {
    if (c == '"') out.push_back('"');  // FTS5 escapes a quote inside a string by doubling it
    out.push_back(c);
  }
  out.push_back('"');
}

template <class Tokens>
std::string phrase(const Tokens& tokens) {
  std::string out;
  for (const auto& token : tokens) {
    if (!out.empty()) out += " + ";
    append_quoted(out, token);
  }
  return out;
}

std::string join(const std::vector<std::string>& terms, std::string_view separator) {
  std::string out;
  for (const std::string& term : terms) {
    if (!out.empty()) out += separator;
    out += term;
  }
  return out;
}

std::string word_term(std::string_view word, bool prefix) {
  std::string term;
  append_quoted(term, word);
  if (prefix) return term + "*";
  const auto splits = pinyin_splits(word, kMaxPinyinSplits);
  if (splits.empty()) return term;
  std::string out = "(" + term;
  for (const auto& split : splits) out += " OR " + phrase(split);
  return out + ")";
}

// A stretch of adjacent CJK characters: one phrase, or one phrase per word of the segmenter.
void add_stretch(const std::vector<std::string>& characters, const WordSegmenter* segmenter,
                 std::vector<std::string>& terms) {
  if (segmenter != nullptr) {
    std::string stretch;
    for (const std::string& c : characters) stretch += c;
    const std::vector<std::string> words = (*segmenter)(stretch);
    std::string rejoined;
    for (const std::string& word : words) rejoined += word;
    // A segmenter that lost or changed characters is not trusted: the stretch stays whole.
    if (!words.empty() && rejoined == stretch) {
      for (const std::string& word : words) {
        std::vector<std::string> tokens;
        TokenStream stream(word);
        while (const Token* token = stream.next()) tokens.emplace_back(token->text);
        if (!tokens.empty()) terms.push_back(phrase(tokens));
      }
      return;
    }
  }
  terms.push_back(phrase(characters));
}

// The terms of one piece of text without white space.
void add_text(std::string_view piece, const WordSegmenter* segmenter,
              std::vector<std::string>& terms) {
  std::vector<std::string> stretch;
  std::size_t stretch_end = 0;
  const auto flush = [&] {
    if (stretch.empty()) return;
    add_stretch(stretch, segmenter, terms);
    stretch.clear();
  };
  TokenStream stream(piece);
  while (const Token* token = stream.next()) {
    if (token->kind == TokenKind::kCjk) {
      if (!stretch.empty() && token->start != stretch_end) flush();
      stretch.emplace_back(token->text);
      stretch_end = token->end;
      continue;
    }
    flush();
    if (token->kind == TokenKind::kSymbol) {
      std::string term;
      append_quoted(term, token->text);
      terms.push_back(std::move(term));
      continue;
    }
    const bool prefix = token->end < piece.size() && piece[token->end] == '*';
    terms.push_back(word_term(token->text, prefix));
  }
  flush();
}

bool white_space_at(std::string_view text, std::size_t pos, std::size_t* length) {
  const Decoded decoded = decode_utf8(text, pos);
  *length = decoded.length;
  return decoded.code_point != kInvalidCodePoint && is_white_space(decoded.code_point);
}

bool is_identifier_char(char c, bool first) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (!first && c >= '0' && c <= '9');
}

struct ColumnFilter {
  std::string_view column;
  std::string_view value;
  std::size_t end = 0;  // byte offset just past the closing quote
};

// `column:"value"` at pos, ending at white space or the end of the text.
std::optional<ColumnFilter> parse_filter(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  while (i < text.size() && is_identifier_char(text[i], i == pos)) ++i;
  const std::string_view column = text.substr(pos, i - pos);
  bool known = false;
  for (const std::string_view name : kFilterColumns) known = known || name == column;
  if (!known || text.substr(i, 2) != ":\"") return std::nullopt;
  const std::size_t value_start = i + 2;
  const std::size_t close = text.find('"', value_start);
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  if (close + 1 < text.size() && !white_space_at(text, close + 1, &length)) return std::nullopt;
  return ColumnFilter{column, text.substr(value_start, close - value_start), close + 1};
}

}  // namespace

std::string build_match_expression(std::string_view text, const WordSegmenter* segmenter) {
  std::vector<std::string> terms;
  bool match_nothing = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    if (white_space_at(text, pos, &length)) {
      pos += length;
      continue;
    }
    if (const auto filter = parse_filter(text, pos)) {
      std::vector<std::string> inner;
      add_text(filter->value, segmenter, inner);
      // A filter that no token can satisfy must not be dropped: that would widen the search
      // to every value of the column.
      if (inner.empty()) {
        match_nothing = true;
      } else {
        terms.push_back(std::string(filter->column) + " : (" + join(inner, " AND ") + ")");
      }
      pos = filter->end;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !white_space_at(text, end, &length)) end += length;
    add_text(text.substr(pos, end - pos), segmenter, terms);
    pos = end;
  }
  if (match_nothing || terms.empty()) return std::string(kMatchNothing);
  return join(terms, " AND ");
}

}  // namespace glimmerbox::db::tokenizer
