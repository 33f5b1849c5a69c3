// The router on request paths as the server hands them over: first line
// "METHOD path", the rest ignored. Routes are shaped like the game API's and
// built once per process.
#include "internal/platform/http/router.h"

#include <string>
#include <string_view>

#include "fuzz/fuzz.h"

namespace {

// Routes shaped like the game API's; the router is only read once built.
const tavrin::http::Router& GameRoutes() {
  static const tavrin::http::Router router = [] {
    namespace http = tavrin::http;
    http::Router r;
    auto ok = [](http::Request&) { return http::Response{}; };
    for (const char* pattern :
         {"/healthz", "/v1/games/{gameID}/archives/{playerID}/{slot}",
          "/v1/games/{gameID}/archives/{playerID}", "/v1/games/{gameID}/events",
          "/v1/games/{gameID}/events/{eventID}/retry", "/v1/games/{gameID}/gift-codes/{code}",
          "/v1/games/{gameID}/leaderboards/{field}/players/{playerID}", "/v1/games/x/",
          "/files/{name}/"}) {
      FUZZ_CHECK(r.Handle("GET", pattern, ok).has_value());
      FUZZ_CHECK(r.Handle("PUT", pattern, ok).has_value());
    }
    return r;
  }();
  return router;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  namespace http = tavrin::http;
  const http::Router& router = GameRoutes();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\n'));
  const size_t space = input.find(' ');
  if (space == std::string_view::npos) return 0;

  http::Request request;
  request.method = std::string(input.substr(0, space));
  request.target = std::string(input.substr(space + 1));
  const size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  const http::Dispatch d = router.Resolve(request);
  if (d.handler == nullptr) {
    FUZZ_CHECK(d.answer.status == 301 || d.answer.status == 404 || d.answer.status == 405);
  }
  return 0;
}
