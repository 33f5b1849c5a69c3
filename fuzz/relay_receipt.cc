// The platform's answer to a report, as the relay's delivery reads it: the
// first byte picks the status, the rest is the body. Only a 200 with a valid
// receipt delivers, and then the body is kept byte for byte.
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/platform/json/json.h"
#include "internal/relay/outcome.h"

int FuzzOne(const uint8_t* data, size_t size) {
  namespace relay = tavrin::relay;
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 201, 302, 400, 429, 500, 503};
  const int picked = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  const bool receipt = relay::ValidReceipt(body);
  if (receipt) {
    auto v = tavrin::json::Parse(body);
    FUZZ_CHECK(v.has_value() && v->is_object());
    for (std::string_view key : {"total", "redemptions", "matched", "skipped", "invalid"}) {
      FUZZ_CHECK(v->Find(key) != nullptr);
    }
  }
  for (int status : {200, picked}) {
    tavrin::httpclient::Response answer;
    answer.status = status;
    answer.body = body;
    const relay::Outcome o = relay::Classify(answer);
    const bool delivered = o.state == "delivered";
    FUZZ_CHECK(delivered == (status == 200 && receipt));
    FUZZ_CHECK(delivered ? o.result == body && o.last_error.empty()
                         : o.result.empty() && !o.last_error.empty());
    FUZZ_CHECK(o.state == "delivered" || o.state == "pending" || o.state == "failed");
  }
  return 0;
}
