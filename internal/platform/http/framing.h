// The request framing the server refuses at header time, before routing.
//
// Beast already refuses differing Content-Length values and a Content-Length
// beside a chunked coding. It takes a request whose codings do not end in
// one chunked as having no body, though, and keeps a Content-Length that
// follows such a coding; a proxy in front may frame either differently, and
// then the body reaches us as a request of its own. Pure; safe for
// concurrent use.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

namespace tavrin::http {

// True when the request in `parser`, whose headers are done, has a
// Transfer-Encoding that does not end in a single chunked, or one beside a
// Content-Length.
template <class Body, class Allocator>
bool AmbiguousFraming(const boost::beast::http::parser<true, Body, Allocator>& parser) {
  // Beast has refused a Content-Length beside a chunked coding, in either
  // order; so only a request framed otherwise needs the look-up.
  if (parser.chunked()) return false;
  const auto& msg = parser.get();
  return msg.find(boost::beast::http::field::transfer_encoding) != msg.end();
}

}  // namespace tavrin::http
