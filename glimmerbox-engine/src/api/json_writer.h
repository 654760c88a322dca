#pragma once
// A compact JSON writer that appends straight to a response body, for answers written in one
// pass without building a JSON document first (the search answer). Texts are escaped as the
// answers' readers expect: quotation mark, backslash and control characters below U+0020;
// everything else is written as UTF-8, bytes that are not UTF-8 as U+FFFD. Numbers that are not
// finite are written as null.
//
// A writer made with kLocalTime writes what the local-time layer (server/local_time.h) would
// make of the same writer's UTC text: every object's members in ascending byte order of their
// names, timestamp texts in local time, floating-point numbers in the JSON library's form. It
// keeps each open object's members apart until the object ends, so the answer is written in
// one pass without parsing it back.
//
// One writer per body; not thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"

namespace glimmerbox::engine::api {

class JsonWriter {
 public:
  enum class Form { kAsWritten, kLocalTime };

  explicit JsonWriter(std::string& out, Form form = Form::kAsWritten)
      : out_(out), sink_(&out), local_(form == Form::kLocalTime) {}

  void begin_object();
  void end_object();
  void begin_array() { *sink_ += '['; first_ = true; }
  void end_array() { *sink_ += ']'; first_ = false; }
  // A comma unless this is the first element of the array being written.
  void element() {
    if (!first_) *sink_ += ',';
    first_ = false;
  }
  // `"name":`, after a comma unless first in its object.
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void boolean(bool value) { *sink_ += value ? "true" : "false"; }
  void null() { *sink_ += "null"; }
  // A generic value, its objects' members in byte order of their names.
  void value(const nlohmann::ordered_json& json);

  template <class T, class F>
  void optional(const std::optional<T>& value, F&& write) {
    if (value) {
      write(*value);
    } else {
      null();
    }
  }

 private:
  // An object being written in the local-time form: its members, each written apart.
  struct OpenObject {
    std::vector<std::pair<std::string, std::string>> members;  // name, written value
    std::string* outer = nullptr;                              // where the object goes
  };
  void escaped(std::string_view text);

  std::string& out_;
  std::string* sink_;  // out_, or the value of the member being written
  bool local_;
  bool first_ = true;
  std::vector<OpenObject> open_;  // local-time form only
};

}  // namespace glimmerbox::engine::api
