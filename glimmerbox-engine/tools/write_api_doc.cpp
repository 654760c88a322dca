// Writes the engine's OpenAPI document (the one an engine serving every area answers as
// /openapi.json) to the file named on the command line, so that the build can hand it to the
// interface pages without starting an engine. The file is rewritten only when its bytes change,
// so that what is built from it is not rebuilt for nothing.
//
//   glimmerbox-write-api-doc <out.json>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "glimmerbox/engine/server/api_doc.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.json>\n", argv[0]);
    return 2;
  }
  auto document = glimmerbox::engine::server::route_table_api_document();
  if (!document) {
    std::fprintf(stderr, "failed to build the API document: %s\n", document.error().message.c_str());
    return 1;
  }
  const std::string text = (*document)->json + "\n";
  {
    std::ifstream in(argv[1], std::ios::binary);
    const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && current == text) return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "failed to write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
