// How the server reads a request's body: the asynchronous read on the I/O
// thread, and the BodySource a handler reads through.
//
// Before a blocking handler runs, the session reads the body ahead, on its
// I/O thread, up to the handler's cap (handler.h): a client that stalls
// mid-upload then holds a connection and at most cap + 1 bytes, but no worker
// thread and none of the slots a handler takes. What lies past the bytes read
// ahead (a handler reading beyond its declared cap, the drain after an
// answer) goes through the same read, on demand. Beast's parser decodes the
// chunked coding for both; caps are judged by the reader (Request::ReadBody
// and the handler), never here.
//
// ReadBodyAsync runs on the connection's I/O thread only. A SessionBody is
// filled there before its handler is submitted and afterwards used by that
// handler's thread alone.
#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/errors/error.h"
#include "internal/platform/http/framing.h"
#include "internal/platform/http/request.h"

namespace tavrin::http {

// The largest piece one read of the body asks the stream for.
inline constexpr size_t kBodyChunk = 64 * 1024;

// Reads body bytes through `parser` until the body ends or `max` bytes are
// held, then calls `done` with the error (none on success) and the bytes
// read. The parser is fed here, not inside a composed read, so that whatever
// it throws is thrown inside the completion `wrap` made: `wrap(f)` returns
// the completion handed to the stream, which runs `f` (the caller catches
// there). A buffer full before the parser can go on (a chunk line or
// trailer section longer than it) fails with error::buffer_overflow.
// `stream`, `buffer` and `parser` must stay alive until `done` runs (the
// caller's completion keeps their owner alive).
template <class Stream, class Wrap>
void ReadBodyAsync(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                   size_t max, Wrap wrap,
                   std::function<void(boost::system::error_code, std::string)> done,
                   std::shared_ptr<std::string> out = nullptr) {
  namespace bhttp = boost::beast::http;
  if (!out) out = std::make_shared<std::string>();
  boost::system::error_code ec;
  while (buffer.size() > 0 && !parser.is_done() && out->size() < max) {
    const size_t old = out->size();
    const size_t want = std::min(max - old, kBodyChunk);
    out->resize(old + want);
    auto& body = parser.get().body();
    body.data = out->data() + old;
    body.size = want;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    out->resize(old + (want - body.size));
    body.data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) break;
  }
  if (ec || parser.is_done() || out->size() >= max) return done(ec, std::move(*out));
  if (buffer.size() >= buffer.max_size()) {
    return done(bhttp::error::buffer_overflow, std::move(*out));
  }
  const size_t room = std::min(buffer.max_size() - buffer.size(), kBodyChunk);
  stream.async_read_some(buffer.prepare(room),
                         wrap([&stream, &buffer, &parser, max, wrap, out, done = std::move(done)](
                                  boost::system::error_code ec, size_t n) mutable {
                           buffer.commit(n);
                           // A body of known length or chunked is cut short by the end of the
                           // stream, as Beast's own read reports it.
                           if (ec == boost::asio::error::eof) ec = bhttp::error::partial_message;
                           if (ec) return done(ec, std::move(*out));
                           ReadBodyAsync(stream, buffer, parser, max, std::move(wrap),
                                         std::move(done), std::move(out));
                         }));
}

// The body as a handler reads it: first the bytes the session read ahead,
// then, on demand, the rest through `more`.
class SessionBody : public BodySource {
 public:
  // Reads up to `max` more bytes from the connection, waiting for them.
  using ReadMore = std::function<Result<std::string>(size_t max)>;

  // `length`: the declared Content-Length; nullopt for a chunked body.
  SessionBody(ReadMore more, std::optional<uint64_t> length)
      : more_(std::move(more)), length_(length) {}

  // The bytes read ahead; `complete` when they end the body. A `failure`
  // (the read ahead failed) is what a read past those bytes returns.
  void Prime(std::string bytes, bool complete, std::optional<Error> failure = std::nullopt);

  Result<std::string> Read(size_t max) override;
  std::optional<uint64_t> Remaining() const override;

 private:
  ReadMore more_;
  const std::optional<uint64_t> length_;
  uint64_t given_ = 0;  // bytes handed to the reader so far
  std::string ready_;
  size_t pos_ = 0;  // first byte of ready_ not yet handed out
  bool complete_ = false;
  std::optional<Error> failure_;
};

}  // namespace tavrin::http
