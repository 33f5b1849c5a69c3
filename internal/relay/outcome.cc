#include "internal/relay/outcome.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/platform/json/json.h"

namespace tavrin::relay {

bool ValidReceipt(std::string_view body) {
  Result<json::Value> v = json::Parse(body);
  if (!v || !v->is_object()) return false;
  for (const auto& [key, value] : v->object()) {
    if (!value.is_null() && !value.AsInt64()) return false;
  }
  auto count = [&v](std::string_view key) -> std::optional<int64_t> {
    const json::Value* x = v->Find(key);
    if (x == nullptr) return std::nullopt;
    return x->is_null() ? 0 : *x->AsInt64();
  };
  const auto total = count("total");
  const auto redemptions = count("redemptions");
  const auto matched = count("matched");
  const auto skipped = count("skipped");
  const auto invalid = count("invalid");
  if (!total || !redemptions || !matched || !skipped || !invalid) return false;
  if (*total != 1 || *redemptions < 0 || *redemptions > 1) return false;
  // Each at most 1 first, so the sum cannot overflow.
  for (int64_t n : {*matched, *skipped, *invalid}) {
    if (n < 0 || n > 1) return false;
  }
  return *matched + *skipped + *invalid == 1;
}

Outcome Classify(std::expected<httpclient::Response, httpclient::CallError> answer) {
  if (!answer) {
    // A status means an answer began and its body failed (too large, cut
    // short, timed out); none means there was no answer at all.
    return {"pending", "", answer.error().status == 0 ? "UPSTREAM_NETWORK" : "UPSTREAM_RESPONSE"};
  }
  const int status = answer->status;
  if (status == 200 && json::Check(answer->body)) {
    if (ValidReceipt(answer->body)) return {"delivered", std::move(answer->body), ""};
    return {"pending", "", "INVALID_RECEIPT"};
  }
  const bool again = status == 429 || status >= 500;
  return {again ? "pending" : "failed", "", "UPSTREAM_HTTP_" + std::to_string(status)};
}

}  // namespace tavrin::relay
