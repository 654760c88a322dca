#pragma once
// The request parser of our Beast servers (the engine's transport, the companion server).
// Beast's own request parser stores every field it reads, the fields of a chunked body's
// trailer too, and throws std::length_error from inside the read when one is longer than
// 65,535 bytes: the read's completion never runs, the connection's task never resumes, and
// the socket stays open for good. The head's limit does not cover the trailer. This parser
// bounds the trailer's fields by bytes and all fields by number, and turns anything a field
// could still throw into a parse error (http::error::header_limit), which the server answers
// and closes like any other.
//
// It brings Beast's parser with it: only the units that speak HTTP with Beast include it.
// Together with it, a server reads into a buffer of bounded size (kRequestBufferSlack over the
// head limit), so that no line of the chunked framing can grow the buffer without end either.

#include <cstddef>
#include <exception>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace glimmerbox::base {

// Bytes a request buffer may hold beyond the head limit: room for a chunk's line and a read's
// worth of body, which the parser takes out of the buffer as it comes.
inline constexpr std::size_t kRequestBufferSlack = 64 * 1024;

class GuardedRequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  // `trailer_limit`: bytes of the trailer's field lines together; `field_limit`: fields of the
  // head and the trailer together.
  GuardedRequestParser(std::size_t trailer_limit, std::size_t field_limit)
      : trailer_limit_(trailer_limit), field_limit_(field_limit) {}

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (++fields_ > field_limit_) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (is_header_done()) {
      trailer_bytes_ += name_string.size() + value.size() + 4;  // ": " and the line end
      if (trailer_bytes_ > trailer_limit_) {
        ec = boost::beast::http::error::header_limit;
        return;
      }
    }
    try {
      get().insert(name, name_string, value);
    } catch (const std::exception&) {
      ec = boost::beast::http::error::header_limit;
    }
  }

  const std::size_t trailer_limit_;
  const std::size_t field_limit_;
  std::size_t fields_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace glimmerbox::base
