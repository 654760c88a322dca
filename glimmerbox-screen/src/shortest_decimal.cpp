#include <charconv>

#include "glimmerbox/screen/ocr.h"

namespace glimmerbox::screen {
namespace {

template <class T>
std::string shortest(T value) {
  // Fixed notation of a double can need over 300 digits; the geometry written here lies in
  // 0..1 (or a few thousand pixels), but the buffer covers every finite value anyway.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

}  // namespace

std::string shortest_decimal(float value) { return shortest(value); }
std::string shortest_decimal(double value) { return shortest(value); }

}  // namespace glimmerbox::screen
