#include "glimmerbox/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace glimmerbox::base {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// ---- The strict reader

TEST(JsonStrictReader, ReportsMalformedInputWithExactMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  ]", "expected value at line 3 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"True", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[]\n ]", "trailing characters at line 2 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"ab\": 1", "EOF while parsing an object at line 1 column 8"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru ]", "expected ident at line 1 column 5"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"00", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"- 1", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      // An exponent that overflows 32 bits is refused at the digit that overflows it.
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"0.1e99999999999", "number out of range at line 1 column 14"},
      // Strings.
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {std::string("\"a\x01") + "b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Invalid UTF-8 is noticed once the string is complete.
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      // Duplicate keys, after the key's closing quote, at any depth.
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"[{\"x\":{\"k\":1,\n \"k\" :2}}]", "duplicate field `k` at line 2 column 4"},
      {"{\"\\u0061\":1,\"a\":2}", "duplicate field `a` at line 1 column 15"},
  };
  for (const Case& c : cases) {
    const Result<JsonDocument> document = parse_json_strict(c.text);
    ASSERT_FALSE(document.has_value()) << c.text << " was accepted";
    EXPECT_EQ(document.error().code, ErrorCode::kInvalidInput);
    EXPECT_EQ(document.error().message, c.message) << "input: " << c.text;
  }
}

TEST(JsonStrictReader, BuildsValuesWithTheReferenceNumberTypes) {
  struct Case {
    std::string text;
    ordered_json expected;
    ordered_json::value_t type;
  };
  const std::vector<Case> cases = {
      {"0", 0u, ordered_json::value_t::number_unsigned},
      {"-5", -5, ordered_json::value_t::number_integer},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ordered_json::value_t::number_unsigned},
      {"18446744073709551616", 18446744073709551616.0, ordered_json::value_t::number_float},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ordered_json::value_t::number_integer},
      {"-9223372036854775809", -9223372036854775809.0, ordered_json::value_t::number_float},
      {"1.5e3", 1500.0, ordered_json::value_t::number_float},
      {"2E-2", 0.02, ordered_json::value_t::number_float},
      {"1e-400", 0.0, ordered_json::value_t::number_float},
      {"0e99999999999", 0.0, ordered_json::value_t::number_float},
      {"1e-99999999999", 0.0, ordered_json::value_t::number_float},
      {"\"\\ud83d\\ude00 \\u00e9 \xc3\xa9\"", "\xF0\x9F\x98\x80 \xc3\xa9 \xc3\xa9", ordered_json::value_t::string},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t", ordered_json::value_t::string},
      {"\"\\u0000\"", std::string(1, '\0'), ordered_json::value_t::string},
      {" \t\r\n[true,false,null] ", ordered_json::array({true, false, nullptr}), ordered_json::value_t::array},
  };
  for (const Case& c : cases) {
    const Result<JsonDocument> document = parse_json_strict(c.text);
    ASSERT_TRUE(document.has_value()) << c.text << ": " << document.error().message;
    EXPECT_EQ(document->value(), c.expected) << c.text;
    EXPECT_EQ(document->value().type(), c.type) << c.text;
  }
  // "-0" keeps its sign, which only a double can.
  const Result<JsonDocument> negative_zero = parse_json_strict("-0");
  ASSERT_TRUE(negative_zero.has_value());
  ASSERT_TRUE(negative_zero->value().is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero->value().get<double>()));
  // Keys stay in document order.
  const Result<JsonDocument> object = parse_json_strict(R"({"b":1,"a":{"d":[],"c":""}})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(dump_json(object->value()), R"({"b":1,"a":{"d":[],"c":""}})");
}

TEST(JsonStrictReader, LimitsNestingWithoutExhaustingTheStack) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_strict(nested(127)).has_value());
  // Depth is given back when a value closes: siblings at the deepest level are fine.
  EXPECT_TRUE(parse_json_strict("[" + nested(126) + "," + nested(126) + "]").has_value());

  struct Case {
    std::string text;
    std::string message;
  };
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  const std::vector<Case> cases = {
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {objects, "recursion limit exceeded at line 1 column 636"},
      {std::string(1'000'000, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const Case& c : cases) {
    const Result<JsonDocument> document = parse_json_strict(c.text);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().message, c.message);
  }
}

