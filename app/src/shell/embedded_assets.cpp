#include "glimmerbox/app/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "glimmerbox/base/percent_decode.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kEmbeddedAssetsLogTarget = "brindlewood::assets";
constexpr std::size_t kWindow = 4096;

}  // namespace

std::optional<std::string> decompress_asset(const PackedAsset& asset) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(asset.size);
  std::array<std::uint8_t, kWindow> window{};
  std::size_t available_in = asset.size;
  const std::uint8_t* next_in = asset.data;
  while (true) {
    std::size_t available_out = window.size();
    std::uint8_t* next_out = window.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the stream ended early
  }
}

std::string_view asset_mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".css", "text/css"},
      {".json", "application/json"}, {".txt", "text/plain"},      {".md", "text/markdown"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},     {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},      {".wasm", "application/wasm"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

const PackedAsset* PackedAssetSource::entry(std::string_view path) const {
  const auto it = std::lower_bound(table_.begin(), table_.end(), path,
                                   [](const PackedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<Asset> PackedAssetSource::find(std::string_view path) const {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = base::percent_decode(path);
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) name = "index.html";
  const std::array<std::string, 4> candidates = {name, name + ".html", name + "/index.html", "index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const PackedAsset* packed = entry("/" + candidates[i]);
    std::optional<std::string> body = packed ? decompress_asset(*packed) : std::nullopt;
    if (body) return Asset{std::string(asset_mime_type(candidates[i])), std::move(*body)};
    if (i + 1 < candidates.size()) {
      base::logger(kEmbeddedAssetsLogTarget)->debug("Asset `{}` not found; fallback to {}", candidates[i], candidates[i + 1]);
    }
  }
  return std::nullopt;
}

}  // namespace glimmerbox::app
