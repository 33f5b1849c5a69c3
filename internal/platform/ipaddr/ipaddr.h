// Classifies IP address literals as loopback, private or other.
//
// Loopback: 127.0.0.0/8 and ::1. Private: 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16 and fc00::/7. Nothing else counts: not the unspecified
// addresses, not link-local, not 100.64.0.0/10. Rules differ on whether an
// IPv4 address written in its IPv4-mapped IPv6 form (::ffff:a.b.c.d) keeps
// its IPv4 range, so every caller says which reading it wants.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavrin::ipaddr {

enum class Range { kLoopback, kPrivate, kOther };

enum class MappedForm {
  kAsIPv4,  // ::ffff:127.0.0.1 is loopback, ::ffff:10.0.0.5 private
  kAsIPv6,  // the mapped form is an IPv6 address outside every range
};

// `literal` is a bare IPv4 or IPv6 literal: no brackets, no zone, no port.
// nullopt when it is not one (a host name, an empty text, a NUL byte).
std::optional<Range> Classify(std::string_view literal, MappedForm mapped);

// The same over the address bytes: 4 for IPv4, 16 for IPv6; any other size
// is kOther.
Range Classify(std::span<const uint8_t> address, MappedForm mapped);

}  // namespace tavrin::ipaddr
