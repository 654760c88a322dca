#include "glimmerbox/core/unicode_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/ustring.h>

#include <vector>

#include "glimmerbox/base/utf8.h"

namespace glimmerbox::core {

std::string to_lower_unicode(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string valid = base::utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8(nullptr, 0, &utf16_length, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> utf16(static_cast<std::size_t>(utf16_length) + 1);
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;
  // Lower-casing can lengthen a string; ask for the size first.
  status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(nullptr, 0, utf16.data(), utf16_length, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> lower(static_cast<std::size_t>(lower_length) + 1);
  u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status)) return valid;
  int32_t utf8_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8_length, lower.data(), lower_length, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(utf8_length), '\0');
  u_strToUTF8(out.data(), utf8_length + 1 > 0 ? utf8_length : 0, &utf8_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return valid;
  return out;
}

std::string alphanumeric_lower(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  std::string kept;
  kept.reserve(valid.size());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(valid.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(valid.data()), i, length, c);
    if (c < 0) continue;
    if (u_isalpha(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) ||
        u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER) {
      kept.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return to_lower_unicode(kept);
}

}  // namespace glimmerbox::core
