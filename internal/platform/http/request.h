// The parsed request and the answer value that handlers exchange with the
// HTTP server.
//
// A handler never sees a socket: it gets a Request (method, target, path and
// raw query as sent, headers, path parameters set by the router, a Context
// and a body it reads on demand) and returns a Response. The server owns
// Content-Length, Connection and Transfer-Encoding of every answer; it adds
// Date unless the handler set one.
//
// The server reads a body ahead of a blocking handler up to the route's cap
// (handler.h), so a handler usually reads bytes already held; what lies past
// them is read on demand. A Request is used by one handler thread at a time;
// copies share the body, so a body read through one is gone for all. Headers
// and Response are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace tavrin::http {

// A request body that cannot be read: a broken connection, malformed chunked
// coding, or a read on an I/O thread. A read past the whole-request deadline
// fails with kDeadlineExceeded, one cut short by a forced close with kCanceled.
extern const ErrorKind kBodyRead;  // "read request body"
// A body whose declared length (Content-Length) runs past the reader's cap;
// none of it is read.
extern const ErrorKind kBodyTooLarge;  // "request body too large"

// Header fields in the order received or set; names compare ASCII
// case-insensitively.
class Headers {
 public:
  // The first value of `name`; nullopt when absent. Later repeats are for
  // Values only.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  void Add(std::string name, std::string value);
  // Replaces every earlier value of `name`.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  using Field = std::pair<std::string, std::string>;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Yields the body of one request, piece by piece.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `max` more bytes, fewer only where the body ends (empty once it has).
  virtual Result<std::string> Read(size_t max) = 0;
  // The bytes the body is declared still to hold; nullopt when no length was
  // declared (chunked coding, a fixed text).
  virtual std::optional<uint64_t> Remaining() const { return std::nullopt; }
};

class Request {
 public:
  Request() = default;
  // A request as a test or a wrapping handler builds it: `target` in origin
  // form is split into path and raw query; the body is empty.
  Request(std::string method, std::string_view target);

  std::string method;  // as sent ("GET")
  std::string target;  // request-target as sent
  std::string path;    // path as sent, percent escapes kept; "/" at least
  std::string query;   // raw query without "?"; empty when none
  int version = 11;    // 10 or 11
  Headers headers;
  // Ends on the forced close of the server and once the answer can no longer
  // be delivered (the write deadline).
  Context context;
  // Filled by the router: decoded text per {name} of the matched pattern.
  std::vector<std::pair<std::string, std::string>> path_params;

  // The decoded path parameter; empty when the pattern has no such name.
  std::string_view PathValue(std::string_view name) const;
  // The first value of query parameter `name` in the raw query: pairs split
  // on "&", a pair holding ";" or a malformed percent escape skipped, "+" read
  // as a space. Nullopt when absent.
  std::optional<std::string> QueryValue(std::string_view name) const;

  // Reads on through the body: at most cap + 1 bytes, so that a result longer
  // than cap tells the caller the body runs past it. A body declared to hold
  // more than cap bytes fails at once with kBodyTooLarge, unread. The first
  // read of a body sent with "Expect: 100-continue" lets the client go on
  // (unless the server has already read it ahead). Must not be called from a
  // handler that runs on an I/O thread.
  Result<std::string> ReadBody(size_t cap);

  // Replaces the body source; `SetBody` serves a fixed text (tests, wrappers).
  void SetBodySource(std::shared_ptr<BodySource> body) { body_ = std::move(body); }
  void SetBody(std::string body);

 private:
  std::shared_ptr<BodySource> body_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Close the connection after this answer (e.g. a body refused part-way).
  bool close = false;
};

// "text/plain; charset=utf-8" answer with the given body.
Response TextResponse(int status, std::string body);

}  // namespace tavrin::http
