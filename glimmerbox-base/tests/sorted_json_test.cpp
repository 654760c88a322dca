// The rewrite of JSON texts (agent output lines), held to nlohmann::json's parse and dump, which it
// must match byte for byte: a table of the forms agents write and of those left to the full
// parser, then generated texts, valid and broken.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json_escape.h"
#include "glimmerbox/base/sorted_json.h"
#include "glimmerbox/base/utf8.h"

namespace glimmerbox::base {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// nlohmann's dump of `text`, nothing when it is not JSON.
std::optional<std::string> sorted_json_reference(std::string_view text) {
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The rule every text must keep: taken, it comes out as the reference writes it (after what
// `out` held) with the reference's "type"; declined, `out` is as it was. Returns whether the
// rewrite took it.
bool check_against_reference(std::string_view text) {
  std::string out = "{\"event\":";
  std::string_view type = "stale";
  const bool taken = append_sorted_json(text, out, &type);
  const auto reference = sorted_json_reference(text);
  std::string plain;
  EXPECT_EQ(is_sorted_json_input(text), append_sorted_json(text, plain)) << text;
  if (!taken) {
    EXPECT_EQ(out, "{\"event\":") << text;
    EXPECT_TRUE(type.empty()) << text;
    return false;
  }
  if (!reference) {
    ADD_FAILURE() << "taken but not JSON: " << text;
    return true;
  }
  EXPECT_EQ(out, "{\"event\":" + *reference) << text;
  const json value = json::parse(text);
  const bool has_type = value.is_object() && value.contains("type") && value["type"].is_string();
  EXPECT_EQ(std::string(type), has_type ? value["type"].get<std::string>() : "") << text;
  return true;
}

TEST(SortedJson, MatchesTheParsersDumpOrDeclines) {
  struct Case {
    std::string text;
    bool taken;
  };
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string deep_ok = std::string(64, '[') + std::string(64, ']');
  const Case cases[] = {
      // What an agent writes: keys in its own order, reordered here, nested objects too.
      {R"({"type":"message_update","seq":12,"sentAtUs":1766000000000000,"text":"echo: go","pad":"xx"})", true},
      {R"({"b":{"d":1,"c":[{"z":true,"a":null},{}]},"a":-5,"c":[]})", true},
      {R"( { "b" : 1 ,	"a" : [ 1 , 2 ] } )"s + "\r\n", true},
      {R"({"t":"q\" b\\ n\n r\r t\t b\b f\f nul\u0000 esc\u001b us\u001f"})", true},
      {"{\"t\":\"\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x98\x80 del\x7F \xE2\x80\xA8\"}", true},
      // Keys sort by their bytes: "" < "Z" < "z" < "é".
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\":4}", true},
      {R"([123456789012345678,-123456789012345678,0,-1])", true},
      {R"("just a string")", true},
      {"true", true},
      {"null", true},
      {deep_ok, true},
      {R"({"type":"response","id":"req_1","success":true})", true},
      // Long strings, scanned eight bytes at a time: what lies past the first words still counts.
      {"{\"pad\":\"" + std::string(37, 'x') + "\\n" + std::string(29, 'y') + "\\\"\"}", true},
      {"{\"pad\":\"" + std::string(37, 'x') + "\x01" + std::string(29, 'y') + "\"}", false},
      {"{\"pad\":\"" + std::string(37, 'x') + "\\/" + std::string(29, 'y') + "\"}", false},
      {"{\"pad\":\"" + std::string(45, 'x'), false},
      {R"([{"type":"nested"}])", true},
      // Valid, but the dump writes them differently: left to the full parser.
      {R"({"a":1.5})", false},
      {"1e3", false},
      {"-0", false},
      {"[-0]", false},
      {"1234567890123456789", false},
      {R"("a\/b")", false},
      {R"("\u00e9")", false},
      {R"("\u001B")", false},
      {R"("\u000a")", false},
      {R"("\ud83d\ude00")", false},
      {R"({"a\nb":1})", false},
      {R"({"a":1,"b":2,"a":3})", false},
      {R"({"a":1,"a":1})", false},
      {R"({"type":"a\tb"})", false},
      {"\xEF\xBB\xBF{}", false},
      {deep, false},
      // Not JSON at all.
      {"", false},
      {"   ", false},
      {"{", false},
      {R"({"a":})", false},
      {"[1,]", false},
      {"01", false},
      {"-", false},
      {"\"a\x01\"", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{})", false},
      {"tru", false},
      {"nul", false},
      {"truex", false},
      {R"("abc)", false},
      {R"("abc\)", false},
      {R"("\u00)", false},
      {R"({"a" 1})", false},
      {"[1 2]", false},
      {R"({1:2})", false},
      {"{\"a\":1}\0"s + "tail", false},
      {"plain text from a tool", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_against_reference(c.text), c.taken) << c.text;
  }
}

// The word-at-a-time scan against a byte loop, and the escaped text against the dump: each byte
// value at each place of plain runs long enough to take several words, beside UTF-8 bytes.
TEST(JsonEscape, FindsEveryByteToEscapeAtEveryPlace) {
  for (int value = 0; value < 256; ++value) {
    for (std::size_t place = 0; place < 40; ++place) {
      std::string text = std::string(place, 'a') + static_cast<char>(value) + "\xC3\xA9" + std::string(20, 'b');
      std::size_t expected = 0;
      while (expected < text.size() && !json_needs_escape(static_cast<unsigned char>(text[expected]))) ++expected;
      ASSERT_EQ(next_json_escape(text, 0), expected) << value << " at " << place;
      if (expected < text.size()) {
        ASSERT_EQ(next_json_escape(text, expected + 1), text.size()) << value;
      }
      if (!is_valid_utf8(text)) continue;
      std::string escaped = "\"";
      append_json_escaped(escaped, text);
      escaped += '"';
      ASSERT_EQ(escaped, json(text).dump()) << value << " at " << place;
    }
  }
}

// Random JSON-like texts: key order, blanks, escapes, numbers and nesting drawn from pieces
// that include every form the rewrite declines, and one text in four broken by an edit.
class SortedJsonTextMaker {
 public:
  explicit SortedJsonTextMaker(std::uint32_t seed) : random_(seed) {}

