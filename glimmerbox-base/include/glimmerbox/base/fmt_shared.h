#pragma once
// fmt 9 defines its formatting engine (detail::vformat_to<char> and, through it, every integer
// and floating-point writer) in its header without declaring it extern, so each unit that logs
// or formats into a buffer compiled its own copy at full optimisation: a fifth of the compile
// time of a typical unit. The shared libfmt already holds that instantiation and exports it;
// declaring it extern here makes every unit use that one copy. fmt 10 declares it itself, and a
// header-only fmt has no library to take it from.

#include <fmt/format.h>

#if !defined(FMT_HEADER_ONLY) && defined(FMT_SHARED) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
namespace fmt {
inline namespace v9 {
namespace detail {
extern template void vformat_to<char>(buffer<char>& buf, basic_string_view<char> fmt,
                                      basic_format_args<buffer_context<char>> args, locale_ref loc);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif
