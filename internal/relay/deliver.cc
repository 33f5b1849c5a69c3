// The delivery tasks and one report to the platform.

#include <string>
#include <utility>
#include <vector>

#include "internal/events/events.h"
#include "internal/platform/context/ticker.h"
#include "internal/platform/json/json.h"
#include "internal/platform/thread/thread.h"
#include "internal/relay/outcome.h"
#include "internal/relay/service.h"
#include "internal/transport/transport.h"

namespace tavrin::relay {
namespace {

// Largest answer body read back from the platform, set as the request's max_body.
constexpr size_t kMaxAnswer = 65536;
constexpr std::string_view kReportPath = "/api/bounty/game/report";

// The game of the event that became due first, across all games: one seek
// at the front of events_relay_due_idx, which stops at the first event not
// yet due.
constexpr std::string_view kDueGame =
    "SELECT game_id FROM events WHERE state IN ('pending','sending') AND next_at<=? AND "
    "lease_until<=? ORDER BY next_at,created_at LIMIT 1";

std::string ReportURL(std::string_view base) {
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base).append(kReportPath);
}

// Writes the labels, then a one-element players array holding the code, any data (numbers written
// as doubles), the player id and, when set, the redemption time.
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

// Each pass handles at most one game: the earliest due event picks it, and Deliver claims and
// sends one event of that game. Failures are dropped; the next tick tries again.
void DeliveryTask(const Service& s, const Context& ctx) {
  Ticker ticker(kDeliveryPeriod);
  while (!ctx.Done()) {
    const int64_t now = s.Clock->NowUnixMilli();
    // The same instant bounds next_at and lease_until, so a leased event waits for its lease to
    // lapse.
    Result<std::optional<sql::Row>> due = s.DB->QueryRow(ctx, kDueGame, {now, now});
    std::string game_id;
    if (due && *due && (**due).Scan(&game_id)) {
      // A game missing from the config has no secret to sign with, so its undelivered events are
      // failed instead.
      if (std::optional<Game> g = s.game(game_id)) {
        (void)s.Deliver(ctx, *g);
      } else {
        (void)events::FailUndelivered(ctx, *s.DB, game_id, "GAME_NOT_CONFIGURED");
      }
    }
    // Returns false once ctx is done, ending the task.
    if (!ticker.Wait(ctx)) break;
  }
}

}  // namespace

// Every task shares ctx; joining them all keeps ctx alive for as long as any task reads it.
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
  // Signs before the body is moved into the request on the next line.
  transport::Signed(req, g.Secret, g.MachineID, g.Type, rec.Event.ID, body, *Clock);
  req.body = std::move(body);
  Outcome o = Classify(Client->DoDetailed(ctx, req));
  return events::Finish(ctx, *DB, rec.Event, o.state, o.result, o.last_error, *Clock);
}

}  // namespace tavrin::relay
