#include "internal/transport/transport.h"

#include <gtest/gtest.h>

namespace tavrin::transport {
namespace {

struct SafeCase {
  const char* url;
  bool allow;
  bool want;
};

TEST(SafeURLTest, Table) {
  const SafeCase cases[] = {
      {"https://relay.example.com", false, true},
      {"https://relay.example.com/base/", true, true},
      {"HTTPS://relay.example.com:8443/x", false, true},
      {"http://127.0.0.1:8080", true, true},
      {"http://127.9.9.9", true, true},
      {"http://[::1]:9000/r", true, true},
      {"http://10.1.2.3", true, true},
      {"http://172.31.255.255", true, true},
      {"http://172.16.0.1", true, true},
      {"http://192.168.0.10", true, true},
      {"http://[fd00::1]", true, true},
      {"http://[fc00::1]", true, true},
      {"http://[::ffff:10.0.0.1]", true, true},
      {"http://[::ffff:8.8.8.8]", true, false},
      {"http://172.32.0.1", true, false},
      {"http://172.15.255.255", true, false},
      {"http://100.64.0.1", true, false},
      {"http://169.254.1.1", true, false},
      {"http://0.0.0.0", true, false},
      {"http://[fe80::1]", true, false},
      {"http://8.8.8.8", true, false},
      {"http://127.0.0.1", false, false},
      {"http://localhost:8080", true, false},
      {"http://relay.internal", true, false},
      {"https://user@relay.example.com", false, false},
      {"https://@relay.example.com", false, false},
      {"https://relay.example.com/?a=1", false, false},
      {"https://relay.example.com/#frag", false, false},
      // Callers append paths to the text, so even an empty query or fragment fails.
      {"https://relay.example.com/?", false, false},
      {"https://relay.example.com/#", false, false},
      {"https:///path", false, false},
      {"https://:8443/x", false, false},
      {"ftp://relay.example.com", true, false},
      {"relay.example.com", true, false},
      {"", true, false},
      {"http://[fe80::1%25eth0]", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeURL(c.url, c.allow), c.want) << c.url << " allow=" << c.allow;
  }
}

}  // namespace
}  // namespace tavrin::transport
