// nlohmann/json as every target that links the foundation sees it: the library's own header,
// then explicit instantiation declarations of its reader and writer for the JSON types and
// inputs our code uses. Each unit that parsed or dumped JSON emitted its own copy of the parser,
// lexer and serializer (about 2 MB of code across the build, generated again at -O2 in each
// unit); with these declarations units call the one copy that src/json_instances.cpp defines.
// Units may inline the small members as before. This folder is the first of the foundation's
// public include folders, so `#include <nlohmann/json.hpp>` finds this file; a type or input
// that is not listed here is simply instantiated where it is used, as before.
#pragma once

#include_next <nlohmann/json.hpp>

#include <string>

// X(extern) declares, X() defines (in src/json_instances.cpp).
#define GLIMMERBOX_NLOHMANN_INSTANCES(kw)                                                          \
  kw template class nlohmann::detail::lexer<nlohmann::json, GLIMMERBOX_NLOHMANN_STRING_INPUT>;        \
  kw template class nlohmann::detail::lexer<nlohmann::ordered_json, GLIMMERBOX_NLOHMANN_STRING_INPUT>; \
  kw template class nlohmann::detail::lexer<nlohmann::json, GLIMMERBOX_NLOHMANN_POINTER_INPUT>;       \
  kw template class nlohmann::detail::lexer<nlohmann::ordered_json, GLIMMERBOX_NLOHMANN_POINTER_INPUT>; \
  kw template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::input_stream_adapter>;  \
  kw template class nlohmann::detail::parser<nlohmann::json, GLIMMERBOX_NLOHMANN_STRING_INPUT>;       \
  kw template class nlohmann::detail::parser<nlohmann::ordered_json, GLIMMERBOX_NLOHMANN_STRING_INPUT>; \
  kw template class nlohmann::detail::parser<nlohmann::json, GLIMMERBOX_NLOHMANN_POINTER_INPUT>;      \
  kw template class nlohmann::detail::parser<nlohmann::ordered_json, GLIMMERBOX_NLOHMANN_POINTER_INPUT>; \
  kw template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::input_stream_adapter>; \
  kw template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                          \
  kw template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;                  \
  kw template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                 \
  kw template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;         \
  kw template class nlohmann::detail::serializer<nlohmann::json>;                                   \
  kw template class nlohmann::detail::serializer<nlohmann::ordered_json>;

// The inputs json::parse makes of a std::string and of a std::string_view or a C string.
#define GLIMMERBOX_NLOHMANN_STRING_INPUT \
  nlohmann::detail::iterator_input_adapter<std::string::const_iterator>
#define GLIMMERBOX_NLOHMANN_POINTER_INPUT nlohmann::detail::iterator_input_adapter<const char*>

GLIMMERBOX_NLOHMANN_INSTANCES(extern)
