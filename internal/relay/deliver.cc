// The delivery tasks and one report to the platform.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/events/events.h"
#include "internal/platform/context/ticker.h"
#include "internal/platform/json/json.h"
#include "internal/platform/thread/thread.h"
#include "internal/relay/service.h"
#include "internal/transport/transport.h"

namespace tavrin::relay {
namespace {

constexpr size_t kMaxAnswer = 65536;
constexpr std::string_view kReportPath = "/api/bounty/game/report";

constexpr std::string_view kDueGame =
    "SELECT game_id FROM events WHERE state IN ('pending','sending') AND next_at<=? AND "
    "lease_until<=? ORDER BY created_at LIMIT 1";
constexpr std::string_view kFailUnconfigured =
    "UPDATE events SET state='failed',last_error='GAME_NOT_CONFIGURED' WHERE game_id=? AND "
    "state IN ('pending','sending')";

std::string ReportURL(std::string_view base) {
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base).append(kReportPath);
}

Result<std::string> ReportBody(const events::Event& e) {
  json::Writer w;
  w.BeginObject().Key("fieldLabels").BeginObject();
  for (const auto& [name, label] : e.Labels) w.Key(name).String(label);
  w.EndObject();
  w.Key("players").BeginArray().BeginObject();
  w.Key("cdkey").String(e.Code);
  if (!e.Data.empty()) {
    std::vector<json::Value::Member> members(e.Data.begin(), e.Data.end());
    w.Key("data").Tree(json::Value::Object(std::move(members)), /*numbers_as_doubles=*/true);
  }
  w.Key("playerId").String(e.PlayerID);
  if (e.RedeemedAt) w.Key("redeemedAt").String(e.RedeemedAt->RFC3339());
  w.EndObject().EndArray().EndObject();
  return std::move(w).Finish();
}

// A receipt: an object of int64 literals or nulls (null counts as 0) with a
// total of 1, redemptions 0 or 1, and matched + skipped + invalid = 1, none
// negative. Other keys may stand beside them under the same value rule.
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

struct Outcome {
  std::string_view state;
  std::string result;
  std::string last_error;
};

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
  return {again ? "pending" : "failed", "", fmt::format("UPSTREAM_HTTP_{}", status)};
}

void DeliveryTask(const Service& s, const Context& ctx) {
  Ticker ticker(kDeliveryPeriod);
  while (!ctx.Done()) {
    const int64_t now = s.Clock->NowUnixMilli();
    Result<std::optional<sql::Row>> due = s.DB->QueryRow(ctx, kDueGame, {now, now});
    std::string game_id;
    if (due && *due && (**due).Scan(&game_id)) {
      if (std::optional<Game> g = s.game(game_id)) {
        (void)s.Deliver(ctx, *g);
      } else {
        (void)s.DB->Exec(ctx, kFailUnconfigured, {game_id});
      }
    }
    if (!ticker.Wait(ctx)) break;
  }
}

}  // namespace

void Service::Run(const Context& ctx) const {
  std::vector<thread::Thread> tasks;
  tasks.reserve(kDeliveryTasks);
  for (int i = 0; i < kDeliveryTasks; ++i) {
    tasks.emplace_back([this, &ctx] { DeliveryTask(*this, ctx); });
  }
  for (thread::Thread& t : tasks) t.join();
}

Status Service::Deliver(const Context& ctx, const Game& g) const {
  // Claim commits at once: no connection is held across the call below.
  TAVRIN_ASSIGN_OR_RETURN(events::Record rec, events::Claim(ctx, *DB, g.ID, *Clock));
  TAVRIN_ASSIGN_OR_RETURN(std::string body, ReportBody(rec.Event));
  httpclient::Request req;
  req.method = "POST";
  req.url = ReportURL(Config.PlatformURL);
  req.max_body = kMaxAnswer;
  transport::Signed(req, g.Secret, g.MachineID, g.Type, rec.Event.ID, body, *Clock);
  req.body = std::move(body);
  Outcome o = Classify(Client->DoDetailed(ctx, req));
  return events::Finish(ctx, *DB, rec.Event, o.state, o.result, o.last_error, *Clock);
}

}  // namespace tavrin::relay
