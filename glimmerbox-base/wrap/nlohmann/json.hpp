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
  GLIMMERBOX_NLOHMANN_MEMBERS(kw, nlohmann::json)                                                 \
  GLIMMERBOX_NLOHMANN_MEMBERS(kw, nlohmann::ordered_json)                                         \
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

// The members of a JSON value that the compiler does not inline: building from a brace list,
// copying, assigning, destroying, comparing, dumping and indexing. They are defined in the
// class, so each unit that used one emitted its own out-of-line copy (the brace-list
// constructor and the destructor's tree walk in about a hundred units each, some 600 KB of
// code across the build); declared here, the units call the one copy and still inline what
// they inline today.
#define GLIMMERBOX_NLOHMANN_MEMBERS(kw, J)                                                 \
  kw template J::basic_json(J::initializer_list_t, bool, J::value_t);                      \
  kw template J::basic_json(const J&);                                                      \
  kw template J& J::operator=(J) noexcept;                                                  \
  kw template void J::json_value::destroy(J::value_t);                                      \
  kw template J::json_value::json_value(J::value_t);                                        \
  kw template J::json_value::json_value(const J::array_t&);                                 \
  kw template J::json_value::json_value(J::array_t&&);                                      \
  kw template J::string_t J::dump(int, char, bool, nlohmann::detail::error_handler_t) const; \
  kw template bool J::operator==(const J&) const noexcept;                                  \
  kw template J::reference J::operator[](J::object_t::key_type);                            \
  kw template J::const_reference J::operator[](J::size_type) const;

// The inputs json::parse makes of a std::string and of a std::string_view or a C string.
#define GLIMMERBOX_NLOHMANN_STRING_INPUT \
  nlohmann::detail::iterator_input_adapter<std::string::const_iterator>
#define GLIMMERBOX_NLOHMANN_POINTER_INPUT nlohmann::detail::iterator_input_adapter<const char*>

GLIMMERBOX_NLOHMANN_INSTANCES(extern)
