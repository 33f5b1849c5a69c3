// How the server reads a request's body: the reads of what has arrived, the
// BodyReader that fills a body on the I/O thread, and the BodySource a
// handler reads through.
//
// Before a blocking handler runs, the session reads the body ahead, on its
// I/O thread, up to the handler's cap (handler.h): a client that stalls
// mid-upload then holds a connection and the bytes it sent, but no worker
// thread and none of the slots a handler takes. What lies past the bytes read
// ahead (a handler reading beyond its declared cap, the drain after an
// answer) goes through the same reader, on demand. Beast's parser decodes the
// chunked coding for both; caps are judged by the reader's caller
// (Request::ReadBody and the handler), never here.
//
// Memory follows the bytes: a plain socket is read into the loop's scratch
// buffer and only what arrived is copied on, so a connection that waits
// holds no read block; a body grows by the bytes decoded, never by a
// zero-filled block; the drain keeps nothing. Every byte a body holds is
// covered by a Charge on the server's BodyBudget (budget.h) first: at the
// budget the reader waits, its socket unread, until bytes come back or the
// caller cancels it. A chunked body's wire bytes (sizes, extensions, line
// ends) are held to twice its decoded bytes asked for plus kChunkSlack: past
// that the read fails with bhttp::error::body_limit, which costs a client
// its bytes' worth of parsing, not its chunks'.
//
// A BodyReader and everything it is given run on the connection's I/O
// thread only. A SessionBody is filled there before its handler is submitted
// and afterwards used by that handler's thread alone.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/platform/errors/error.h"
#include "internal/platform/http/budget.h"
#include "internal/platform/http/framing.h"
#include "internal/platform/http/request.h"

namespace tavrin::http {

// The largest piece one read of the body asks the stream for, and the size
// of each loop's scratch buffer.
inline constexpr size_t kBodyChunk = 64 * 1024;
// Wire bytes a chunked body may use past twice its decoded bytes.
inline constexpr size_t kChunkSlack = 64 * 1024;

// Appends to `buffer` up to `max` bytes that have already arrived, through
// `scratch`; 0 with would_block when none has. Any other stream (TLS) never
// reads here: its records are read through ReadLater.
size_t ReadNow(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, size_t max,
               std::span<char> scratch, boost::system::error_code& ec);
template <class Stream>
size_t ReadNow(Stream&, boost::beast::flat_buffer&, size_t, std::span<char>,
               boost::system::error_code& ec) {
  ec = boost::asio::error::would_block;
  return 0;
}

// Waits for bytes, then appends up to `max` of them to `buffer` and calls
// `done(ec, n)`. A plain socket holds no buffer while it waits; a TLS
// stream decrypts into at most one record's room. `buffer` and `scratch`
// must outlive the wait.
template <class Done>
void ReadLater(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, size_t max,
               std::span<char> scratch, Done done) {
  socket.async_wait(boost::asio::socket_base::wait_read,
                    [&socket, &buffer, max, scratch,
                     done = std::move(done)](boost::system::error_code ec) mutable {
                      if (ec) return done(ec, size_t{0});
                      size_t n = ReadNow(socket, buffer, max, scratch, ec);
                      if (ec == boost::asio::error::would_block) {
                        return ReadLater(socket, buffer, max, scratch, std::move(done));
                      }
                      done(ec, n);
                    });
}

inline constexpr size_t kTLSRecord = 16 * 1024;

template <class Stream, class Done>
void ReadLater(Stream& stream, boost::beast::flat_buffer& buffer, size_t max, std::span<char>,
               Done done) {
  stream.async_read_some(
      buffer.prepare(std::min(max, kTLSRecord)),
      [&buffer, done = std::move(done)](boost::system::error_code ec, size_t n) mutable {
        buffer.commit(n);
        done(ec, n);
      });
}

// The wire bytes of one request's chunked body, against what its reader
// has asked for.
class WireMeter {
 public:
  // A new request's body.
  void Reset() { *this = WireMeter(); }
  // A read that may take up to `max` more decoded bytes.
  void Allow(uint64_t max) { allowed_ = std::max(allowed_, 2 * (taken_ + max) + kChunkSlack); }
  // `used` wire bytes gave `decoded` bytes; false past the allowance.
  bool Count(uint64_t used, uint64_t decoded) {
    wire_ += used;
    taken_ += decoded;
    return wire_ <= allowed_;
  }

 private:
  uint64_t wire_ = 0;
  uint64_t taken_ = 0;
  uint64_t allowed_ = 0;
};

// Reads one connection's bodies; owned by its session, one read at a time.
template <class Stream>
class BodyReader final : public BudgetWaiter {
 public:
  using Done = std::function<void(boost::system::error_code, std::string, Charge)>;
  using Drained = std::function<void(boost::system::error_code)>;

