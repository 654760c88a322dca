// perform_ocr_on_image, open_login_window, and the commands whose service this build lacks.

#include "glimmerbox/app/service_commands.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "glimmerbox/app/command_permissions.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kServiceCommandsLogTarget = "glimmerbox_app::service_commands";

constexpr std::array<std::int8_t, 256> base64_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

std::string invalid_symbol(std::string_view what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  static constexpr std::array<std::int8_t, 256> kTable = base64_table();
  // Data symbols, then only '=': a symbol after padding is itself a fault at the first '='.
  std::size_t data_length = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (data_length == text.size()) data_length = i;
      continue;
    }
    if (data_length != text.size()) return std::unexpected(invalid_symbol("Invalid symbol", '=', data_length));
    if (kTable[c] < 0) return std::unexpected(invalid_symbol("Invalid symbol", c, i));
  }
  if (data_length % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(data_length));
  const std::size_t padding = text.size() - data_length;
  if (padding != (4 - data_length % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  // The last symbol of a short group may not carry bits beyond the last whole byte.
  if (data_length % 4 != 0) {
    const std::size_t last = data_length - 1;
    const auto value = static_cast<unsigned>(kTable[static_cast<unsigned char>(text[last])]);
    const unsigned spare = data_length % 4 == 2 ? 0x0F : 0x03;
    if ((value & spare) != 0) {
      return std::unexpected(invalid_symbol("Invalid last symbol", static_cast<unsigned char>(text[last]), last));
    }
  }
  std::string out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    bits = (bits << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

void add_ocr_command(CommandDispatcher& dispatcher, OcrServices services) {
  auto shared = std::make_shared<const OcrServices>(std::move(services));
  dispatcher.add(blocking_command("perform_ocr_on_image", [shared](const CommandContext& ctx) -> CommandResult {
    auto encoded = ctx.arg<std::string>("imageBase64");
    if (!encoded) return std::unexpected(encoded.error());
    auto bytes = decode_base64_strict(*encoded);
    if (!bytes) return std::unexpected("failed to decode base64: " + bytes.error());
    if (!shared->decode_image) return std::unexpected(std::string("failed to decode image: no image decoder"));
    base::Result<RgbaImage> image = shared->decode_image(*bytes);
    if (!image) return std::unexpected("failed to decode image: " + image.error().message);
    const SettingsStore settings = get_settings_or_default();
    if (settings.ocr_engine == "tesseract") {
      std::vector<core::Language> languages;
      for (const std::string& name : settings.recording.languages) {
        if (name == "default") continue;
        if (auto language = core::Language::from_str(name)) languages.push_back(*language);
      }
      return Json(shared->tesseract ? shared->tesseract(*image, languages) : std::string());
    }
    if (!shared->native) return std::unexpected(std::string("native ocr failed: no OCR engine"));
    base::Result<std::string> text = shared->native(*image);
    if (!text) return std::unexpected("native ocr failed: " + text.error().message);
    return Json(std::move(*text));
  }));
}

void add_login_command(CommandDispatcher& dispatcher,
                       std::function<base::Result<void>(const std::string& url)> open_url) {
  // Both block while the opener watches the browser it started.
  dispatcher.add(blocking_command("open_login_window", [open_url](const CommandContext&) -> CommandResult {
    // The product's sign-in page is a setting; there is no address to fall back on.
    const char* value = std::getenv("login_url");
    const std::string url = value != nullptr && base::is_valid_utf8(value) ? value : "";
    if (url.empty()) return std::unexpected(std::string(kLoginNotConfigured));
    if (!open_url) return std::unexpected(std::string("no browser opener"));
    if (auto opened = open_url(url); !opened) return std::unexpected(opened.error().message);
    return Json();
  }));
  // The opener plugin's command, which the pages use for every link out (web, mail, phone, LM
  // Studio's add-MCP link): only the schemes its scope names reach the system. A link that
  // did not open is logged and answered with the opener's sentence, which the page shows.
  dispatcher.add(blocking_command("plugin:opener|open_url", [open_url](const CommandContext& ctx) -> CommandResult {
    auto url = ctx.arg<std::string>("url");
    if (!url) return std::unexpected(url.error());
    if (!opener_url_allowed(*url)) return std::unexpected("url not allowed on the configured scope: " + *url);
    if (!open_url) return std::unexpected(std::string("no browser opener"));
    if (auto opened = open_url(*url); !opened) {
      base::logger(kServiceCommandsLogTarget)->warn("a {} link did not open: {}", url->substr(0, url->find(':') + 1),
                                                    opened.error().message);
      return std::unexpected(opened.error().message);
    }
    return Json();
  }));
}

}  // namespace glimmerbox::app
