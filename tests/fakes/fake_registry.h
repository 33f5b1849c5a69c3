// A local stand-in for the platform's application registry, for tests of the
// enrollment worker.
//
// It serves "GET <prefix>/<category>/<id>" and "POST <prefix>" on 127.0.0.1
// and a port the system picks, answering each method by the test's script;
// anything else gets 400 "unexpected request", so a wrong path shows up as a
// failure rather than as an unknown application. Every request is recorded.
// By default a GET is answered 404 and a POST 200 with a pending result that
// echoes the id and category it was sent.
//
// Test-only code. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/testing/fake_server.h"

namespace tavrin::fakes {

// The registry's JSON answer. An unset id or category echoes the request's:
// the path segments of a GET, the body's keys of a POST. Other unset fields
// are left out of the document.
struct RegistryResult {
  std::optional<std::string> category;            // applicationCategoryCode
  std::optional<std::string> external_id;         // externalApplicationId
  std::optional<std::string> status = "pending";  // enrollmentStatus
  std::optional<int64_t> revision = 1;            // enrollmentRevision
  std::optional<std::string> integrated_id;       // integratedApplicationId
  std::optional<std::string> feedback;
  std::optional<std::string> sdk_path;  // sdkPath
  std::optional<std::string> sdk_url;   // sdkUrl
  // Further members, each value raw JSON text, written after the others.
  std::vector<std::pair<std::string, std::string>> extra{};
};

struct RegistryAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers{};
  // The body, unless `result` is set.
  std::string body{};
  std::optional<RegistryResult> result{};
  // Waits for Release() before answering.
  bool hold = false;
  // Closes the connection before the header's blank line.
  bool close_mid_header = false;

  // 404, with a body of `body_bytes` bytes.
  static RegistryAnswer NotFound(size_t body_bytes = 0);
  // 200 with `r` as JSON.
  static RegistryAnswer Ok(RegistryResult r = {});
  // `status` with a short plain body.
  static RegistryAnswer Code(int status);
  // 302 to RedirectPath() on this registry, which nobody should follow.
  static RegistryAnswer Redirect();
};

class FakeRegistry {
 public:
  // `prefix` is "" or a path beginning with "/" and not ending with one.
  explicit FakeRegistry(std::string prefix = "");
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // The registry URL to configure: "http://127.0.0.1:<port><prefix>".
  std::string Url() const;
  uint16_t port() const;
  // Where Redirect() points.
  std::string RedirectPath() const;

  // The answer for every later request of `method` ("GET" or "POST").
  void Answer(std::string_view method, RegistryAnswer answer);
  // The answer for the next request of `method` only; queued answers are
  // used in order before the standing one.
  void AnswerOnce(std::string_view method, RegistryAnswer answer);
  // Lets every held answer go, now and from then on.
  void Release();

  std::vector<testutil::RecordedRequest> requests() const;
  // Requests of `method`, in order of arrival.
  std::vector<testutil::RecordedRequest> requests(std::string_view method) const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Script {
    RegistryAnswer standing;
    std::deque<RegistryAnswer> queued;
  };
  testutil::FakeAnswer Serve(const testutil::RecordedRequest& req);
  RegistryAnswer Next(Script& s);

  const std::string prefix_;
  mutable std::mutex mu_;
  Script get_;   // guarded by mu_
  Script post_;  // guarded by mu_
  // Last: it stops serving before the scripts go away.
  std::unique_ptr<testutil::FakeServer> server_;
};

}  // namespace tavrin::fakes
