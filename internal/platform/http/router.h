// Method and path-pattern router.
//
// A pattern is a path of "/"-separated segments; a segment is a literal or
// "{name}", which matches one non-empty path segment and yields its
// percent-decoded text (so "p%2Fq" is one segment "p/q"). A pattern matches
// the whole path; a trailing "/" is a segment of its own. Literals compare
// after percent-decoding. Of the patterns that fit, the most specific wins
// whatever the order of registration: at the first segment where two differ,
// a literal beats "{name}". A GET pattern also serves HEAD.
//
// Before matching, a path that is not clean (repeated "/", "." or ".."
// segments) is redirected, 301, to its clean form. A path that only patterns
// of other methods fit gets 405 with "Allow"; one that none fits, 404.
//
// Routes are added at start-up, from one thread; afterwards the router is
// read-only and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/http/handler.h"

namespace tavrin::http {

// A pattern that is malformed, repeats one, or overlaps one with neither more
// specific.
extern const ErrorKind kBadPattern;  // "invalid route pattern"

class Router : public Dispatcher {
 public:
  // `method` is matched exactly ("GET", "POST", ...). Pattern syntax: begins
  // with "/", no empty segment but a trailing one, "{name}" whole segments
  // with distinct names of letters, digits and "_".
  Status Handle(std::string_view method, std::string_view pattern, Handler handler);
  Status Handle(std::string_view method, std::string_view pattern, HandlerFunc serve,
                Execution execution = Execution::kBlocking) {
    return Handle(method, pattern, Handler{.serve = std::move(serve), .execution = execution});
  }

  Dispatch Resolve(Request& request) const override;

  // Resolves, checks (Handler::admit) and runs the handler on the calling
  // thread: for a handler that passes an already admitted request on to this
  // router.
  Response Serve(Request& request) const;

  struct RoutePattern {
    std::string method;
    std::string pattern;  // as registered
  };
  // Every route, in the order added; for checks that a route list is complete.
  std::vector<RoutePattern> Patterns() const;

 private:
  struct Segment {
    bool param = false;
    std::string text;  // decoded literal, or the parameter name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
  };

  std::vector<Route> routes_;
};

// The clean form of an absolute path: repeated "/" joined, "." and ".."
// resolved (".." above the root dropped), a trailing "/" kept.
std::string CleanPath(std::string_view path);

}  // namespace tavrin::http
