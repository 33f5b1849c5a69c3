#include "internal/common/leaderboard.h"

#include <cmath>
#include <utility>

#include "internal/common/frames.h"
#include "internal/common/service.h"
#include "internal/events/events.h"

namespace tavrin::common {
namespace {

constexpr double kMaxScore = 1e15;
constexpr int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1
constexpr int64_t kMaxOffset = 1000000;

// One constant text per order: configured text never reaches the SQL. The
// better values and the ties before the player are two ranges, each a seek
// in the board's index; with one OR over both, PostgreSQL reads the whole
// board. The ORDER BY asks for the index's order, so PostgreSQL counts the
// range in the index instead of scanning the table once it holds much of
// the board; SQLite counts in the index either way.
constexpr std::string_view kRankAsc =
    "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM leaderboard_scores WHERE field=? AND value<? "
    "ORDER BY value) better)+(SELECT COUNT(*) FROM leaderboard_scores WHERE field=? AND value=? "
    "AND player_id<?)+1";
constexpr std::string_view kRankDesc =
    "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM leaderboard_scores WHERE field=? AND value>? "
    "ORDER BY value DESC) better)+(SELECT COUNT(*) FROM leaderboard_scores WHERE field=? AND "
    "value=? AND player_id<?)+1";
constexpr std::string_view kPageAsc =
    "SELECT player_id,value,revision FROM leaderboard_scores WHERE field=? ORDER BY value "
    "ASC,player_id ASC LIMIT ? OFFSET ?";
constexpr std::string_view kPageDesc =
    "SELECT player_id,value,revision FROM leaderboard_scores WHERE field=? ORDER BY value "
    "DESC,player_id ASC LIMIT ? OFFSET ?";

constexpr std::string_view kEntry =
    "SELECT value,revision FROM leaderboard_scores WHERE field=? AND player_id=?";

}  // namespace

void WriteJSON(json::Writer& w, const Score& s) {
  w.BeginObject();
  w.Key("playerId").String(s.PlayerID);
  w.Key("value").Double(s.Value);
  w.Key("revision").Int(s.Revision);
  w.Key("rank").Int(s.Rank);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const std::vector<Score>& page) {
  w.BeginArray();
  for (const Score& s : page) WriteJSON(w, s);
  w.EndArray();
}

void WriteJSON(json::Writer& w, const ScoreRequest& r) {
  w.BeginObject();
  w.Key("eventId").String(r.EventID);
  w.Key("playerId").String(r.PlayerID);
  w.Key("field").String(r.Field);
  w.Key("value").Double(r.Value);
  w.Key("revision").Int(r.Revision);
  w.EndObject();
}

tavrin::Status ReadJSON(const json::Value& v, Score* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"playerId", [out](const json::Value& x) { return json::ReadString(x, &out->PlayerID); }},
      {"value", [out](const json::Value& x) { return json::ReadDouble(x, &out->Value); }},
      {"revision", [out](const json::Value& x) { return json::ReadInt64(x, &out->Revision); }},
      {"rank", [out](const json::Value& x) { return json::ReadInt64(x, &out->Rank); }},
  };
  return json::DecodeObject(v, fields, opts);
}

tavrin::Status ReadJSON(const json::Value& v, ScoreRequest* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"eventId", [out](const json::Value& x) { return json::ReadString(x, &out->EventID); }},
      {"playerId", [out](const json::Value& x) { return json::ReadString(x, &out->PlayerID); }},
      {"field", [out](const json::Value& x) { return json::ReadString(x, &out->Field); }},
      {"value", [out](const json::Value& x) { return json::ReadDouble(x, &out->Value); }},
      {"revision", [out](const json::Value& x) { return json::ReadInt64(x, &out->Revision); }},
  };
  return json::DecodeObject(v, fields, opts);
}

const BoardConfig* Service::board(std::string_view field) const {
  for (const BoardConfig& b : config_.Leaderboards) {
    if (b.Field == field) return &b;
  }
  return nullptr;
}

