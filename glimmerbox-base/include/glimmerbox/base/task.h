#pragma once
// The coroutine type of the runtime. Only the light awaitable header is included here, so any
// public header may name Task<T>; code that needs the rest of Asio includes it in its .cpp.

#include <boost/asio/awaitable.hpp>

namespace glimmerbox::base {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace glimmerbox::base

// One rule for every co_await, because g++ 12 miscompiles the other forms: start the awaitable
// in a named local, then await that local.
//
//   auto page = db::search(db, params);      // created outside the co_await
//   auto found = co_await std::move(page);   // awaited as a named local
//
// Never `co_await f(x)` on a temporary call (a temporary argument inside the co_await
// expression is destroyed twice), never a co_await inside `?:` (the compiler mishandles the
// temporaries of the branches), and never pass a coroutine's own Task parameter straight into a
// call inside a co_await (the callee sees a dead frame): move it into a local first.
