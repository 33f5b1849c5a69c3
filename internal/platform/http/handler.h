// What the HTTP server hands a request to.
//
// The server asks its Dispatcher, on an I/O thread, which Handler serves a
// request; the Dispatcher may instead answer at once (the router's 301, 404
// and 405). A Handler's `admit` check, when it has one, then runs on the same
// thread on the request's head. A Handler marked kInline runs on the I/O
// thread and must neither block nor read the body (cheap fixed answers such
// as health); every other handler runs on the server's worker pool (see
// worker_pool.h), once the server has read its body up to the handler's
// `body_cap`.
//
// Dispatchers and handlers are shared by every request at once and must be
// safe for concurrent use; a Dispatcher outlives the servers that use it.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "internal/platform/http/request.h"

namespace tavrin::http {

using HandlerFunc = std::function<Response(Request&)>;
// A check of a request's head: nullopt admits the request, a Response
// refuses it and is its answer.
using AdmitFunc = std::function<std::optional<Response>(const Request&)>;

enum class Execution {
  kBlocking,  // worker pool: may wait on stores, locks and outbound calls
  kInline,    // I/O thread: returns at once, never reads the body
};

struct Handler {
  HandlerFunc serve;
  Execution execution = Execution::kBlocking;
  // The most body the handler reads. A blocking handler runs only once the
  // server holds the whole body or cap + 1 bytes of it (or the read failed),
  // so an upload that stalls waits on the I/O thread, not on a worker, and
  // holds at most that much. A body declared longer than the cap is not
  // read (Request::ReadBody refuses it). 0: the handler runs at once and
  // reads what it wants on demand, holding its worker meanwhile.
  size_t body_cap = 0;
  // The checks that need only the head (a credential in a header): run on the
  // I/O thread once the route is found, before "100 Continue" is sent and
  // before any body byte is read, so a refused client costs neither a body
  // read nor a worker. It must not block, do I/O or wait on a lock. A refused
  // request whose body has not come whole with its head is not drained: the
  // connection closes after the answer. Router::Serve runs it before `serve`;
  // `serve` itself may take the request as admitted. Empty: admits all.
  AdmitFunc admit = nullptr;
};

// A Dispatcher's choice: the handler to run, or (when null) `answer`.
struct Dispatch {
  const Handler* handler = nullptr;  // owned by the Dispatcher
  Response answer;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Runs on an I/O thread and must not block. May fill request.path_params.
  virtual Dispatch Resolve(Request& request) const = 0;
};

// Serves every request with one handler.
class SingleHandler : public Dispatcher {
 public:
  explicit SingleHandler(Handler handler) : handler_(std::move(handler)) {}
  Dispatch Resolve(Request&) const override { return Dispatch{&handler_, {}}; }

 private:
  Handler handler_;
};

}  // namespace tavrin::http
