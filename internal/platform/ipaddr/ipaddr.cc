/*
 * Sorts an IP address, given as literal text or as raw bytes, into loopback, private or other. The
 * text overload parses with inet_pton, trying IPv4 first and then IPv6, and hands the bytes to the
 * byte overload. That overload checks 4-byte addresses directly. It checks 16-byte ones against
 * ::1 and fc00::/7, and checks the IPv4-mapped prefix only under kAsIPv4.
 */
#include "internal/platform/ipaddr/ipaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

namespace tavrin::ipaddr {
namespace {

Range ClassifyV4(std::span<const uint8_t> a) {
  if (a[0] == 127) return Range::kLoopback;
  if (a[0] == 10) return Range::kPrivate;
  // The mask keeps the top four bits of the second byte, so 172.16 through 172.31 match: 31 & 0xF0
  // is 16, while 32 & 0xF0 is 32.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return Range::kPrivate;
  if (a[0] == 192 && a[1] == 168) return Range::kPrivate;
  return Range::kOther;
}

}  // namespace

Range Classify(std::span<const uint8_t> address, MappedForm mapped) {
  if (address.size() == 4) return ClassifyV4(address);
  if (address.size() != 16) return Range::kOther;
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(address.begin(), address.end(), kLoopback6.begin())) return Range::kLoopback;
  // Ignoring the lowest bit covers fc00::/7: both 0xFC and 0xFD match, and 0xFE (fe80::) does not.
  if ((address[0] & 0xFE) == 0xFC) return Range::kPrivate;
  static constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (mapped == MappedForm::kAsIPv4 &&
      std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin())) {
    // The last four bytes are the embedded IPv4 address.
    return ClassifyV4(address.subspan(12));
  }
  return Range::kOther;
}

std::optional<Range> Classify(std::string_view literal, MappedForm mapped) {
  // inet_pton would stop at an embedded NUL and judge a shorter text.
  if (literal.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(literal);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return Classify(v4, mapped);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return Classify(v6, mapped);
  return std::nullopt;
}

}  // namespace tavrin::ipaddr
