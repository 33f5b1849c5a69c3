// Benchmark of the server's framing check, not a test. Parses three typical
// requests (a guarded GET, a POST with Content-Length, a chunked POST) with
// the server's parser, many times each, alone and followed by the check,
// then times the check by itself on a parsed request, and prints nanoseconds
// per request and the check's share of the header parse. Best of 5 rounds.
//
// Usage: tavrin-bench-http-framing [ITERATIONS [SAMPLE]]
// ITERATIONS a loop (default 1000000); SAMPLE (0-2) runs that request only,
// for an instruction count under callgrind.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/platform/http/framing.h"

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

struct Sample {
  const char* name;
  std::string text;
};

// Out of line, so that the compiler cannot hoist the check out of the loop
// and a profiler sees it as a function of its own.
[[gnu::noinline]] bool Check(const Parser& p) { return tavrin::http::AmbiguousFraming(p); }

// Parses the headers as the server does: a fresh parser, its limits, one put.
[[gnu::noinline]] bool ParseHeader(std::optional<Parser>& p, const std::string& text) {
  p.emplace();
  p->header_limit(16384);
  p->body_limit(boost::none);
  boost::system::error_code ec;
  p->put(boost::asio::buffer(text), ec);
  return !ec && p->is_header_done();
}

double NsPer(Clock::duration d, long n) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
         static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000000L;
  const std::string head =
      "Host: 127.0.0.1:8080\r\nUser-Agent: wrk\r\nAccept: */*\r\n"
      "Authorization: Bearer bench-only-not-a-secret-0123456789abcdef\r\n"
      "X-Request-Id: 0f8e2c1a-6d3b-4e55-9a10-5b7c2e9d4f31\r\n";
  const Sample samples[] = {
      {"GET, no body", "GET /v1/bench/archives/p1/slot1 HTTP/1.1\r\n" + head + "\r\n"},
      {"POST, Content-Length", "POST /v1/bench/stamina/reward HTTP/1.1\r\n" + head +
                                   "Content-Type: application/json\r\nContent-Length: 48\r\n\r\n"},
      {"POST, chunked", "POST /v1/bench/stamina/reward HTTP/1.1\r\n" + head +
                            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  std::optional<Parser> p;
  long sink = 0;
  int only = argc > 2 ? std::atoi(argv[2]) : -1;
  for (int k = 0; k < 3; ++k) {
    if (only >= 0 && k != only) continue;
    const Sample& s = samples[k];
    double parse = 1e300, both = 1e300, check = 1e300;
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      for (long i = 0; i < n; ++i) sink += ParseHeader(p, s.text);
      auto t1 = Clock::now();
      for (long i = 0; i < n; ++i) sink += ParseHeader(p, s.text) && !Check(*p);
      auto t2 = Clock::now();
      ParseHeader(p, s.text);
      for (long i = 0; i < n; ++i) sink += Check(*p);
      auto t3 = Clock::now();
      parse = std::min(parse, NsPer(t1 - t0, n));
      both = std::min(both, NsPer(t2 - t1, n));
      check = std::min(check, NsPer(t3 - t2, n));
    }
    std::printf("%-22s parse %7.1f ns, parse+check %7.1f ns, check alone %5.1f ns (%.1f%%)\n",
                s.name, parse, both, check, 100.0 * check / parse);
  }
  if (sink == 42) std::printf("\n");  // keeps the loops' results alive
  return 0;
}
