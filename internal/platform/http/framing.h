// The request framing the server refuses at header time, before routing.
//
// Beast already refuses differing Content-Length values and a Content-Length
// beside a chunked coding. It takes a request whose codings do not end in
// one chunked as having no body, though, keeps a Content-Length that follows
// such a coding, and reads a list whose last element is malformed ("chunked
// x", "chunked;a=b") up to that element only; a proxy in front may frame any
// of these differently, and then the body reaches us as a request of its
// own. So a request with a Transfer-Encoding passes only when its codings,
// read here by the list rule, are bare tokens ending in a single chunked;
// other codings before it ("gzip, chunked") pass, since the chunked coding
// alone frames the body and the handler sees the rest undecoded. Line
// endings and folded fields are checked on the raw bytes, before Beast reads
// them (server.cc). Pure; safe for concurrent use.
//
// RequestParser is Beast's request parser with the limits Beast leaves out:
// its header_limit does not count the trailer section or a chunk's
// extensions, and its field storage throws std::length_error for a name or
// value over 65 533 bytes, which a trailer field reaches. One parser per
// message, used by one thread at a time.
#pragma once

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <string_view>

namespace tavrin::http {

// Refuses, with error::header_limit, a header section over `limit` bytes
// (Beast's own count), a header field Beast cannot store, a chunk extension
// over `limit` bytes, and a last chunk's extension and trailer section over
// `limit` bytes together (each field counted as "name: value" and its line
// end). Trailer fields are not kept: nothing reads them.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  explicit RequestParser(size_t limit) : limit_(limit) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
    body_limit(boost::none);  // each route's cap decides
  }

 private:
  // basic_fields throws past this many bytes of a name or a value.
  static constexpr size_t kMaxStored = 65533;

  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (!is_header_done()) {
      if (name.size() > kMaxStored || value.size() > kMaxStored) {
        ec = boost::beast::http::error::header_limit;
        return;
      }
      get().insert(f, name, value);
      return;
    }
    Spend(name.size() + value.size() + 4, ec);
  }

  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::system::error_code& ec) override {
    // The last chunk's extensions open the trailer section's count.
    trailer_ = 0;
    Spend(extensions.size(), ec);
    if (size != 0) trailer_ = 0;
  }

  void Spend(size_t n, boost::system::error_code& ec) {
    trailer_ += n;
    if (trailer_ > limit_) ec = boost::beast::http::error::header_limit;
  }

  const size_t limit_;
  size_t trailer_ = 0;  // bytes of the current chunk line's extensions, then of the trailer
};

namespace framing_detail {

inline bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool IsListSpace(char c) { return c == ' ' || c == '\t'; }

// Reads one field value's list elements on from `chunked` (whether the last
// coding read was chunked); false at a malformed element, or at any coding
// after a chunked one, which would leave the body's end to the close.
inline bool ReadCodings(std::string_view value, bool& chunked) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!element.empty() && IsListSpace(element.front())) element.remove_prefix(1);
    while (!element.empty() && IsListSpace(element.back())) element.remove_suffix(1);
    if (element.empty()) continue;  // the list rule allows empty elements
    for (char c : element) {
      if (!IsTokenChar(c)) return false;
    }
    if (chunked) return false;
    chunked = boost::beast::iequals(element, "chunked");
  }
  return true;
}

}  // namespace framing_detail

// True when the request in `parser`, whose headers are done, has a
// Transfer-Encoding that is not a list of bare codings ending in a single
// chunked, one beside a Content-Length (Beast refuses that beside chunked,
// and never marks a request chunked that has it), or one in an HTTP/1.0
// request (whose framing RFC 9112 says to treat as faulty).
template <class Body, class Allocator>
bool AmbiguousFraming(const boost::beast::http::parser<true, Body, Allocator>& parser) {
  namespace bhttp = boost::beast::http;
  const auto& msg = parser.get();
  auto [first, end] = msg.equal_range(bhttp::field::transfer_encoding);
  if (first == end) return false;
  if (msg.version() != 11) return true;
  bool chunked = false;
  for (auto it = first; it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    if (!framing_detail::ReadCodings(value, chunked)) return true;
  }
  return !chunked || !parser.chunked();
}

}  // namespace tavrin::http
