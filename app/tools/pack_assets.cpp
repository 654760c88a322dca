// Build-time packer of the application's pages: every regular file below a folder, compressed
// on its own as one Brotli stream, written as a C++ table sorted by path.
//
//   glimmerbox_pack_assets <folder> <output.cpp> <function name>
//
// The output defines `std::span<const glimmerbox::app::PackedAsset> <function name>()`. Paths
// are relative to the folder with a leading '/' and '/' separators. Symbolic links are not
// followed, so the table holds only what lies in the folder.
//
// Every asset a page names from the root ("/logo.png" in an HTML, script or style file) must be
// in the table: a missing one would be answered with a page's HTML in place of the picture, and
// the picture would be missing without a word. A name built at run time (`/images/${name}.png`)
// cannot be checked, so it is refused too. Either fails the build, naming the file and the asset.

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A C++ string literal for `path` (escapes quotes, backslashes and control bytes).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\%03o", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool is_asset_name(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {".png", ".svg",  ".jpg", ".jpeg", ".webp", ".gif", ".ico", ".avif",
                                                     ".woff", ".woff2", ".ttf", ".otf", ".md"};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}

bool path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '_' || c == '-' || c == '~' || c == '%';
}

// What a page file names that the table does not hold: quoted root-relative asset names, CSS
// url(/...) ones, and template literals that build an asset's name at run time.
std::vector<std::string> missing_assets(const std::string& text, const std::vector<std::pair<std::string, fs::path>>& files) {
  const auto packed = [&files](std::string_view name) {
    return std::binary_search(files.begin(), files.end(), std::pair<std::string, fs::path>(std::string(name), {}),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
  };
  std::vector<std::string> missing;
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    const char open = text[at];
    const bool url = open == '(' && at >= 3 && text.compare(at - 3, 3, "url") == 0;
    if (open != '"' && open != '\'' && open != '`' && !url) continue;
    if (text[at + 1] != '/' || text[at + 2] == '/') continue;  // root-relative, not "//host"
    std::size_t end = at + 1;
    while (end < text.size() && path_char(text[end])) ++end;
    const char close = url ? ')' : open;
    const std::string name = text.substr(at + 1, end - at - 1);
    if (end < text.size() && text[end] == close) {
      if (is_asset_name(name) && !packed(name)) missing.push_back(name);
    } else if (open == '`' && text.compare(end, 2, "${") == 0) {
      // `/images/${name}.png`: a name put together while the page runs.
      const std::size_t stop = text.find('`', end);
      if (stop == std::string::npos || stop - end > 200) continue;
      const std::string built = text.substr(at + 1, stop - at - 1);
      const std::size_t last = built.rfind('}');
      if (last != std::string::npos && is_asset_name(built.substr(last + 1))) missing.push_back(built + " (built at run time)");
    }
  }
  return missing;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: glimmerbox_pack_assets <folder> <output.cpp> <function name>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  try {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      files.emplace_back("/" + fs::relative(entry.path(), folder).generic_string(), entry.path());
    }
    if (files.empty()) throw std::runtime_error("no files in " + folder.string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> unpacked;
    for (const auto& [name, path] : files) {
      if (!name.ends_with(".html") && !name.ends_with(".js") && !name.ends_with(".mjs") && !name.ends_with(".css")) continue;
      for (const std::string& asset : missing_assets(read_all(path), files)) unpacked.push_back(name + " names " + asset);
    }
    if (!unpacked.empty()) {
      std::string message = "assets the pages name are not in " + folder.string() + ":";
      for (const std::string& line : unpacked) message += "\n  " + line;
      throw std::runtime_error(message);
    }

    std::ostringstream out;
    out << "// Generated by glimmerbox_pack_assets from " << folder.filename().string() << "; do not edit.\n"
        << "#include <cstdint>\n#include <span>\n\n#include \"glimmerbox/app/embedded_assets.h\"\n\nnamespace {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string packed = compress(read_all(files[i].second));
      out << "alignas(16) const std::uint8_t kAsset" << i << "[" << packed.size() << "] = {";
      for (std::size_t b = 0; b < packed.size(); ++b) {
        if (b % 24 == 0) out << "\n ";
        out << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ',';
      }
      out << "};\n";
    }
    out << "const glimmerbox::app::PackedAsset kTable[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "  {" << literal(files[i].first) << ", kAsset" << i << ", sizeof(kAsset" << i << ")},\n";
    }
    out << "};\n}  // namespace\n\nstd::span<const glimmerbox::app::PackedAsset> " << function
        << "() { return kTable; }\n";

    // Written through a temporary name, so a failed run never leaves half a table behind.
    const fs::path temporary = output.string() + ".tmp";
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << out.str();
      if (!file) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, output);
  } catch (const std::exception& e) {
    std::cerr << "glimmerbox_pack_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
