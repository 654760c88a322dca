// Asio's non-template code (the scheduler, the reactor, socket and timer operations) compiled
// once for the whole program. Every target that uses Asio links this library and builds with
// BOOST_ASIO_SEPARATE_COMPILATION, so no other unit compiles that code again: it was a large
// share of the compile time of each unit using the runtime.
#include <boost/asio/impl/src.hpp>
