// The platform's signed request check on fuzzed headers and body, with a
// fixed clock: header lines "Name: value" up to an empty line, then the body.
// A request passes only with a fresh timestamp, the expected identity and
// type, and the HMAC of what it carries; what Signed writes always passes,
// and only within 300 s.
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/platform/http/request.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/time/time.h"
#include "internal/transport/transport.h"

namespace {

namespace transport = tavrin::transport;

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kSecret = "fuzz secret";
constexpr std::string_view kIdentity = "machine-a";
constexpr std::string_view kType = "self_game";

// A decimal int64 with at most one sign, whole text.
bool ParsesAsInt64(std::string_view s, int64_t* v) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tavrin::http::Headers headers;
  for (;;) {
    const size_t eol = input.find('\n');
    const std::string_view line = input.substr(0, eol);
    input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  const std::string_view body = input;
  const auto clock = tavrin::FakeClock::AtUnixSeconds(kNow);

  if (transport::Verify(headers, kSecret, kIdentity, kType, body, clock)) {
    const std::string_view ts = headers.Get(transport::kTimestampHeader).value_or("");
    int64_t sent = 0;
    FUZZ_CHECK(ParsesAsInt64(ts, &sent));
    FUZZ_CHECK(sent >= kNow - 300 && sent <= kNow + 300);
    FUZZ_CHECK(headers.Get(transport::kGameIDHeader) == kIdentity);
    FUZZ_CHECK(headers.Get(transport::kGameTypeHeader) == kType);
    FUZZ_CHECK(Lower(headers.Get(transport::kSignatureHeader).value_or("")) ==
               transport::Signature(kSecret, kIdentity, ts, body));
  }

  // What the relay itself signs verifies, over the same bytes and in time only.
  tavrin::httpclient::Request req;
  for (const auto& [name, value] : headers.fields()) req.headers.emplace_back(name, value);
  transport::Signed(req, kSecret, kIdentity, kType, "event-1", body, clock);
  tavrin::http::Headers sent;
  for (const auto& [name, value] : req.headers) sent.Add(name, value);
  FUZZ_CHECK(transport::Verify(sent, kSecret, kIdentity, kType, body, clock));
  const auto late = tavrin::FakeClock::AtUnixSeconds(kNow + 301);
  FUZZ_CHECK(!transport::Verify(sent, kSecret, kIdentity, kType, body, late));
  if (!body.empty()) {
    std::string changed(body);
    changed[0] = static_cast<char>(changed[0] ^ 1);
    FUZZ_CHECK(!transport::Verify(sent, kSecret, kIdentity, kType, changed, clock));
  }
  return 0;
}
