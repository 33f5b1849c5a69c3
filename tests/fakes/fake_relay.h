// A local fake of the relay's game-side interface, for tests of the relay
// worker: an in-process HTTP server on 127.0.0.1 and a port the system
// picks, serving the event intake, the event retry and the gift-code list
// under "<prefix>/v1/relay/games/{gameID}", scripted per test.
//
// Every request is recorded (method, target, headers, body, arrival time).
// A request for another game or without "Bearer " and the token answers 401
// {"code":"UNAUTHORIZED"}. By default a posted event answers 202 with its
// record {"event": the event as posted, "state": "pending", "attempts": 0},
// the gift-code list answers the commands added with ids above `after` (at
// most 100, in id order) and a retry answers 200 {"retrying":true}. Scripts
// change the answer per event id; a held answer waits for Release().
//
// Test-only code. Safe for concurrent use; scripts run on the server thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gameplay/gameplay.h"
#include "internal/platform/testing/fake_server.h"

namespace tavrin::fakes {

class FakeRelay {
 public:
  // The answer to one posted event, made from the request that posted it.
  using EventScript = std::function<testutil::FakeAnswer(const testutil::RecordedRequest&)>;

  // `prefix` is a path such as "/base" that the relay's routes sit below.
  FakeRelay(std::string game_id, std::string token, std::string prefix = "");
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "http://127.0.0.1:<port>" followed by the prefix.
  std::string URL() const;

  // ---- Event answers ----
  void ScriptEvent(std::string event_id, EventScript script);
  // 202 with the posted event in `state`, with `result` (raw JSON) and
  // `last_error` when given.
  static EventScript Record(std::string state, std::optional<std::string> result = {},
                            std::optional<std::string> last_error = {});
  static EventScript Delivered(std::string result) { return Record("delivered", result); }
  static EventScript DeliveredWithoutResult() { return Record("delivered"); }
  static EventScript Failed(std::string last_error) { return Record("failed", {}, last_error); }
  // 202 with the pending record of another event id.
  static EventScript OtherEvent(std::string event_id);
  // `status` with the body null; a redirect points at the request's own target.
  static EventScript Status(int status);
  // 202 with a pending record padded with spaces to exactly `total` bytes.
  static EventScript Padded(size_t total);
  // `inner`'s answer, held until Release().
  static EventScript Hold(EventScript inner);

  // ---- Gift-code list ----
  void AddCommand(gameplay::Command command);
  // Answers every list request with this status and raw body instead.
  void ScriptCodes(int status, std::string body);

  // ---- Retries ----
  // Answers the retry of `event_id` with `status` (200 keeps its body).
  void ScriptRetry(std::string event_id, int status);

  // Lets every held answer go, now and from then on.
  void Release() { server_.Release(); }
  std::vector<testutil::RecordedRequest> requests() const { return server_.requests(); }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(n, timeout);
  }

 private:
  testutil::FakeAnswer Answer(const testutil::RecordedRequest& req);
  testutil::FakeAnswer Event(const testutil::RecordedRequest& req);
  testutil::FakeAnswer Codes(const testutil::RecordedRequest& req);
  testutil::FakeAnswer RetryAnswer(const std::string& event_id);

  const std::string game_id_;
  const std::string token_;
  const std::string prefix_;

  mutable std::mutex mu_;  // guards the scripts below
  std::map<std::string, EventScript> events_;
  std::map<std::string, int> retries_;
  std::vector<gameplay::Command> commands_;
  std::optional<testutil::FakeAnswer> codes_;

  // Last: it calls back into the members above until it is destroyed.
  testutil::FakeServer server_;
};

}  // namespace tavrin::fakes