TEST(JsonStrictReader, LocatesEveryValueByPointer) {
  const Result<JsonDocument> tags = parse_json_strict(R"({"tags":["a",5]})");
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->position("/tags/1"), (JsonSpan{{1, 13}, {1, 14}}));
  EXPECT_EQ(tags->position("/tags"), (JsonSpan{{1, 8}, {1, 15}}));
  EXPECT_EQ(tags->position(""), (JsonSpan{{1, 0}, {1, 16}}));
  EXPECT_EQ(tags->key_position("/tags"), (JsonPosition{1, 7}));

  const Result<JsonDocument> document = parse_json_strict(
      "{\n"
      "  \"a/b\": {\"~x\": [true,\n"
      "     null]},\n"
      "  \"n\": -1.5\n"
      "}");
  ASSERT_TRUE(document.has_value()) << document.error().message;
  EXPECT_EQ(document->position(""), (JsonSpan{{1, 0}, {5, 1}}));
  EXPECT_EQ(document->position("/a~1b"), (JsonSpan{{2, 9}, {3, 11}}));
  EXPECT_EQ(document->key_position("/a~1b"), (JsonPosition{2, 7}));
  EXPECT_EQ(document->position("/a~1b/~0x"), (JsonSpan{{2, 16}, {3, 10}}));
  EXPECT_EQ(document->position("/a~1b/~0x/0"), (JsonSpan{{2, 17}, {2, 21}}));
  EXPECT_EQ(document->position("/a~1b/~0x/1"), (JsonSpan{{3, 5}, {3, 9}}));
  EXPECT_EQ(document->position("/n"), (JsonSpan{{4, 7}, {4, 11}}));
  EXPECT_EQ(document->key_position("/n"), (JsonPosition{4, 5}));

  for (const char* missing : {"n", "/a/b", "/a~1b/~0x/01", "/a~1b/~0x/2", "/a~1b/~0x/-", "/a~2b", "/n/0",
                              "/a~1b/~0x/1/x", "/a~1b/"}) {
    EXPECT_FALSE(document->position(missing).has_value()) << missing;
  }
  // Array elements have no key.
  EXPECT_FALSE(document->key_position("/a~1b/~0x/0").has_value());
  EXPECT_FALSE(document->key_position("").has_value());
}

// ---- Messages

