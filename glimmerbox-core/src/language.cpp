#include "glimmerbox/core/language.h"

#include <cstddef>
#include <utility>

namespace glimmerbox::core {

namespace {

struct LanguageRow {
  std::string_view name;
  std::string_view code;
};

// Indexed by Language::Value.
constexpr std::array<LanguageRow, Language::kCount> kLanguages{{
    {"english", "en"},    {"chinese", "zh"},      {"german", "de"},      {"spanish", "es"},
    {"russian", "ru"},    {"korean", "ko"},       {"french", "fr"},      {"japanese", "ja"},
    {"portuguese", "pt"}, {"turkish", "tr"},      {"polish", "pl"},      {"catalan", "ca"},
    {"dutch", "nl"},      {"arabic", "ar"},       {"swedish", "sv"},     {"italian", "it"},
    {"indonesian", "id"}, {"hindi", "hi"},        {"vietnamese", "vi"},  {"finnish", "fi"},
    {"hebrew", "he"},     {"ukrainian", "uk"},    {"greek", "el"},       {"malay", "ms"},
    {"czech", "cs"},      {"romanian", "ro"},     {"danish", "da"},      {"hungarian", "hu"},
    {"norwegian", "no"},  {"thai", "th"},         {"urdu", "ur"},        {"croatian", "hr"},
    {"bulgarian", "bg"},  {"lithuanian", "lt"},   {"latin", "la"},       {"malayalam", "ml"},
    {"welsh", "cy"},      {"slovak", "sk"},       {"persian", "fa"},     {"latvian", "lv"},
    {"bengali", "bn"},    {"serbian", "sr"},      {"azerbaijani", "az"}, {"slovenian", "sl"},
    {"estonian", "et"},   {"macedonian", "mk"},   {"nepali", "ne"},      {"mongolian", "mn"},
    {"bosnian", "bs"},    {"kazakh", "kk"},       {"albanian", "sq"},    {"swahili", "sw"},
    {"galician", "gl"},   {"marathi", "mr"},      {"punjabi", "pa"},     {"sinhala", "si"},
    {"khmer", "km"},      {"afrikaans", "af"},    {"belarusian", "be"},  {"gujarati", "gu"},
    {"amharic", "am"},    {"yiddish", "yi"},      {"lao", "lo"},         {"uzbek", "uz"},
    {"faroese", "fo"},    {"pashto", "ps"},       {"maltese", "mt"},     {"sanskrit", "sa"},
    {"luxembourgish", "lb"}, {"myanmar", "my"},   {"tibetan", "bo"},     {"tagalog", "tl"},
    {"assamese", "as"},   {"tatar", "tt"},        {"hausa", "ha"},       {"javanese", "jw"},
}};

template <std::size_t... I>
constexpr std::array<Language, sizeof...(I)> make_all(std::index_sequence<I...>) {
  return {Language(static_cast<Language::Value>(I))...};
}
constexpr std::array<Language, Language::kCount> kAll = make_all(std::make_index_sequence<Language::kCount>());

// The text lower-cased for comparison with the ASCII names and codes, or nothing when it holds
// a character whose lower case is not ASCII (it then cannot equal any of them). Of all
// non-ASCII characters only KELVIN SIGN (U+212A, "\xE2\x84\xAA") lower-cases to an ASCII
// letter, 'k', so this gives the same answers as full Unicode lower-casing would.
std::optional<std::string> lower_if_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string_view Language::code() const { return kLanguages[value_].code; }

std::string_view Language::name() const { return kLanguages[value_].name; }

PossibleValue Language::to_possible_value() const { return PossibleValue{std::string(name()), {}, std::nullopt, false}; }

base::Result<Language> Language::from_str(std::string_view text) {
  if (const std::optional<std::string> lower = lower_if_ascii(text)) {
    for (std::size_t i = 0; i < kLanguages.size(); ++i) {
      // Codes have two letters and names at least three, so the two never collide.
      if (kLanguages[i].code == *lower || kLanguages[i].name == *lower) return kAll[i];
    }
  }
  return base::fail(base::ErrorCode::kInvalidInput, "unknown language: " + std::string(text));
}

std::span<const Language> Language::all() { return kAll; }

// faroese and luxembourgish get Tesseract's own data set names ("fao", "ltz"): the two-letter
// codes are not data sets Tesseract can load and would make the whole OCR call fail.
const std::array<TesseractLanguageCode, Language::kCount> TESSERACT_LANGUAGE_CODES{{
    {"eng", "english"},    {"chi_sim", "chinese"},   {"deu", "german"},       {"spa", "spanish"},
    {"rus", "russian"},    {"kor", "korean"},        {"fra", "french"},       {"jpn", "japanese"},
    {"por", "portuguese"}, {"tur", "turkish"},       {"pol", "polish"},       {"cat", "catalan"},
    {"nld", "dutch"},      {"ara", "arabic"},        {"swe", "swedish"},      {"ita", "italian"},
    {"ind", "indonesian"}, {"hin", "hindi"},         {"fin", "finnish"},      {"vie", "vietnamese"},
    {"heb", "hebrew"},     {"ukr", "ukrainian"},     {"ell", "greek"},        {"msa", "malay"},
    {"ces", "czech"},      {"ron", "romanian"},      {"dan", "danish"},       {"hun", "hungarian"},
    {"nor", "norwegian"},  {"tha", "thai"},          {"urd", "urdu"},         {"hrv", "croatian"},
    {"bul", "bulgarian"},  {"lit", "lithuanian"},    {"lat", "latin"},        {"mal", "malayalam"},
    {"cym", "welsh"},      {"slk", "slovak"},        {"fas", "persian"},      {"lav", "latvian"},
    {"ben", "bengali"},    {"srp", "serbian"},       {"aze", "azerbaijani"},  {"slv", "slovenian"},
    {"est", "estonian"},   {"mkd", "macedonian"},    {"nep", "nepali"},       {"mon", "mongolian"},
    {"bos", "bosnian"},    {"kaz", "kazakh"},        {"sqi", "albanian"},     {"swa", "swahili"},
    {"glg", "galician"},   {"mar", "marathi"},       {"pan", "punjabi"},      {"sin", "sinhala"},
    {"khm", "khmer"},      {"afr", "afrikaans"},     {"bel", "belarusian"},   {"guj", "gujarati"},
    {"amh", "amharic"},    {"yid", "yiddish"},       {"lao", "lao"},          {"uzb", "uzbek"},
    {"fao", "faroese"},    {"pus", "pashto"},        {"mlt", "maltese"},      {"san", "sanskrit"},
    {"ltz", "luxembourgish"}, {"mya", "myanmar"},    {"bod", "tibetan"},      {"tgl", "tagalog"},
    {"asm", "assamese"},   {"tat", "tatar"},         {"hau", "hausa"},        {"jav", "javanese"},
}};

std::optional<std::string> selected_tesseract_code(const TesseractLanguageCode& row,
                                                   std::span<const Language> selected) {
  for (const Language language : selected) {
    if (language.name() == row.name) return std::string(row.code);
  }
  return std::nullopt;
}

std::string tesseract_language_argument(std::span<const Language> selected) {
  std::string argument;
  for (const TesseractLanguageCode& row : TESSERACT_LANGUAGE_CODES) {
    if (const std::optional<std::string> code = selected_tesseract_code(row, selected)) {
      if (!argument.empty()) argument.push_back('+');
      argument.append(*code);
    }
  }
  return argument;
}

}  // namespace glimmerbox::core
