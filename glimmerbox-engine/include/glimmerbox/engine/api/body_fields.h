#pragma once
// The field list of a JSON request body record, without the JSON library: record headers
// include this; the units that read bodies include json_body.h, which describes the reading.
//
// A record lists its fields once, in declaration order (which is also the order of its array
// form), and names itself for messages:
//
//   struct MergeSpeakersRequest {
//     std::int64_t speaker_to_keep_id = 0;
//     std::int64_t speaker_to_merge_id = 0;
//     static constexpr std::string_view body_name = "MergeSpeakersRequest";
//     static constexpr auto body_fields = std::make_tuple(
//         body_field("speaker_to_keep_id", &MergeSpeakersRequest::speaker_to_keep_id),
//         body_field("speaker_to_merge_id", &MergeSpeakersRequest::speaker_to_merge_id));
//   };
//
// A field may name its own reader (the time fields do); otherwise the value is read by kind.
//
// Pure declarations and constexpr values; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::base {
class JsonDocument;  // json.h
}  // namespace glimmerbox::base

namespace glimmerbox::engine::api {

// Largest body read, in bytes.
inline constexpr std::size_t kMaxJsonBodyBytes = 2'097'152;

// A request refused before its handler runs: the status and the plain-text body
// (Content-Type "text/plain; charset=utf-8").
struct Rejection {
  unsigned status = 400;
  std::string body;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// application/json, or application/<anything>+json, parameters allowed, letter case ignored.
bool is_json_content_type(std::string_view content_type);

// State of one typed read: the member path and the place of each value in the text, for the
// messages. One per read; not shared between threads.
class BodyReader {
 public:
  BodyReader(const base::JsonDocument* document, base::detail::JsonReadContext& context)
      : document_(document), context_(context) {}

  void enter_member(std::string_view key, std::size_t index);
  void enter_element(std::size_t index);
  void leave();

  base::detail::JsonReadContext& context() { return context_; }

  // "<path>: <message> at line L column C", the position after `value` (where a streaming
  // reader stands once it has consumed the value).
  [[nodiscard]] base::Error custom(const nlohmann::ordered_json& value, std::string_view message) const;
  // "trailing characters" where element `index` of the current array begins; a syntax fault.
  [[nodiscard]] base::Error trailing_characters(std::size_t index);
  [[nodiscard]] bool syntax_fault() const { return syntax_fault_; }
  // Readers that try several forms and keep the one that fits restore the flag after a miss.
  void set_syntax_fault(bool fault) { syntax_fault_ = fault; }

 private:
  const base::JsonDocument* document_;
  base::detail::JsonReadContext& context_;
  std::string pointer_;  // JSON pointer of the current value
  std::vector<std::size_t> pointer_sizes_;
  bool syntax_fault_ = false;
};

enum BodyFieldFlags : unsigned {
  kBodyPlain = 0,
  kBodyDefault = 1,   // absent (and missing at the end of the array form) keeps the initial value
  kBodyRequired = 2,  // a std::optional member that must be present (null allowed)
};

// by_kind: the value is read by its type (read_body_value<Member>, in json_body.h) and `reader`
// is null; otherwise `reader` is the field's own reader.
template <class Record, class Member, bool kByKind = false>
struct BodyField {
  using member_type = Member;
  static constexpr bool by_kind = kByKind;
  std::string_view name;
  Member Record::*member;
  base::Result<Member> (*reader)(const nlohmann::ordered_json&, BodyReader&);
  unsigned flags;
};

// Where a record's field list and name are found: in the record itself, or, for a record
// another component owns (the database's), in a specialisation of this beside the reader.
template <class T>
struct BodyTraits {};

template <class T>
  requires requires {
    T::body_fields;
    T::body_name;
  }
struct BodyTraits<T> {
  static constexpr const auto& fields = T::body_fields;
  static constexpr std::string_view name = T::body_name;
};

template <class T>
concept BodyRecord = requires {
  BodyTraits<T>::fields;
  BodyTraits<T>::name;
};

// A type with a reader of its own: static Result<T> read_body(const ordered_json&, BodyReader&).
template <class T>
concept BodyCustom = requires(const nlohmann::ordered_json& json, BodyReader& reader) {
  { T::read_body(json, reader) } -> std::same_as<base::Result<T>>;
};

template <class T>
base::Result<T> read_body_value(const nlohmann::ordered_json& json, BodyReader& reader);

// Reading of a record with a field list, defined in json_body.h. The reader expands into code for every
// field; a record read in several units is compiled once: after the record, at global scope,
// its header says `extern template struct glimmerbox::engine::api::BodyRecordReader<R>;` and
// src/api/record_json.cpp says the same without `extern`.
template <BodyRecord T>
struct BodyRecordReader {
  [[nodiscard]] static base::Result<T> read(const nlohmann::ordered_json& json, BodyReader& reader);
};

template <class Record, class Member>
constexpr BodyField<Record, Member, true> body_field(std::string_view name, Member Record::*member,
                                                     unsigned flags = kBodyPlain) {
  return {name, member, nullptr, flags};
}

template <class Record, class Member>
constexpr BodyField<Record, Member> body_field(std::string_view name, Member Record::*member,
                                               base::Result<Member> (*reader)(const nlohmann::ordered_json&,
                                                                              BodyReader&),
                                               unsigned flags = kBodyPlain) {
  return {name, member, reader, flags};
}

// ---- Field readers of the time parameters

// A required time: a JSON string accepted by parse_time_param.
base::Result<base::Timestamp> parse_time_field_json(const nlohmann::ordered_json& json, BodyReader& reader);
// The same rule for records read from a JSON text outside a request body (stream messages).
base::Result<base::Timestamp> parse_time_field_value(const nlohmann::ordered_json& json, BodyReader& reader);
// An optional time: null and "" are absent, any other string goes through parse_time_param.
base::Result<std::optional<base::Timestamp>> parse_opt_time_field_json(const nlohmann::ordered_json& json,
                                                                       BodyReader& reader);

}  // namespace glimmerbox::engine::api
