#pragma once
// A compact JSON writer that appends straight to a response body, for answers written in one
// pass without building a JSON document first (the search answer). Texts are escaped as the
// answers' readers expect: quotation mark, backslash and control characters below U+0020;
// everything else is written as UTF-8, bytes that are not UTF-8 as U+FFFD. Numbers that are not
// finite are written as null.
//
// One writer per body; not thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/base/json.h"

namespace glimmerbox::engine::api {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { out_ += '{'; first_ = true; }
  void end_object() { out_ += '}'; first_ = false; }
  void begin_array() { out_ += '['; first_ = true; }
  void end_array() { out_ += ']'; first_ = false; }
  // A comma unless this is the first element of the array being written.
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // `"name":`, after a comma unless first in its object.
  void key(std::string_view name) {
    element();
    string(name);
    out_ += ':';
  }

  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }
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
  std::string& out_;
  bool first_ = true;
};

}  // namespace glimmerbox::engine::api
