// Beast's non-template code (the HTTP field table and parser, the WebSocket handshake's SHA-1
// and base64, permessage-deflate's zlib) compiled once for the whole program. Every target
// links this library and builds with BOOST_BEAST_SEPARATE_COMPILATION, so the units that
// speak HTTP or WebSocket with Beast (the engine's transport, the companion server, the
// streaming transcription client, the tests' loopback client and the tests and benchmarks
// beside them) no longer each generate it again: about 100 KB of code and 6 CPU-seconds in
// the engine's transport batch alone.
#include <boost/beast/src.hpp>