  // Runs `f`, dealing with whatever it throws (the session's fault path).
  using Shield = std::function<void(const std::function<void()>& f)>;

  // `scratch` is the loop's (shared by its connections, used only between
  // two events); `loop` names it in `budget`. What the parser throws from a
  // read's own completion goes to `shield`; from Read and Drain, to their
  // caller.
  BodyReader(Stream& stream, boost::beast::flat_buffer& buffer, BodyBudget& budget, size_t loop,
             std::span<char> scratch, Shield shield)
      : stream_(stream),
        buffer_(buffer),
        budget_(budget),
        loop_(loop),
        scratch_(scratch),
        shield_(std::move(shield)) {}
  ~BodyReader() { budget_.Cancel(*this); }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Before the first read of each request's body.
  void NewBody() { meter_.Reset(); }

  // Reads body bytes through `parser` until the body ends or `max` bytes are
  // held, then calls `done` with the error (none on success; body_limit past
  // the wire allowance), the bytes and the Charge that covers them; at once
  // when the buffer already holds them. `keep` is held until then (the
  // session, which owns this reader and `parser`).
  void Read(RequestParser& parser, size_t max, std::shared_ptr<void> keep, Done done) {
    Start(parser, max, std::move(keep));
    done_ = std::move(done);
    Run();
  }

  // Reads and throws away at most `max` more bytes of the body; `done` gets
  // no error once it has ended, body_limit when more remains.
  void Drain(RequestParser& parser, size_t max, std::shared_ptr<void> keep, Drained done) {
    Start(parser, max, std::move(keep));
    drained_ = std::move(done);
    Run();
  }

  // A read waiting for the budget ends with operation_aborted; a wait on
  // the socket is ended by cancelling the socket.
  void Cancel() {
    if (!is_linked()) return;
    budget_.Cancel(*this);
    Finish(boost::asio::error::operation_aborted);
  }

  bool waiting_for_budget() const { return is_linked(); }

 private:
  void Start(RequestParser& parser, size_t max, std::shared_ptr<void> keep) {
    parser_ = &parser;
    max_ = max;
    keep_ = std::move(keep);
    out_.clear();
    got_ = 0;
    charge_ = budget_.NewCharge();
    parser.eager(true);
    meter_.Allow(max);
  }

  bool draining() const { return static_cast<bool>(drained_); }

  void Granted() override {
    std::shared_ptr<void> keep = keep_;  // the session outlives its own fault
    shield_([this] { Run(); });
  }

  // Step, leaving no read behind when the parser throws: the session then
  // answers or closes, and nothing would complete this one.
  void Run() {
    try {
      Step();
    } catch (...) {
      done_ = nullptr;
      drained_ = nullptr;
      charge_.Release();
      keep_.reset();  // the caller holds the session
      throw;
    }
  }

  void Step() {
    namespace bhttp = boost::beast::http;
    for (;;) {
      if (parser_->is_done() || got_ >= max_) return Finish({});
      size_t want = std::min(max_ - got_, kBodyChunk);
      if (auto left = parser_->content_length_remaining(); left && !parser_->chunked()) {
        want = static_cast<size_t>(std::min<uint64_t>(want, *left));
      }
      if (!draining() && charge_.bytes() < got_ + want) {
        auto declared = parser_->content_length();
        bool small = declared ? *declared <= kSmallBody : got_ + want <= kSmallBody;
        if (!budget_.GrowOrWait(loop_, charge_, got_ + want - charge_.bytes(), small, *this)) {
          Trim();
          return;  // Granted resumes
        }
      }
      if (buffer_.size() > 0) {
        boost::system::error_code ec;
        bool progress = Parse(want, ec);
        if (ec) return Finish(ec);
        if (progress) continue;
      }
      if (buffer_.size() >= buffer_.max_size()) return Finish(bhttp::error::buffer_overflow);
      const size_t room = std::min(want, buffer_.max_size() - buffer_.size());
      boost::system::error_code ec;
      ReadNow(stream_, buffer_, room, scratch_, ec);
      if (!ec) continue;
      if (ec != boost::asio::error::would_block) return Finish(ec);
      Trim();
      ReadLater(stream_, buffer_, room, scratch_,
                [this, keep = keep_](boost::system::error_code rec, size_t) {
                  shield_([&] {
                    if (rec) return Finish(rec);
                    Run();
                  });
                });
      return;
    }
  }

  // A connection that waits keeps no read block: thousands of stalled
  // uploads would each hold the last one.
  void Trim() {
    if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.shrink_to_fit();
  }