Result<Score> Service::rank(const Context& ctx, sql::Tx& tx, std::string_view field,
                            std::string_view player_id) const {
  const BoardConfig* b = board(field);
  if (b == nullptr) return Fail(events::ErrNotFound);
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          tx.QueryRow(ctx, kEntry, {field, player_id}));
  if (!row) return Fail(events::ErrNotFound);
  Score s{std::string(player_id), 0, 0, 0};
  TAVRIN_TRY(row->Scan(&s.Value, &s.Revision));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> count,
                          tx.QueryRow(ctx, b->Order == "asc" ? kRankAsc : kRankDesc,
                                      {field, s.Value, field, s.Value, player_id}));
  if (!count) return Fail(events::ErrNotFound);
  TAVRIN_TRY(count->Scan(&s.Rank));
  return s;
}

Status Service::CheckScore(std::string_view event_id, std::string_view field, double value,
                           int64_t revision) const {
  if (board(field) == nullptr || !std::isfinite(value) || std::fabs(value) > kMaxScore ||
      revision < 1 || revision > kMaxRevision || !ValidID(event_id)) {
    return Fail(events::ErrInvalid);
  }
  return OkStatus();
}

Result<Score> Service::SubmitScore(const Context& ctx, std::string_view event_id,
                                   std::string_view player_id, std::string_view field, double value,
                                   int64_t revision) const {
  TAVRIN_TRY(CheckScore(event_id, field, value, revision));
  const ScoreRequest request{std::string(event_id), std::string(player_id), std::string(field),
                             value, revision};
  TAVRIN_ASSIGN_OR_RETURN(const std::string request_json, ToJSON(request));
  return operation<Score>(
      ctx, "leaderboard", event_id, request_json, [&](sql::Tx& tx) -> Result<Score> {
        TAVRIN_TRY(player(ctx, tx, player_id));
        TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                                tx.QueryRow(ctx, kEntry, {field, player_id}));
        if (row) {
          double stored_value = 0;
          int64_t stored_revision = 0;
          TAVRIN_TRY(row->Scan(&stored_value, &stored_revision));
          // The newest revision wins, better or worse; one revision holds one value.
          if (stored_revision > revision) return Fail(events::ErrConflict);
          if (stored_revision == revision && stored_value != value)
            return Fail(events::ErrConflict);
        }
        TAVRIN_TRY(
            tx.Exec(ctx,
                    "INSERT INTO leaderboard_scores(field,player_id,value,revision,updated_at) "
                    "VALUES(?,?,?,?,?) ON CONFLICT(field,player_id) DO UPDATE SET "
                    "value=excluded.value,revision=excluded.revision,updated_at=excluded."
                    "updated_at",
                    {field, player_id, value, revision, unixNow()}));
        return rank(ctx, tx, field, player_id);
      });
}

Result<Score> Service::Rank(const Context& ctx, std::string_view field,
                            std::string_view player_id) const {
  return transaction<Score>(ctx, [&](sql::Tx& tx) { return rank(ctx, tx, field, player_id); });
}

Result<std::vector<Score>> Service::Leaderboard(const Context& ctx, std::string_view field,
                                                int64_t offset, int64_t limit) const {
  const BoardConfig* b = board(field);
  if (b == nullptr) return Fail(events::ErrNotFound);
  if (offset < 0 || offset > kMaxOffset || limit < 1 || limit > 100) {
    return Fail(events::ErrInvalid);
  }
  // One statement on the handle, no transaction: a page is what is committed now.
  TAVRIN_ASSIGN_OR_RETURN(sql::Rows rows, db_->Query(ctx, b->Order == "asc" ? kPageAsc : kPageDesc,
                                                     {field, limit, offset}));
  std::vector<Score> page;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    Score s;
    TAVRIN_TRY(rows.row().Scan(&s.PlayerID, &s.Value, &s.Revision));
    s.Rank = offset + static_cast<int64_t>(page.size()) + 1;
    page.push_back(std::move(s));
  }
  TAVRIN_TRY(rows.Close());
  return page;
}

}  // namespace tavrin::common
