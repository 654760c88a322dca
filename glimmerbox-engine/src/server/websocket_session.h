#pragma once
// The WebSocket half of the HTTP transport: the stream an upgraded connection becomes, and the
// coroutine that completes the upgrade and runs the route's task on it. It lives apart from
// http_server.cpp because Beast's WebSocket templates are by far the costliest code of the
// transport to compile; the connection side only needs the opaque handle declared here.
//
// Everything here runs on the connection's strand: the session, request_close() and
// abort_websocket() alike.

#include <cstddef>
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {

// The WebSocket over an upgraded connection (websocket_session.cpp).
class BeastWebSocket;

// Server shutdown: a closing handshake now, or after the send in flight.
void request_close(BeastWebSocket& socket);

// Drops the connection at once, without a closing handshake.
void abort_websocket(BeastWebSocket& socket);

// Completes the upgrade of `stream` (time limits suggested for a server, messages of at most
// `message_limit` bytes) and runs `task` on it, then ends the connection with a closing
// handshake if it is still open. While the task runs, `open` holds the socket so that the
// connection's shutdown can reach it; a shutdown asked for during the handshake
// (`stop_requested`) closes it as soon as the task starts. Both belong to the connection, which
// outlives the session. A failed handshake drops the connection and never starts the task.
base::Task<void> serve_websocket(boost::beast::tcp_stream stream,
                                 boost::beast::http::request<boost::beast::http::string_body> upgrade_request,
                                 std::shared_ptr<WebSocketTask> task, std::size_t message_limit,
                                 std::shared_ptr<BeastWebSocket>& open, const bool& stop_requested);

}  // namespace glimmerbox::engine::server