  // Decodes what the buffer holds, up to `want` bytes; false when it held
  // too little to go on.
  bool Parse(size_t want, boost::system::error_code& ec) {
    // Decoded bytes never outnumber the wire bytes they came in.
    const size_t room = std::min(want, buffer_.size());
    bool progress = false;
    if (draining()) {
      Decode(scratch_.data(), std::min(room, scratch_.size()), ec, progress);
      return progress;
    }
    const size_t old = out_.size();
    if (out_.capacity() < old + room && old + room > kSmallBody) {
      // A large body is given its declared length at once: growing by
      // doubling copies it again and again and maps and unmaps its pages,
      // which stalls every thread of the process. The pages are touched
      // only as bytes arrive.
      const auto declared = parser_->content_length();
      if (declared && !parser_->chunked()) {
        out_.reserve(static_cast<size_t>(std::min<uint64_t>(*declared, max_)));
      }
    }
    // Not zero-filled: the parser writes every byte kept.
    std::exception_ptr thrown;
    out_.resize_and_overwrite(old + room, [&](char* data, size_t) {
      size_t decoded = 0;
      try {
        decoded = Decode(data + old, room, ec, progress);
      } catch (...) {
        thrown = std::current_exception();
      }
      return old + decoded;
    });
    if (thrown) std::rethrow_exception(thrown);
    return progress;
  }

  // Decodes into `into`, up to `size` bytes; the bytes decoded.
  size_t Decode(char* into, size_t size, boost::system::error_code& ec, bool& progress) {
    namespace bhttp = boost::beast::http;
    auto& body = parser_->get().body();
    body.data = into;
    body.size = size;
    const size_t asked = body.size;
    struct Detach {
      bhttp::buffer_body::value_type& body;
      ~Detach() {
        body.data = nullptr;
        body.size = 0;
      }
    };
    size_t decoded = 0;
    {
      Detach detach{body};
      while (buffer_.size() > 0 && body.size > 0 && !parser_->is_done()) {
        const size_t before = body.size;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (used > 0) progress = true;
        if (parser_->chunked() && !meter_.Count(used, before - body.size)) {
          ec = bhttp::error::body_limit;
          break;
        }
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec || used == 0) break;
      }
      decoded = asked - body.size;
    }
    got_ += decoded;
    return decoded;
  }

  void Finish(boost::system::error_code ec) {
    namespace bhttp = boost::beast::http;
    std::shared_ptr<void> keep = std::move(keep_);
    // A body of known length or chunked is cut short by the end of the
    // stream, as Beast's own read reports it.
    if (ec == boost::asio::error::eof) ec = bhttp::error::partial_message;
    if (draining()) {
      Drained done = std::move(drained_);
      drained_ = nullptr;
      if (!ec && !parser_->is_done()) ec = bhttp::error::body_limit;
      return done(ec);
    }
    charge_.Shrink(out_.size());
    Done done = std::move(done_);
    done_ = nullptr;
    done(ec, std::move(out_), std::move(charge_));
  }

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  BodyBudget& budget_;
  const size_t loop_;
  const std::span<char> scratch_;
  const Shield shield_;
  RequestParser* parser_ = nullptr;
  size_t max_ = 0;
  size_t got_ = 0;  // decoded bytes of this read
  std::string out_;
  Charge charge_;
  WireMeter meter_;
  std::shared_ptr<void> keep_;
  Done done_;
  Drained drained_;
};

// The body as a handler reads it: first the bytes the session read ahead,
// then, on demand, the rest through `more`.
class SessionBody : public BodySource {
 public:
  // Reads up to `max` more bytes from the connection, waiting for them.
  using ReadMore = std::function<Result<std::string>(size_t max)>;

  // `length`: the declared Content-Length; nullopt for a chunked body.
  SessionBody(ReadMore more, std::optional<uint64_t> length)
      : more_(std::move(more)), length_(length) {}

  // The bytes read ahead and the Charge that covers them, given back once
  // they are handed out; `complete` when they end the body. A `failure`
  // (the read ahead failed) is what a read past those bytes returns.
  void Prime(std::string bytes, bool complete, std::optional<Error> failure = std::nullopt,
             Charge charge = Charge());

  Result<std::string> Read(size_t max) override;
  std::optional<uint64_t> Remaining() const override;

 private:
  ReadMore more_;
  const std::optional<uint64_t> length_;
  uint64_t given_ = 0;  // bytes handed to the reader so far
  std::string ready_;
  Charge charge_;   // covers ready_
  size_t pos_ = 0;  // first byte of ready_ not yet handed out
  bool complete_ = false;
  std::optional<Error> failure_;
};

}  // namespace tavrin::http
