// UTF-8 well-formedness, where the check skips runs of ASCII eight bytes at a time: a bad byte
// must be found wherever it falls against those runs.

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "glimmerbox/base/utf8.h"

namespace glimmerbox::base {
namespace {

TEST(Utf8, ValidityHoldsAtEveryPositionAfterAsciiRuns) {
  struct Case {
    std::string sequence;
    bool valid;
  };
  const Case cases[] = {
      {"\xC3\xA9", true},              // é
      {"\xE2\x80\xA8", true},          // U+2028
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xFF", false},                 // never a UTF-8 byte
      {"\x80", false},                 // continuation without a lead
      {"\xC3", false},                 // lead cut off
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong, three bytes
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF0\x9F\x98", false},         // four-byte form cut at the end
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Before, inside and after the eight-byte runs, and at the very end of the text.
    for (std::size_t ascii = 0; ascii <= 17; ++ascii) {
      const std::string text = std::string(ascii, 'a') + c.sequence + "tail";
      EXPECT_EQ(is_valid_utf8(text), c.valid) << "case " << i << " after " << ascii << " ASCII bytes";
      EXPECT_EQ(is_valid_utf8(std::string(ascii, 'a') + c.sequence), c.valid) << "case " << i << " at the end after " << ascii;
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'x')));
}

}  // namespace
}  // namespace glimmerbox::base
