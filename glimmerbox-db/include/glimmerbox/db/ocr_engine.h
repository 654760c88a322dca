#pragma once
// The choice of OCR engine, shared by the settings, the capture pipeline and the database
// (which records the engine's name beside each OCR text).
//
// Plain values; copy them between threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::db {

// An outside OCR service. api_key is a credential: never log this record or its JSON.
struct CustomOcrConfig {
  std::string api_url;
  std::string api_key;
  std::uint64_t timeout_ms = 0;  // request time-out, ms
  static constexpr std::string_view api_schema_name = "CustomOcrConfig";

  static constexpr auto json_fields = std::make_tuple(base::json_field("api_url", &CustomOcrConfig::api_url),
                                                      base::json_field("api_key", &CustomOcrConfig::api_key),
                                                      base::json_field("timeout_ms", &CustomOcrConfig::timeout_ms));
  friend bool operator==(const CustomOcrConfig&, const CustomOcrConfig&) = default;
};

// One of four built-in engines, or a custom service with its settings. JSON: a built-in
// engine is its name as a string ("Tesseract"); the custom one is {"Custom": {...config}}.
class OcrEngine {
 public:
  enum class Kind { kUnstructured, kTesseract, kWindowsNative, kAppleNative, kCustom };

  static OcrEngine unstructured() { return OcrEngine(Kind::kUnstructured); }
  static OcrEngine tesseract() { return OcrEngine(Kind::kTesseract); }
  static OcrEngine windows_native() { return OcrEngine(Kind::kWindowsNative); }
  static OcrEngine apple_native() { return OcrEngine(Kind::kAppleNative); }
  static OcrEngine custom(CustomOcrConfig config) { return OcrEngine(std::move(config)); }

  Kind kind() const { return kind_; }
  // The service settings; set exactly when kind() is kCustom.
  const std::optional<CustomOcrConfig>& custom_config() const { return custom_; }

  // "Unstructured", "Tesseract", "WindowsNative", "AppleNative" or "Custom": the name stored
  // with OCR text (a custom engine's address and key are never stored).
  std::string_view name() const;

  friend bool operator==(const OcrEngine&, const OcrEngine&) = default;

 private:
  explicit OcrEngine(Kind kind) : kind_(kind) {}
  explicit OcrEngine(CustomOcrConfig config) : kind_(Kind::kCustom), custom_(std::move(config)) {}

  Kind kind_;
  std::optional<CustomOcrConfig> custom_;
};

}  // namespace glimmerbox::db

namespace glimmerbox::base {

template <>
struct JsonCodec<glimmerbox::db::OcrEngine> {
  static nlohmann::ordered_json write(const glimmerbox::db::OcrEngine& value);
};

}  // namespace glimmerbox::base

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::CustomOcrConfig>;