TEST(JsonMessages, NameValuesInTheReferenceVocabulary) {
  struct Case {
    ordered_json value;
    std::string unexpected;
  };
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {5u, "integer `5`"},
      {-5, "integer `-5`"},
      {1.5, "floating point `1.5`"},
      {1.0, "floating point `1.0`"},
      {-0.0, "floating point `-0.0`"},
      {1e15, "floating point `1000000000000000.0`"},
      {1e16, "floating point `1e16`"},
      {123.456e20, "floating point `1.23456e22`"},
      {0.0001, "floating point `0.0001`"},
      {1.2345e-5, "floating point `0.000012345`"},
      {1e-6, "floating point `1e-6`"},
      {-1.5e-7, "floating point `-1.5e-7`"},
      {0.1 + 0.2, "floating point `0.30000000000000004`"},
      {std::numeric_limits<double>::quiet_NaN(), "floating point `NaN`"},
      {"x", "string \"x\""},
      {"a\"b\\c\n\r\t" + std::string(1, '\0') + "\x1b\x7f\xc2\x85\xc3\xa9",
       "string \"a\\\"b\\\\c\\n\\r\\t\\0\\u{1b}\\u{7f}\\u{85}\xc3\xa9\""},
      {ordered_json::array(), "sequence"},
      {ordered_json::object(), "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_unexpected(c.value), c.unexpected) << c.value.dump();

  EXPECT_EQ(json_invalid_type(5, "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(json_invalid_value(300, "u8"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(json_invalid_length(0, "at least one tag"), "invalid length 0, expected at least one tag");
  EXPECT_EQ(json_missing_field("tags"), "missing field `tags`");
  EXPECT_EQ(json_duplicate_field("tags"), "duplicate field `tags`");
  EXPECT_EQ(json_at("missing field `tags`", {1, 2}), "missing field `tags` at line 1 column 2");

  const std::vector<std::string_view> names = {"a", "b", "c"};
  const std::span<const std::string_view> all(names);
  EXPECT_EQ(json_unknown_field("x", all.first(0)), "unknown field `x`, there are no fields");
  EXPECT_EQ(json_unknown_field("x", all.first(1)), "unknown field `x`, expected `a`");
  EXPECT_EQ(json_unknown_field("x", all.first(2)), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(json_unknown_field("x", all), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json_unknown_variant("x", all), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json_unknown_variant("x", all.first(0)), "unknown variant `x`, there are no variants");

  // Serialising never throws, even on text that is not UTF-8.
  EXPECT_EQ(dump_json(ordered_json("a\xff")), "\"a\xef\xbf\xbd\"");
}

// ---- Records

struct Tag {
  std::string name;
  std::optional<double> score;
  static constexpr auto json_fields = std::make_tuple(json_field("name", &Tag::name), json_field("score", &Tag::score));
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct Frame {
  std::int64_t id = 0;
  std::string app_name;
  std::optional<std::string> window_name;
  bool focused = false;
  Timestamp timestamp;
  std::vector<Tag> tags;
  std::map<std::string, std::uint16_t> counts;
  std::optional<std::int32_t> retries = 3;
  ordered_json extra;
  static constexpr auto json_fields = std::make_tuple(
      json_field("id", &Frame::id), json_field("app_name", &Frame::app_name),
      json_field("window_name", &Frame::window_name), json_field("focused", &Frame::focused),
      json_field("timestamp", &Frame::timestamp), json_field("tags", &Frame::tags), json_field("counts", &Frame::counts),
      json_field("retries", &Frame::retries), json_field("extra", &Frame::extra));
  friend bool operator==(const Frame&, const Frame&) = default;
};

constexpr Timestamp kJsonNoon = Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31)) + 12h;

TEST(JsonRecords, WriteInDeclarationOrderAndReadBack) {
  Frame frame;
  frame.id = 7;
  frame.app_name = "term";
  frame.focused = true;
  frame.timestamp = kJsonNoon + 500ms;
  frame.tags = {{"work", 0.5}, {"x", std::nullopt}};
  frame.counts = {{"b", 2}, {"a", 1}};
  frame.retries = std::nullopt;
  frame.extra = {{"k", {1, 2}}};

  const std::string text = dump_json(write_json(frame));
  EXPECT_EQ(text,
            R"({"id":7,"app_name":"term","window_name":null,"focused":true,)"
            R"("timestamp":"2025-01-31T12:00:00.500+00:00","tags":[{"name":"work","score":0.5},{"name":"x","score":null}],)"
            R"("counts":{"a":1,"b":2},"retries":null,"extra":{"k":[1,2]}})");
  const Result<Frame> back = parse_json_as<Frame>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, frame);

  // Absent optionals read as empty, whatever the member's default; unknown members are
  // skipped; member order in the text does not matter.
  const Result<Frame> sparse = parse_json_as<Frame>(
      R"({"extra":null,"unused":{"deep":[1]},"id":1,"app_name":"a","focused":false,)"
      R"("timestamp":"2025-01-31T13:00:00+01:00","tags":[{"name":"t"}],"counts":{}})");
  ASSERT_TRUE(sparse.has_value()) << sparse.error().message;
  EXPECT_FALSE(sparse->window_name.has_value());
  EXPECT_FALSE(sparse->retries.has_value());
  EXPECT_EQ(sparse->timestamp, kJsonNoon);
  EXPECT_EQ(sparse->tags, (std::vector<Tag>{{"t", std::nullopt}}));
  EXPECT_TRUE(sparse->extra.is_null());

  EXPECT_EQ(json_field_names<Tag>(), (std::vector<std::string_view>{"name", "score"}));
}

struct Point {
  std::int32_t x = 0;
  std::uint8_t y = 0;
  static constexpr auto json_fields = std::make_tuple(json_field("x", &Point::x), json_field("y", &Point::y));
};

struct Shape {
  std::string name;
  std::vector<Point> points;
  std::optional<Timestamp> at;
  std::map<std::string, bool> flags;
  static constexpr std::string_view json_name = "Shape";
  static constexpr auto json_fields =
      std::make_tuple(json_field("name", &Shape::name), json_field("points", &Shape::points),
                      json_field("at", &Shape::at), json_field("flags", &Shape::flags));
};

struct Strict {
  std::int32_t a = 0;
  static constexpr bool json_deny_unknown_fields = true;
  static constexpr auto json_fields = std::make_tuple(json_field("a", &Strict::a));
};

TEST(JsonRecords, ReadErrorsNameThePathAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"[]", "invalid type: sequence, expected struct Shape at line 1 column 0"},
      {"\"s\"", "invalid type: string \"s\", expected struct Shape at line 1 column 3"},
      {R"({"name":5})", "name: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","points":[{"x":1,"y":2},{"x":1,"y":300}]})",
       "points[1].y: invalid value: integer `300`, expected u8 at line 1 column 50"},
      {R"({"name":"a","points":{}})", "points: invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"name":"a","points":[[]]})", "points[0]: invalid type: sequence, expected a map at line 1 column 22"},
      {R"({"name":"a","points":[{"x":1.5,"y":1}]})",
       "points[0].x: invalid type: floating point `1.5`, expected i32 at line 1 column 30"},
      {R"({"name":"a","points":[{"x":-1}]})", "points[0]: missing field `y` at line 1 column 30"},
      {R"({"name":"a","points":[],"at":"yesterday"})",
       "at: invalid value: string \"yesterday\", expected an RFC 3339 date-time string at line 1 column 40"},
      {R"({"name":"a","points":[],"flags":{"on":null}})",
       "flags.on: invalid type: null, expected a boolean at line 1 column 42"},
      // The first faulty member in the text is reported, and type errors before missing fields.
      {R"({"points":5,"name":5})", "points: invalid type: integer `5`, expected a sequence at line 1 column 11"},
      {R"({"points":[{"y":1,"x":"1"}]})", "points[0].x: invalid type: string \"1\", expected i32 at line 1 column 25"},
      {R"({"name":"a","points":[{"x":"a\"b\u0001\n","y":1}]})",
       "points[0].x: invalid type: string \"a\\\"b\\u{1}\\n\", expected i32 at line 1 column 41"},
      // Syntax errors come from the reader unchanged.
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
  };
  for (const Case& c : cases) {
    const Result<Shape> shape = parse_json_as<Shape>(c.text);
    ASSERT_FALSE(shape.has_value()) << c.text;
    EXPECT_EQ(shape.error().code, ErrorCode::kInvalidInput);
    EXPECT_EQ(shape.error().message, c.message) << c.text;
  }

  const Result<Strict> strict = parse_json_as<Strict>(R"({"a":1,"b":2})");
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "unknown field `b`, expected `a` at line 1 column 10");

  // Without a document there is no position, only the path.
  const Result<Shape> no_position = read_json<Shape>(ordered_json::parse(R"({"name":"a","points":[{"x":1,"y":-1}]})"));
  ASSERT_FALSE(no_position.has_value());
  EXPECT_EQ(no_position.error().message, "points[0].y: invalid value: integer `-1`, expected u8");
}

TEST(JsonRecords, ChecksScalarRanges) {
  const auto message = [](const auto& result) { return result ? std::string("accepted") : result.error().message; };
  EXPECT_EQ(message(read_json<std::uint8_t>(300)), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(message(read_json<std::int8_t>(-129)), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(message(read_json<std::uint32_t>(-1)), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(message(read_json<std::int64_t>(std::uint64_t{1} << 63)),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(message(read_json<std::int16_t>("1")), "invalid type: string \"1\", expected i16");
  EXPECT_EQ(message(read_json<float>(true)), "invalid type: boolean `true`, expected f32");
  EXPECT_EQ(message(read_json<Timestamp>(5)), "invalid type: integer `5`, expected an RFC 3339 date-time string");

  EXPECT_EQ(read_json<std::int8_t>(-128), std::int8_t{-128});
  EXPECT_EQ(read_json<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_json<double>(5), 5.0);
}

}  // namespace
}  // namespace glimmerbox::base
