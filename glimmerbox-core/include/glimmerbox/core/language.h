#pragma once
// The closed list of languages the user can pick for transcription and OCR. A language is
// selected and compared by its lower-case English name and handed to speech-to-text services by
// its two-letter code. Everything here is constant tables and pure functions: thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::core {

// A language as a named choice of a command line or settings list.
struct PossibleValue {
  std::string name;
  std::vector<std::string> aliases;
  std::optional<std::string> help;
  bool hidden = false;
};

// One of 76 languages; a small value type, compared by value.
class Language {
 public:
  // The order is fixed: a value's position indexes the name and code tables.
  enum Value : std::uint8_t {
    kEnglish, kChinese, kGerman, kSpanish, kRussian, kKorean, kFrench, kJapanese, kPortuguese,
    kTurkish, kPolish, kCatalan, kDutch, kArabic, kSwedish, kItalian, kIndonesian, kHindi,
    kVietnamese, kFinnish, kHebrew, kUkrainian, kGreek, kMalay, kCzech, kRomanian, kDanish,
    kHungarian, kNorwegian, kThai, kUrdu, kCroatian, kBulgarian, kLithuanian, kLatin, kMalayalam,
    kWelsh, kSlovak, kPersian, kLatvian, kBengali, kSerbian, kAzerbaijani, kSlovenian, kEstonian,
    kMacedonian, kNepali, kMongolian, kBosnian, kKazakh, kAlbanian, kSwahili, kGalician, kMarathi,
    kPunjabi, kSinhala, kKhmer, kAfrikaans, kBelarusian, kGujarati, kAmharic, kYiddish, kLao,
    kUzbek, kFaroese, kPashto, kMaltese, kSanskrit, kLuxembourgish, kMyanmar, kTibetan, kTagalog,
    kAssamese, kTatar, kHausa, kJavanese,
  };
  static constexpr std::size_t kCount = 76;

  constexpr Language(Value value) : value_(value) {}  // NOLINT: implicit, like an enumerator

  constexpr Value value() const { return value_; }
  // Two lower-case ASCII letters ("en"; Javanese is "jw").
  std::string_view code() const;
  // The lower-case English name ("english").
  std::string_view name() const;
  // The name as a choice: no aliases, no help, not hidden.
  PossibleValue to_possible_value() const;

  // A code or a name in any letter case, nothing trimmed. Fails with kInvalidInput
  // "unknown language: <text as given>".
  [[nodiscard]] static base::Result<Language> from_str(std::string_view text);

  // All languages in table order.
  static std::span<const Language> all();

  friend constexpr bool operator==(Language a, Language b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

// Tesseract language data set names, in the language table's order except that finnish comes
// before vietnamese. Chinese means simplified Chinese.
struct TesseractLanguageCode {
  std::string_view code;  // the data set name Tesseract loads ("eng", "chi_sim")
  std::string_view name;  // the Language name
};
extern const std::array<TesseractLanguageCode, Language::kCount> TESSERACT_LANGUAGE_CODES;

// The row's Tesseract code when the row's language is among `selected`, else nothing.
std::optional<std::string> selected_tesseract_code(const TesseractLanguageCode& row,
                                                   std::span<const Language> selected);

// Tesseract's language argument for a selection: the selected codes joined by "+", in table
// order whatever the selection's order, each once ("eng+deu"). Empty for an empty selection.
std::string tesseract_language_argument(std::span<const Language> selected);

}  // namespace glimmerbox::core
