/*
 * Table-driven tests run each literal through both MappedForm readings, expecting nullopt wherever
 * the text is not a bare literal. A separate test checks that bytes of any size other than 4 or 16
 * fall through to kOther.
 */
#include "internal/platform/ipaddr/ipaddr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tavrin::ipaddr {
namespace {

constexpr std::optional<Range> kNone = std::nullopt;
constexpr Range kLo = Range::kLoopback;
constexpr Range kPriv = Range::kPrivate;
constexpr Range kOth = Range::kOther;

// One table row, with the expected result under each reading; the two differ only for ::ffff:
// mapped literals.
struct Case {
  std::string_view literal;
  std::optional<Range> as_ipv4;  // MappedForm::kAsIPv4
  std::optional<Range> as_ipv6;  // MappedForm::kAsIPv6
};

// Both readings over the same addresses: they differ only on the mapped form.
constexpr Case kCases[] = {
    {"127.0.0.1", kLo, kLo},
    {"127.255.255.254", kLo, kLo},
    {"126.255.255.255", kOth, kOth},
    {"128.0.0.1", kOth, kOth},
    {"::1", kLo, kLo},
    {"0:0:0:0:0:0:0:1", kLo, kLo},
    {"10.0.0.5", kPriv, kPriv},
    {"9.255.255.255", kOth, kOth},
    {"11.0.0.0", kOth, kOth},
    {"172.15.255.255", kOth, kOth},
    {"172.16.0.0", kPriv, kPriv},
    {"172.31.255.255", kPriv, kPriv},
    {"172.32.0.0", kOth, kOth},
    {"192.168.1.1", kPriv, kPriv},
    {"192.169.0.1", kOth, kOth},
    {"fc00::1", kPriv, kPriv},
    {"fd00::1", kPriv, kPriv},
    {"fe00::1", kOth, kOth},
    {"fe80::1", kOth, kOth},
    {"169.254.1.1", kOth, kOth},
    {"100.64.0.1", kOth, kOth},
    {"0.0.0.0", kOth, kOth},
    {"::", kOth, kOth},
    {"8.8.8.8", kOth, kOth},
    {"2001:db8::1", kOth, kOth},
    {"::ffff:127.0.0.1", kLo, kOth},
    {"::ffff:10.0.0.5", kPriv, kOth},
    {"::ffff:172.16.0.1", kPriv, kOth},
    {"::ffff:8.8.8.8", kOth, kOth},
    // IPv4-compatible (not mapped) stays an IPv6 address in both readings.
    {"::127.0.0.1", kOth, kOth},
    {"localhost", kNone, kNone},
    {"", kNone, kNone},
    {"[::1]", kNone, kNone},
    {"::1%lo", kNone, kNone},
    {"127.0.0.1:80", kNone, kNone},
    {"127.1", kNone, kNone},
    {std::string_view("127.0.0.1\0x", 11), kNone, kNone},
};

// Streaming the literal names the failing row. The 11-byte row with an embedded NUL must give
// nullopt even though its first nine bytes are a valid loopback address.
TEST(ClassifyTest, BothMappedReadingsOverOneTable) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Classify(c.literal, MappedForm::kAsIPv4), c.as_ipv4) << c.literal;
    EXPECT_EQ(Classify(c.literal, MappedForm::kAsIPv6), c.as_ipv6) << c.literal;
  }
}

TEST(ClassifyTest, BytesOfAnUnknownSizeAreOther) {
  const uint8_t five[5] = {127, 0, 0, 1, 0};
  EXPECT_EQ(Classify(std::span<const uint8_t>(five), MappedForm::kAsIPv4), Range::kOther);
}

}  // namespace
}  // namespace tavrin::ipaddr
