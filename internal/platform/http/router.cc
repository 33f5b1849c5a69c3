/*
 * Registers method and path-pattern routes and picks the handler for a request. Handle validates a
 * pattern, splits it into literal segments (percent-decoded once, here) and parameter segments,
 * and refuses any route whose method and segment shape repeat an existing one. Resolve first
 * compares the raw path with its CleanPath form and answers 301 on any difference. Only a clean
 * path is split, decoded and matched against every route, keeping the most specific fit and
 * collecting the other fitting methods for a 405. Serve chains Resolve, the handler's admit check
 * and its serve on the calling thread.
 */
#include "internal/platform/http/router.h"

#include <algorithm>
#include <optional>
#include <set>

namespace tavrin::http {

const ErrorKind kBadPattern{"invalid route pattern"};

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one segment; nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two more characters: in "a%4" (size 3) the escape at index 1 would need index 3,
    // so the segment is refused rather than read past its end.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "%2F" is 2*16+15 = 47, '/', which stays inside its segment because
    // splitting has already happened.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The segments after the leading "/": "/" is {""}, "/a/" is {"a", ""}.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  // Drops the first character unchecked. Handle checks that a pattern begins with "/", and Resolve
  // splits only a path equal to its CleanPath form, which always begins with "/".
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool ValidParamName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Escapes the characters that could end the href attribute or open markup in the redirect body;
// every other byte is copied as is.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Response PlainError(int status, std::string body) {
  Response r = TextResponse(status, std::move(body));
  r.headers.Add("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

// Only the exact texts "." and ".." count as dot segments; escaped dots are not decoded here, and
// segments such as "..c" stay.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." at the root pops nothing, so "/../../x" becomes "/x".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  // When nothing is kept ("/", "//", "/x/..") the result is the root; this return also keeps an
  // empty path away from path.back().
  if (out.empty()) return "/";
  // The input's trailing "/" survives: "/a/b/../" keeps {a} and gives "/a/", while "/a/." ends in
  // "." and gives "/a".
  if (path.back() == '/') out += '/';
  return out;
}

std::vector<Router::RoutePattern> Router::Patterns() const {
  std::vector<RoutePattern> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back({r.method, r.pattern});
  return out;
}

Status Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  auto bad = [&](std::string_view why) {
    return Fail(Error(kBadPattern, "route " + std::string(method) + " " + std::string(pattern) +
                                       ": " + std::string(why)));
  };
  if (method.empty()) return bad("empty method");
  if (!handler.serve) return bad("no handler");
  if (pattern.empty() || pattern[0] != '/') return bad("must begin with /");
  Route route;
  route.method = std::string(method);
  route.pattern = std::string(pattern);
  std::vector<std::string_view> parts = Split(pattern);
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // Only the last segment may be empty, as the trailing "/" of "/dir/" or the single segment of
    // "/".
    if (part.empty() && i + 1 != parts.size()) return bad("empty segment");
    if (part == "." || part == "..") return bad("dot segment");
    Segment seg;
    if (!part.empty() && part.front() == '{') {
      if (part.back() != '}') return bad("unclosed {");
      // "{}" yields an empty name, refused below; a lone "{" already failed the closing check
      // because its back is '{'.
      std::string_view name = part.substr(1, part.size() - 2);
      if (!ValidParamName(name)) return bad("bad parameter name");
      if (!names.emplace(name).second) return bad("repeated parameter name");
      seg.param = true;
      seg.text = std::string(name);
    } else {
      if (part.find_first_of("{}") != std::string_view::npos) return bad("{ inside a segment");
      // Literals are stored decoded, so "/caf%C3%A9" and "/caf%c3%a9" register and match as the
      // same bytes.
      std::optional<std::string> lit = Unescape(part);
      if (!lit) return bad("bad percent escape");
      seg.text = std::move(*lit);
    }
    route.segments.push_back(std::move(seg));
  }
  // Routes clash when method and segment count agree and each position holds two parameters or two
  // equal literals. Names play no part, so "/a/{x}/c" and "/a/{other}/c" clash. Nothing is stored
  // before this check, so a refused route leaves routes_ unchanged.
  for (const Route& other : routes_) {
    if (other.method != route.method || other.segments.size() != route.segments.size()) continue;
    bool same_shape = true;
    for (size_t i = 0; i < route.segments.size() && same_shape; ++i) {
      const Segment& a = route.segments[i];
      const Segment& b = other.segments[i];
      same_shape = a.param == b.param && (a.param || a.text == b.text);
    }
    if (same_shape) return bad("same requests as " + other.pattern);
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return OkStatus();
}

