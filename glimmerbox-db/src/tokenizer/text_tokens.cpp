#include "tokenizer/text_tokens.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include <cstdint>

#include "tokenizer/utf8.h"

namespace glimmerbox::db::tokenizer {
namespace {

enum class CharClass {
  kSeparator,  // ends a word
  kIgnorable,  // invisible format character: skipped, a word goes on across it
  kLetter,     // letter or digit: starts or continues a word
  kMark,       // combining mark: continues a word, never starts one
  kCjk,        // a token of its own
  kSymbol,     // a token of its own
};

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Full-width ASCII (U+FF01..U+FF5E), common in Chinese and Japanese text, is the same text as
// its ASCII form.
char32_t widen(char32_t c) { return (c >= 0xFF01 && c <= 0xFF5E) ? c - 0xFEE0 : c; }

bool is_cjk_script(char32_t c) {
  const auto ch = static_cast<UChar32>(c);
  // Script extensions, not the script alone: the prolonged sound mark "ー" is Common by script
  // but belongs to kana, and must not glue kana into a word.
  return uscript_hasScript(ch, USCRIPT_HAN) || uscript_hasScript(ch, USCRIPT_HIRAGANA) ||
         uscript_hasScript(ch, USCRIPT_KATAKANA) || uscript_hasScript(ch, USCRIPT_HANGUL) ||
         uscript_hasScript(ch, USCRIPT_BOPOMOFO);
}

CharClass classify(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c) ? CharClass::kLetter : CharClass::kSeparator;
  // The main Han block, without asking ICU: most characters of Chinese text are here.
  if (c >= 0x4E00 && c <= 0x9FFF) return CharClass::kCjk;
  const auto ch = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(ch, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return CharClass::kIgnorable;
  const std::uint32_t category = U_MASK(u_charType(ch));
  if ((category & (U_GC_L_MASK | U_GC_NL_MASK)) != 0) {
    return is_cjk_script(c) ? CharClass::kCjk : CharClass::kLetter;
  }
  if ((category & (U_GC_ND_MASK | U_GC_NO_MASK)) != 0) return CharClass::kLetter;
  if ((category & (U_GC_MN_MASK | U_GC_MC_MASK)) != 0) return CharClass::kMark;
  if (u_hasBinaryProperty(ch, UCHAR_EXTENDED_PICTOGRAPHIC)) return CharClass::kSymbol;
  return CharClass::kSeparator;
}

// The base letter of a precomposed Latin letter whose canonical decomposition is that letter
// plus nonspacing marks ("é" -> "e", "ǖ" -> "u"); c itself otherwise. Letters without such a
// decomposition ("ø", "ł") stay as they are.
char32_t strip_accents(char32_t c) {
  static const UNormalizer2* const nfd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* instance = unorm2_getNFDInstance(&status);
    return U_SUCCESS(status) ? instance : nullptr;
  }();
  if (nfd == nullptr) return c;
  UChar decomposition[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      unorm2_getDecomposition(nfd, static_cast<UChar32>(c), decomposition, 16, &status);
  if (U_FAILURE(status) || length <= 0) return c;
  int32_t i = 0;
  UChar32 base = 0;
  U16_NEXT(decomposition, i, length, base);
  while (i < length) {
    UChar32 mark = 0;
    U16_NEXT(decomposition, i, length, mark);
    if (u_charType(mark) != U_NON_SPACING_MARK) return c;
  }
  return static_cast<char32_t>(base);
}

// The indexed form of a letter or digit; *latin tells whether marks after it are accents to
// drop.
char32_t fold_letter(char32_t c, bool* latin) {
  if (c < 0x80) {
    *latin = true;
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  }
  UErrorCode status = U_ZERO_ERROR;
  *latin =
      uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_LATIN && U_SUCCESS(status);
  // Accents first, case second: "İ" decomposes to "I" plus a dot, which then folds to "i".
  if (*latin) c = strip_accents(c);
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

const Token* TokenStream::next() {
  while (pos_ < text_.size()) {
    const std::size_t start = pos_;
    const Decoded decoded = decode_utf8(text_, pos_);
    pos_ += decoded.length;
    const char32_t c = widen(decoded.code_point);
    const CharClass char_class =
        decoded.code_point == kInvalidCodePoint ? CharClass::kSeparator : classify(c);
    if (char_class == CharClass::kCjk || char_class == CharClass::kSymbol) {
      // These are never folded, so the token is the input's own bytes.
      token_ = Token{text_.substr(start, decoded.length), start, pos_,
                     char_class == CharClass::kCjk ? TokenKind::kCjk : TokenKind::kSymbol, c};
      return &token_;
    }
    if (char_class != CharClass::kLetter) continue;

    folded_.clear();
    bool latin = false;
    append_utf8(folded_, fold_letter(c, &latin));
    std::size_t end = pos_;
    while (pos_ < text_.size()) {
      const Decoded more = decode_utf8(text_, pos_);
      const char32_t m = widen(more.code_point);
      const CharClass more_class =
          more.code_point == kInvalidCodePoint ? CharClass::kSeparator : classify(m);
      if (more_class == CharClass::kLetter) {
        append_utf8(folded_, fold_letter(m, &latin));
      } else if (more_class == CharClass::kMark) {
        if (!latin) append_utf8(folded_, m);
      } else if (more_class != CharClass::kIgnorable) {
        break;
      }
      pos_ += more.length;
      if (more_class != CharClass::kIgnorable) end = pos_;
    }
    token_ = Token{folded_, start, end, TokenKind::kWord, 0};
    return &token_;
  }
  return nullptr;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

}  // namespace glimmerbox::db::tokenizer
