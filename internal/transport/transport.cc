#include "internal/transport/transport.h"

#include <arpa/inet.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstring>
#include <string>

namespace tavrin::transport {
namespace {

bool PrivateV4(const uint8_t a[4]) {
  if (a[0] == 127 || a[0] == 10) return true;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
  return a[0] == 192 && a[1] == 168;
}

// Loopback or private: 127/8, 10/8, 172.16/12, 192.168/16, ::1, fc00::/7,
// the IPv4 ranges also in their IPv4-mapped form.
bool LoopbackOrPrivate(const std::string& host) {
  uint8_t v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return PrivateV4(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return false;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == kLoopback) return true;
  if ((v6[0] & 0xFE) == 0xFC) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6.data(), kMapped, sizeof kMapped) == 0) return PrivateV4(v6.data() + 12);
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool SafeURL(std::string_view url, bool allow_private_http) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  const std::string scheme = Lower(u.scheme());
  std::string host = u.host_address();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return false;
  if (scheme == "https") return true;
  if (!allow_private_http || scheme != "http") return false;
  // An IPv6 literal with a zone ("fe80::1%25eth0") is no plain address.
  if (u.host_type() == boost::urls::host_type::ipvfuture) return false;
  if (u.host_type() != boost::urls::host_type::ipv4 &&
      u.host_type() != boost::urls::host_type::ipv6) {
    return false;
  }
  return LoopbackOrPrivate(host);
}

std::shared_ptr<httpclient::Client> Client() {
  httpclient::Options opts;
  opts.timeout = std::chrono::seconds(10);
  opts.schemes = {"https", "http"};
  opts.max_body = 4194304;
  return std::make_shared<httpclient::Client>(std::move(opts));
}

}  // namespace tavrin::transport
