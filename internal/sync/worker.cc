/*
 * Runs one game's side of the relay link. Call builds each relay request and caps the answer size.
 * Deliver leases one due event, posts it and records Judge's outcome through events::Finish.
 * PullCodes reads the gift-code cursor, fetches and applies the page, and reports failures through
 * PullReporter, which throttles its warnings. Retry asks the relay to resend before resetting the
 * event locally, and RunEvery loops on a ticker: one pull, then up to ten deliveries per cycle.
 */
#include "internal/sync/worker.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/events/events.h"
#include "internal/platform/context/ticker.h"
#include "internal/sync/answers.h"

namespace tavrin::sync {

const ErrorKind kResponseTooLarge{"relay response too large"};
const ErrorKind kBatchTooLarge{"code batch too large"};
const ErrorKind kCodeSyncUnavailable{"code sync unavailable"};
const ErrorKind kRetryFailed{"relay retry failed"};

namespace {

// 4194304 bytes is 4 MiB; Call sets it as the client's cap and checks it again on the body it gets
// back.
constexpr size_t kMaxAnswer = 4194304;
constexpr size_t kMaxBatch = 100;
constexpr int kDeliveriesPerCycle = 10;

constexpr std::string_view kSelectCursor = "SELECT value FROM sync_cursors WHERE name='gift_codes'";

}  // namespace

std::string EscapeSegment(std::string_view segment) {
  return boost::urls::encode(segment, boost::urls::pchars);
}

Result<Worker::Answer> Worker::Call(const Context& ctx, std::string_view method,
                                    std::string_view path, std::string_view body) const {
  std::string_view base = Config.RelayURL;
  if (base.ends_with('/')) base.remove_suffix(1);
  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::string(base) + "/v1/relay/games/" + EscapeSegment(GameID) + std::string(path);
  req.headers = {{"Authorization", "Bearer " + Config.Token}, {"Content-Type", "application/json"}};
  if (!body.empty()) req.body = std::string(body);
  // The relay's own limit, whatever cap the shared client has.
  req.max_body = kMaxAnswer;
  auto resp = Client->Do(ctx, req);
  if (!resp) {
    // The client's own size error becomes this package's kind, so callers see one error for both
    // limits.
    if (resp.error().Is(httpclient::kTooLarge)) return Fail(kResponseTooLarge);
    return Fail(std::move(resp).error());
  }
  if (resp->body.size() > kMaxAnswer) return Fail(kResponseTooLarge);
  return Answer{resp->status, std::move(resp->body)};
}

Status Worker::Deliver(const Context& ctx) const {
  TAVRIN_ASSIGN_OR_RETURN(events::Record leased, events::Claim(ctx, *DB, GameID, *clock));
  TAVRIN_ASSIGN_OR_RETURN(std::string body, events::EventJSON(leased.Event));
  Result<Answer> answer = Call(ctx, "POST", "/events", body);
  // A stop cuts the request short: the event keeps its lease and is due
  // again when the lease ends, rather than counting as a network failure.
  if (!answer && ctx.Done()) return Fail(ctx.Err().error());
  Outcome o = Judge(answer, leased.Event);
  return events::Finish(ctx, *DB, leased.Event, o.state, o.result, o.last_error, *clock);
}

void PullReporter::Failed(std::chrono::system_clock::time_point now, std::string_view game,
                          int64_t cursor, const Error& cause) {
  {
    std::lock_guard lock(mu_);
    // Only a logged report moves last_: with the one-minute gap, failures at 0s, 30s and 61s log
    // the first and the third.
    if (last_ && now - *last_ < kPullReportGap) return;
    last_ = now;
  }
  logger_->Warn("gift-code pull failed",
                {{"game", game}, {"cursor", cursor}, {"cause", cause.message()}});
}

Status Worker::PullCodes(const Context& ctx) const {
  // Stays 0 when sync_cursors has no row yet, so the first pull asks for after=0 and a report
  // shows 0.
  int64_t cursor = 0;
  Status pulled = pull(ctx, &cursor);
  // A pull cut short by the stop is no fault of the relay's or the store's.
  const bool stopping = !ctx.Err() && ctx.Err().error().Is(kCanceled);
  if (!pulled && Reporter && !stopping) {
    Reporter->Failed(clock->Now(), GameID, cursor, pulled.error());
  }
  return pulled;
}

Status Worker::pull(const Context& ctx, int64_t* cursor) const {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row, DB->QueryRow(ctx, kSelectCursor));
  if (row) TAVRIN_TRY(row->Scan(cursor));
  TAVRIN_ASSIGN_OR_RETURN(Answer answer,
                          Call(ctx, "GET", "/gift-codes?after=" + std::to_string(*cursor), ""));
  if (answer.status != 200) return Fail(kCodeSyncUnavailable);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<gameplay::Command> commands, ReadCommands(answer.body));
  // Checked only after the whole page parses, and before anything is applied, so an oversized page
  // changes nothing.
  if (commands.size() > kMaxBatch) return Fail(kBatchTooLarge);
  return Gameplay.ApplyCodes(ctx, commands);
}

Status Worker::Retry(const Context& ctx, std::string_view event_id) const {
  TAVRIN_ASSIGN_OR_RETURN(events::Record rec, events::Get(ctx, *DB, GameID, event_id));
  if (rec.State != "failed") return Fail(events::ErrConflict);
  // With no relay configured, the event is only reset in the local log.
  if (!Config.RelayURL.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(Answer answer,
                            Call(ctx, "POST", "/events/" + EscapeSegment(event_id) + "/retry", ""));
    // 404 and 409 count like 200 here, so the local reset still happens for them.
    if (answer.status != 200 && answer.status != 404 && answer.status != 409) {
      return Fail(kRetryFailed);
    }
  }
  return events::Retry(ctx, *DB, GameID, event_id);
}

void Worker::RunEvery(const Context& ctx, std::chrono::steady_clock::duration period) const {
  if (Config.RelayURL.empty()) return;
  Ticker ticker(period);
  for (;;) {
    if (ctx.Done()) return;
    (void)PullCodes(ctx);
    for (int i = 0; i < kDeliveriesPerCycle; ++i) {
      if (ctx.Done()) return;
      // Any failure ends this cycle's deliveries, including ErrNotFound when no event is due.
      if (!Deliver(ctx)) break;
    }
    // Sleeps until the next tick; a false result ends the loop for good.
    if (!ticker.Wait(ctx)) return;
  }
}

}  // namespace tavrin::sync