Dispatch Router::Resolve(Request& request) const {
  const std::string& path = request.path;
  // An empty path counts as unclean and redirects to "/".
  std::string clean = path.empty() ? "/" : CleanPath(path);
  if (clean != path) {
    Dispatch d;
    d.answer.status = 301;
    std::string location = clean;
    // An empty query adds no "?", so "/a//b?" redirects to "/a/b".
    if (!request.query.empty()) location += "?" + request.query;
    if (request.method == "GET" || request.method == "HEAD") {
      d.answer.headers.Add("Content-Type", "text/html; charset=utf-8");
      d.answer.body = "<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    d.answer.headers.Add("Location", std::move(location));
    return d;
  }

  std::vector<std::string_view> raw = Split(path);
  std::vector<std::optional<std::string>> segs;
  segs.reserve(raw.size());
  // A malformed escape leaves nullopt, which fits no route, so such a path always gets 404, never
  // 405.
  for (std::string_view r : raw) segs.push_back(Unescape(r));

  auto fits = [&](const Route& route) {
    if (route.segments.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!segs[i]) return false;
      const Segment& s = route.segments[i];
      if (s.param ? segs[i]->empty() : s.text != *segs[i]) return false;
    }
    return true;
  };
  // True when `a` is more specific than `b`; both fit the same path.
  auto more_specific = [](const Route& a, const Route& b) {
    for (size_t i = 0; i < a.segments.size(); ++i) {
      // At the first position where one route has a literal and the other a parameter, the literal
      // wins: for "/y/x", "/y/{b}" beats "/{a}/x".
      if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
    }
    // Two fitting routes of the same shape can only differ in method, since Handle refuses
    // same-method duplicates. A HEAD request then prefers the HEAD route in either registration
    // order.
    return a.method == "HEAD" && b.method != "HEAD";  // same shape: HEAD beats GET
  };

  const bool head = request.method == "HEAD";
  const Route* best = nullptr;
  std::set<std::string, std::less<>> allowed;
  for (const Route& route : routes_) {
    if (!fits(route)) continue;
    bool serves = route.method == request.method || (head && route.method == "GET");
    if (serves) {
      if (!best || more_specific(route, *best)) best = &route;
      continue;
    }
    allowed.insert(route.method);
    // std::set keeps the Allow list sorted and without repeats, e.g. "DELETE, POST, PUT".
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (best) {
    // Cleared so that a request resolved twice, by the server and then through Serve, does not
    // collect its parameters twice.
    request.path_params.clear();
    for (size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].param) {
        request.path_params.emplace_back(best->segments[i].text, std::move(*segs[i]));
      }
    }
    // The handler pointer points into routes_ and stays valid only while no route is added.
    return Dispatch{&best->handler, {}};
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const std::string& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    Dispatch d{nullptr, PlainError(405, "405 method not allowed\n")};
    d.answer.headers.Add("Allow", std::move(allow));
    return d;
  }
  return Dispatch{nullptr, PlainError(404, "404 page not found\n")};
}

Response Router::Serve(Request& request) const {
  Dispatch d = Resolve(request);
  // With no handler, the 301, 404 or 405 answer from Resolve is returned as is.
  if (!d.handler) return std::move(d.answer);
  if (d.handler->admit) {
    if (std::optional<Response> refused = d.handler->admit(request)) return std::move(*refused);
  }
  return d.handler->serve(request);
}

}  // namespace tavrin::http
