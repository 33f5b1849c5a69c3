/*
 * Signs and checks requests with HMAC-SHA256, vets relay URLs and builds the shared HTTP client.
 * Signed stamps a request with six headers, among them the current Unix second and a signature
 * over identity, timestamp text and body, replacing any earlier copies of those headers. Verify
 * recomputes that MAC from the received timestamp text, requires the timestamp within 300 s of the
 * clock and the identity and type to match, and compares signatures in constant time. SafeURL
 * accepts any https URL without userinfo, query or fragment, and plain http only to loopback or
 * private IP literals when allowed.
 */
#include "internal/transport/transport.h"

#include <array>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/ipaddr/ipaddr.h"
#include "internal/platform/text/text.h"

namespace tavrin::transport {
namespace {

// Folds only ASCII A to Z; every other byte is kept as it is.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Lengths are compared first, so names of unequal length are rejected without folding.
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// Allowed gap, in either direction and inclusive, between the sent timestamp and the clock.
constexpr int64_t kSkewSeconds = 300;

int64_t UnixSeconds(const Clock& clock) {
  // Floors to whole seconds: a clock at 1700000000.9 s gives 1700000000.
  return std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

std::array<uint8_t, 32> Mac(std::string_view secret, std::string_view identity,
                            std::string_view timestamp, std::string_view body) {
  std::string message;
  message.reserve(identity.size() + timestamp.size() + body.size());
  // The message is identity, timestamp and body joined directly, with the reserve sized to fit
  // them exactly.
  message.append(identity).append(timestamp).append(body);
  return crypto::HmacSha256(secret, message);
}

}  // namespace

bool SafeURL(std::string_view url, bool allow_private_http) {
  auto parsed = boost::urls::parse_uri(url);
  // Anything the URI parser rejects is unsafe.
  if (!parsed) return false;
  const auto& u = *parsed;
  const std::string scheme = Lower(u.scheme());
  std::string host = u.host_address();
  // Strips the brackets of an IPv6 literal if present, so Classify sees the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  // Credentials, queries and fragments are refused whatever the scheme.
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return false;
  // https passes with any host, names included; the address checks below apply to http only.
  if (scheme == "https") return true;
  if (!allow_private_http || scheme != "http") return false;
  // An IPv6 literal with a zone ("fe80::1%25eth0") is no plain address.
  if (u.host_type() == boost::urls::host_type::ipvfuture) return false;
  // Plain http needs an IP literal; host names are refused.
  if (u.host_type() != boost::urls::host_type::ipv4 &&
      u.host_type() != boost::urls::host_type::ipv6) {
    return false;
  }
  // The IPv4 ranges count in their IPv4-mapped form too.
  const auto range = ipaddr::Classify(host, ipaddr::MappedForm::kAsIPv4);
  return range == ipaddr::Range::kLoopback || range == ipaddr::Range::kPrivate;
}

std::shared_ptr<httpclient::Client> Client() {
  httpclient::Options opts;
  opts.timeout = std::chrono::seconds(10);
  opts.schemes = {"https", "http"};
  // This limit is the 4194304-byte record size the worker tests expect to pass, with one byte more
  // failing as a network error.
  opts.max_body = 4194304;
  return std::make_shared<httpclient::Client>(std::move(opts));
}

std::string Signature(std::string_view secret, std::string_view identity,
                      std::string_view timestamp, std::string_view body) {
  // The known-answer tests expect lower-case hex.
  return crypto::HexEncode(Mac(secret, identity, timestamp, body));
}

void Signed(httpclient::Request& req, std::string_view secret, std::string_view identity,
            std::string_view type, std::string_view event_id, std::string_view body,
            const Clock& clock) {
  // Plain decimal seconds, with no sign or padding.
  const std::string timestamp = std::to_string(UnixSeconds(clock));
  const std::pair<std::string_view, std::string> set[] = {
      {"Content-Type", "application/json"},
      {kGameIDHeader, std::string(identity)},
      {kGameTypeHeader, std::string(type)},
      {kTimestampHeader, timestamp},
      {kEventIDHeader, std::string(event_id)},
      {kSignatureHeader, Signature(secret, identity, timestamp, body)},
  };
  // Drops every header whose name matches one of the six in any letter case, keeping the order of
  // the rest, so the list never holds two copies of a set header.
  std::erase_if(req.headers, [&set](const auto& field) {
    for (const auto& [name, value] : set) {
      if (EqualFold(field.first, name)) return true;
    }
    return false;
  });
  // Appended after the kept headers, always in the order of set.
  for (const auto& [name, value] : set) req.headers.emplace_back(std::string(name), value);
}

bool Verify(const http::Headers& headers, std::string_view secret, std::string_view identity,
            std::string_view type, std::string_view body, const Clock& clock) {
  // A missing header becomes the empty string, which the parse rejects.
  const std::string_view timestamp = headers.Get(kTimestampHeader).value_or("");
  const std::optional<int64_t> sent = text::ParseInt64(timestamp);
  if (!sent) return false;
  const int64_t now = UnixSeconds(clock);
  // With now at 1700000000, 1699999700 and 1700000300 pass while 1699999699 and 1700000301 fail.
  if (*sent < now - kSkewSeconds || *sent > now + kSkewSeconds) return false;
  // Exact, case-sensitive match on identity and type.
  if (headers.Get(kGameIDHeader).value_or("") != identity) return false;
  if (headers.Get(kGameTypeHeader).value_or("") != type) return false;
  Result<std::string> got = crypto::HexDecode(headers.Get(kSignatureHeader).value_or(""));
  // Hex that does not decode, or decodes to other than 32 bytes, is rejected before any MAC is
  // computed.
  if (!got || got->size() != 32) return false;
  // Computed over the timestamp text as received, so "+1700000000" verifies only if that exact
  // text was signed.
  const std::array<uint8_t, 32> want = Mac(secret, identity, timestamp, body);
  return crypto::ConstantTimeEqual(
      *got, std::string_view(reinterpret_cast<const char*>(want.data()), want.size()));
}

}  // namespace tavrin::transport
