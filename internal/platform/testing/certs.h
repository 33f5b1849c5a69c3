// Certificates made at test start.
//
// A CertAuthority is a fresh self-signed authority (EC P-256, SHA-256) that
// issues server certificates for given subject alternative names. Everything
// is made in memory with OpenSSL; a failure aborts the test program, which
// cannot go on without its certificates. Test-only code.
//
// The namespace is tavrin::testutil rather than tavrin::testing: the latter
// would hide GoogleTest's ::testing from code inside namespace tavrin.
//
// A CertAuthority is immutable after construction; safe for concurrent use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testutil {

struct CertifiedKey {
  std::string cert_pem;
  std::string key_pem;
};

class CertAuthority {
 public:
  explicit CertAuthority(std::string_view common_name = "tavrin test authority");

  // The authority's own certificate, to be trusted by a client.
  const std::string& cert_pem() const { return cert_.cert_pem; }

  // A server certificate valid from an hour ago for a day, for names such as
  // "IP:127.0.0.1" or "DNS:other.test" (at least one).
  CertifiedKey Issue(const std::vector<std::string>& alt_names) const;

 private:
  CertifiedKey cert_;
};

// Writes `contents` to `path`, replacing it; aborts on failure.
void WriteFileOrDie(const std::filesystem::path& path, std::string_view contents);

}  // namespace tavrin::testutil
