// A local stand-in for the upstream platform, for tests of the relay: an
// HTTPS server on 127.0.0.1 and a port the system picks, with a certificate
// from a test authority of its own (a relay trusts it through a CA file).
//
// It takes reports on "<prefix>/api/bounty/game/report", records each one
// (headers and raw body) with the result of its own check of the signature
// headers, and answers per "X-Event-Id" by the test's script; an event
// without a script gets a valid receipt. Every other path answers 404. It
// also signs the gift-code commands a test posts to a relay.
//
// The signature is computed here with OpenSSL's HMAC, never with the code
// under test, so that both sides agreeing shows more than one formula
// agreeing with itself.
//
// Test-only code. Safe for concurrent use; scripts run on the server thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/testing/certs.h"
#include "internal/platform/testing/fake_server.h"

namespace tavrin::fakes {

// One game as the platform knows it.
struct PlatformGame {
  std::string machine_id;  // "X-Game-Id"
  std::string type;        // "X-Game-Type"
  std::string secret;      // the HMAC key, bytes as given
};

// HMAC-SHA256 under `secret` of identity, timestamp and body run together,
// as 64 lower-case hexadecimal characters.
std::string PlatformSignature(std::string_view secret, std::string_view identity,
                              std::string_view timestamp, std::string_view body);

struct PlatformReport {
  testutil::RecordedRequest request;
  std::string event_id;  // "X-Event-Id"
  // Empty when the report passed every check: "Content-Type" is
  // "application/json", no "Authorization", "X-Game-Id" and "X-Game-Type"
  // name a known game, "X-Game-Timestamp" is plain decimal within 300 s of
  // this machine's clock, and "X-Game-Signature" is that game's signature
  // of the body. Else what failed first.
  std::string fault;
};

class FakePlatform {
 public:
  // The answer to one report, made from the request.
  using Script = std::function<testutil::FakeAnswer(const testutil::RecordedRequest&)>;

  // `prefix` is "" or a path such as "/base" that the report path sits below.
  explicit FakePlatform(std::vector<PlatformGame> games, std::string prefix = "");
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "https://127.0.0.1:<port>" followed by the prefix.
  std::string Url() const;
  // The prefix followed by "/api/bounty/game/report".
  std::string ReportPath() const;
  // The test authority's certificate, to be trusted by the relay.
  const std::string& CaPem() const { return ca_.cert_pem(); }
  void WriteCaFile(const std::filesystem::path& path) const;

  // ---- Answers ----
  void ScriptEvent(std::string event_id, Script script);
  // Answers events without a script of their own (default: ValidReceipt).
  void ScriptDefault(Script script);
  // 200 with this body as JSON.
  static Script Receipt(std::string body);
  // 200 {"total":1,"redemptions":1,"matched":1,"skipped":0,"invalid":0}.
  static Script ValidReceipt();
  static std::string ValidReceiptBody();
  // `status` with a small JSON body.
  static Script Status(int status);
  // 302 to WatchedPath(), which no client should follow.
  Script Redirect() const;
  // 200 with a body that is not JSON.
  static Script NotJson();
  // `status` with a body of exactly `bytes` bytes that starts like a receipt.
  static Script Oversized(int status, size_t bytes);
  // `inner`'s answer, held until Release().
  static Script Hold(Script inner);
  // Reads the request, then closes without a byte of answer.
  static Script CloseWithoutAnswer();
  // Sends `status`'s line and header fields (no body announced), then
  // closes before the blank line.
  static Script CloseMidHeader(int status);
  // Sends the header and half of a valid receipt, then closes.
  static Script CloseMidBody();
  // Lets every held answer go, now and from then on.
  void Release() { server_.Release(); }

  // ---- What arrived ----
  std::vector<PlatformReport> reports() const;
  std::vector<PlatformReport> ReportsFor(std::string_view event_id) const;
  // Waits until `n` reports have arrived; false when `timeout` passes first.
  bool WaitForReports(size_t n, std::chrono::milliseconds timeout) const;
  std::string WatchedPath() const;
  size_t WatchedHits() const { return server_.Hits(WatchedPath()); }

  // ---- Commands ----
  // The signature headers of a gift-code command with `body`, signed now (or
  // with the timestamp text given) for `game`, in the order a platform sends
  // them.
  static std::vector<std::pair<std::string, std::string>> CommandHeaders(
      const PlatformGame& game, std::string_view body,
      std::optional<std::string> timestamp = std::nullopt);

 private:
  testutil::FakeAnswer Answer(const testutil::RecordedRequest& req);
  std::string Check(const testutil::RecordedRequest& req) const;

  const std::vector<PlatformGame> games_;
  const std::string prefix_;
  testutil::CertAuthority ca_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Script, std::less<>> scripts_;  // guarded by mu_
  Script default_;                                      // guarded by mu_
  std::vector<PlatformReport> reports_;                 // guarded by mu_

  // Last: it calls back into the members above until it is destroyed.
  testutil::FakeServer server_;
};

}  // namespace tavrin::fakes
