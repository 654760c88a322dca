#pragma once
// The coroutine type of the runtime. Only the light awaitable header is included here, so any
// public header may name Task<T>; code that needs the rest of Asio includes it in its .cpp.

#include <boost/asio/awaitable.hpp>

namespace glimmerbox::base {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace glimmerbox::base
