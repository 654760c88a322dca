#pragma once
// Short names for the Asio and Beast namespaces, and the completion token the transport awaits
// with, shared by the two units of the HTTP transport (http_server.cpp, websocket_session.cpp).
// Private to them: nothing else includes this.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace glimmerbox::engine::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Completion token returning (error_code, result...) instead of throwing.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace glimmerbox::engine::server