  std::string text() {
    std::string out;
    value(out, 0);
    if (pick(4) == 0) {
      const std::string_view edits[] = {"", ",", "\"", "}", "]", "\\", ":", "x", " "};
      const std::size_t at = pick(out.size() + 1);
      const std::size_t drop = pick(2);
      out.replace(at, std::min(drop, out.size() - at), edits[pick(std::size(edits))]);
    }
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  void blank(std::string& out) {
    const std::string_view blanks[] = {"", "", "", " ", "\t", "\r\n"};
    out += blanks[pick(std::size(blanks))];
  }

  // Pieces the rewrite copies, and now and then one it declines (or that breaks the text).
  void string_text(std::string& out, bool key) {
    const std::string_view plain[] = {"type", "a", "b", "B", "", "echo: go", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x7F",
                                      "response"};
    const std::string_view escapes[] = {"\\n", "\\\"", "\\\\", "\\t", "\\u001b", "\\u0000"};
    const std::string_view awkward[] = {"\\u001F", "\\u000a", "\\/", "\\u00e9", "\\ud800", "\\x", "\x01"};
    out += '"';
    const std::size_t count = key ? 1 + pick(2) : pick(4);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t draw = pick(40);
      if (draw == 0) {
        out += awkward[pick(std::size(awkward))];
      } else if (draw < 4) {
        out += escapes[pick(std::size(escapes))];
      } else {
        out += plain[pick(std::size(plain))];
      }
    }
    out += '"';
  }

  void value(std::string& out, int depth) {
    const std::size_t kind = depth >= 4 ? 2 + pick(4) : pick(6);
    switch (kind) {
      case 0: {
        out += '{';
        const std::size_t members = pick(5);
        for (std::size_t i = 0; i < members; ++i) {
          if (i > 0) out += ',';
          blank(out);
          string_text(out, true);
          blank(out);
          out += ':';
          blank(out);
          value(out, depth + 1);
          blank(out);
        }
        out += '}';
        break;
      }
      case 1: {
        out += '[';
        const std::size_t items = pick(4);
        for (std::size_t i = 0; i < items; ++i) {
          if (i > 0) out += ',';
          blank(out);
          value(out, depth + 1);
          blank(out);
        }
        out += ']';
        break;
      }
      case 2:
      case 3: string_text(out, false); break;
      case 4: {
        const std::string_view numbers[] = {"0", "7", "-12", "123456789012345678", "-999999999999999999"};
        const std::string_view awkward[] = {"-0", "1.5", "1e2", "1234567890123456789", "00", "-"};
        out += pick(10) == 0 ? awkward[pick(std::size(awkward))] : numbers[pick(std::size(numbers))];
        break;
      }
      default: {
        const std::string_view words[] = {"true", "false", "null"};
        out += words[pick(std::size(words))];
      }
    }
  }

  std::mt19937 random_;
};

TEST(SortedJson, GeneratedTextsMatchTheParsersDumpOrAreDeclined) {
  SortedJsonTextMaker maker(20261218);
  int taken = 0;
  constexpr int kTexts = 20000;
  for (int i = 0; i < kTexts; ++i) {
    // The readers hand over lossy UTF-8, as here.
    if (check_against_reference(utf8_lossy(maker.text()))) ++taken;
    if (::testing::Test::HasFailure()) break;
  }
  // The pieces are mostly plain, so a good share is rewritten here rather than declined.
  EXPECT_GT(taken, kTexts / 5);
}

}  // namespace
}  // namespace glimmerbox::base
