// Asio's TLS code, compiled once: the foundation builds Asio with
// BOOST_ASIO_SEPARATE_COMPILATION (see glimmerbox-base/src/asio_impl.cpp), which leaves the
// OpenSSL layer to the first component that uses it. The streaming transcription client is
// that component; a second user should move this unit into the foundation with OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
