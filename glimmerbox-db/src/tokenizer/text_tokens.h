#pragma once
// What the full-text index holds. The same splitting serves documents and queries, so a query
// string re-tokenized by FTS5 yields exactly the tokens simple_query quoted.
//
// Tokens, in order of the text:
//   - a word: a maximal run of letters and digits (with their combining marks) outside the CJK
//     scripts. Folded: simple case folding, full-width ASCII to ASCII, and the accents of Latin
//     letters removed ("Café" and "cafe" are one word, as are "ＡＢＣ" and "abc"). Marks on
//     other scripts are kept: they are vowels there, not accents.
//   - one CJK character (Han, kana, Hangul, Bopomofo): these scripts do not put spaces between
//     words, so every character is its own token and a query for a word is a phrase of its
//     characters. Word segmentation would make the index depend on a dictionary; single
//     characters find every substring.
//   - one pictographic character (emoji).
// Everything else separates tokens: spaces, punctuation, other symbols, malformed UTF-8.
// Invisible format characters (zero-width joiner, variation selectors, soft hyphen) are
// skipped without ending a word.

#include <cstddef>
#include <string>
#include <string_view>

namespace glimmerbox::db::tokenizer {

enum class TokenKind {
  kWord,    // folded letters and digits
  kCjk,     // one character of a CJK script, unchanged
  kSymbol,  // one pictographic character, unchanged
};

struct Token {
  std::string_view text;  // the indexed form; valid until the stream's next call
  std::size_t start = 0;  // byte offset of the token's first byte in the input
  std::size_t end = 0;    // byte offset just past the token's last byte
  TokenKind kind = TokenKind::kWord;
  char32_t code_point = 0;  // the character of a kCjk or kSymbol token
};

// Splits one UTF-8 text into tokens. Holds a view of the text, which must outlive it. Not
// thread-safe; streams are cheap, so each caller makes its own.
class TokenStream {
 public:
  explicit TokenStream(std::string_view text) : text_(text) {}

  // The next token, or nullptr once the text is used up.
  const Token* next();

 private:
  std::string_view text_;  // the input
  std::size_t pos_ = 0;    // byte offset of the next character to read
  std::string folded_;     // the folded text of the current word
  Token token_;            // the token last returned
};

// Unicode White_Space; what separates the pieces of a query.
bool is_white_space(char32_t c);

}  // namespace glimmerbox::db::tokenizer
