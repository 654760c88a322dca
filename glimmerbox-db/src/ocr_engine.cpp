#include "glimmerbox/db/ocr_engine.h"

#include "glimmerbox/base/json.h"

#include <string>

namespace glimmerbox::db {

std::string_view OcrEngine::name() const {
  switch (kind_) {
    case Kind::kUnstructured:
      return "Unstructured";
    case Kind::kTesseract:
      return "Tesseract";
    case Kind::kWindowsNative:
      return "WindowsNative";
    case Kind::kAppleNative:
      return "AppleNative";
    case Kind::kCustom:
      break;
  }
  return "Custom";
}

}  // namespace glimmerbox::db

namespace glimmerbox::base {

nlohmann::ordered_json JsonCodec<glimmerbox::db::OcrEngine>::write(const glimmerbox::db::OcrEngine& value) {
  using glimmerbox::db::OcrEngine;
  if (value.kind() != OcrEngine::Kind::kCustom) return std::string(value.name());
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json.emplace(std::string(value.name()), write_json(value.custom_config().value_or(glimmerbox::db::CustomOcrConfig{})));
  return json;
}

}  // namespace glimmerbox::base
