#include "internal/transport/transport.h"

#include <boost/url/parse.hpp>
#include <string>

#include "internal/platform/ipaddr/ipaddr.h"

namespace tavrin::transport {
namespace {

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
  // The IPv4 ranges count in their IPv4-mapped form too.
  const auto range = ipaddr::Classify(host, ipaddr::MappedForm::kAsIPv4);
  return range == ipaddr::Range::kLoopback || range == ipaddr::Range::kPrivate;
}

std::shared_ptr<httpclient::Client> Client() {
  httpclient::Options opts;
  opts.timeout = std::chrono::seconds(10);
  opts.schemes = {"https", "http"};
  opts.max_body = 4194304;
  return std::make_shared<httpclient::Client>(std::move(opts));
}

}  // namespace tavrin::transport
