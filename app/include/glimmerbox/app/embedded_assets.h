#pragma once
// The application's pages, packed into the program at build time: every file of the page folder
// (the interface export) compressed on its own as one Brotli stream, in a table sorted by path
// (glimmerbox_pack_assets writes it; cmake/PackAssets.cmake wires it into a target). Nothing is
// read from disk at run time and nothing is cached: each request decompresses its file anew.
//
// Page requests follow one rule: the path up to '?' or '#', one trailing '/' removed, percent
// escapes decoded, the leading '/' removed ("" is "index.html"); then the path itself, the path
// + ".html", the path + "/index.html", and last "index.html". So "/home" serves home.html and
// any unknown path serves the index page. Paths are compared byte for byte.
//
// Thread-safety: the table is constant; any number of threads may look files up at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "glimmerbox/app/shell.h"

namespace glimmerbox::app {

struct PackedAsset {
  std::string_view path;  // "/index.html", "/_next/static/app.js": leading '/', '/' separators
  const std::uint8_t* data = nullptr;  // one Brotli stream
  std::size_t size = 0;
};

// The whole file, or nothing when the stream does not decode to its end.
[[nodiscard]] std::optional<std::string> decompress_asset(const PackedAsset& asset);

// The content type a file's extension gives ("application/octet-stream" when unknown).
[[nodiscard]] std::string_view asset_mime_type(std::string_view path);

// The content security policy of the pages: scripts only from the application's own scheme
// (no inline script, no eval, nothing fetched from elsewhere), no plugins, no base rewriting.
// Pages fetch video chunks through media: and play them as blob: URLs, since WebKit's player
// does not stream from a custom scheme.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self' app:; script-src app:; object-src 'none'; base-uri 'none'; "
    "style-src 'self' app: 'unsafe-inline'; img-src 'self' app: data: blob: http://localhost:* media:; "
    "media-src 'self' app: media: blob: http://localhost:*; "
    "connect-src 'self' app: media: http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*";

class PackedAssetSource final : public AssetSource {
 public:
  // `table` sorted by path, as the packer writes it; must outlive the source.
  explicit PackedAssetSource(std::span<const PackedAsset> table) : table_(table) {}

  // `path` as the shell hands it: the URL path, with or without its leading '/'.
  [[nodiscard]] std::optional<Asset> find(std::string_view path) const override;
  // The entry of exactly this table path ("/index.html"), compressed.
  [[nodiscard]] const PackedAsset* entry(std::string_view path) const;

 private:
  std::span<const PackedAsset> table_;
};

}  // namespace glimmerbox::app
