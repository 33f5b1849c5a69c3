/*
 * Keeps one score row per player and board, with per-level bucket counts kept in step by every
 * write. A player's rank is one plus the parts returned by a single UNION ALL query: counts of
 * better sibling buckets, better values inside the player's finest bucket, and ties. Submissions
 * are validated first, then run once per event id through operation: they upsert the row, move the
 * counts and rank, all in one transaction. Pages read the scores in the board's order, with ties
 * by ascending player id, which is the tie rule the rank counts.
 */
#include "internal/common/leaderboard.h"

#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

#include "internal/common/frames.h"
#include "internal/common/service.h"
#include "internal/events/events.h"
#include "internal/storage/score_buckets.h"

namespace tavrin::common {
namespace {

constexpr double kMaxScore = 1e15;
// The largest integer a double holds exactly; CheckScore accepts revisions 1 through this.
constexpr int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1
constexpr int64_t kMaxOffset = 1000000;

// One constant text per order: configured text never reaches the SQL. The
// entries better than the player's finest bucket are summed from the kept
// counts: at each level, the bucket's siblings on the better side within
// their parent, at most 255 rows. The rest are two ranges of the board's
// index: the better values within the finest bucket, and the ties before
// the player. With one OR over both ranges, PostgreSQL reads the whole
// board. The ORDER BY asks for the index's order, so PostgreSQL counts the
// range in the index instead of scanning the table; SQLite counts in the
// index either way. Each row is a part of the count, summed here, since
// PostgreSQL's SUM of a BIGINT is a NUMERIC.
constexpr std::string_view kRankAsc =
    "SELECT n FROM leaderboard_counts WHERE field=? AND level=? AND bucket>=? AND bucket<? "
    "UNION ALL SELECT n FROM leaderboard_counts WHERE field=? AND level=? AND bucket>=? AND "
    "bucket<? "
    "UNION ALL SELECT n FROM leaderboard_counts WHERE field=? AND level=? AND bucket>=? AND "
    "bucket<? "
    "UNION ALL SELECT n FROM leaderboard_counts WHERE field=? AND level=? AND bucket>=? AND "
    "bucket<? "
    "UNION ALL SELECT COUNT(*) FROM (SELECT 1 FROM leaderboard_scores WHERE field=? AND "
    "value>=? AND value<? ORDER BY value) better "
    "UNION ALL SELECT COUNT(*) FROM leaderboard_scores WHERE field=? AND value=? AND "
    "player_id<?";
// Mirror of kRankAsc for descending boards: ranges are open below and closed above, so higher
// siblings and higher values count as better. The tie arm is unchanged.
constexpr std::string_view kRankDesc =
    "SELECT n FROM leaderboard_counts WHERE field=? AND level=? AND bucket>? AND bucket<=? "
    "UNION ALL SELECT n FROM leaderboard_counts WHERE field=? AND level=? AND bucket>? AND "
    "bucket<=? "
    "UNION ALL SELECT n FROM leaderboard_counts WHERE field=? AND level=? AND bucket>? AND "
    "bucket<=? "
    "UNION ALL SELECT n FROM leaderboard_counts WHERE field=? AND level=? AND bucket>? AND "
    "bucket<=? "
    "UNION ALL SELECT COUNT(*) FROM (SELECT 1 FROM leaderboard_scores WHERE field=? AND "
    "value>? AND value<=? ORDER BY value DESC) better "
    "UNION ALL SELECT COUNT(*) FROM leaderboard_scores WHERE field=? AND value=? AND "
    "player_id<?";
// Ties go by ascending player_id in both orders, as the rank query's last arm counts them, so a
// player's page position equals their Rank.
constexpr std::string_view kPageAsc =
    "SELECT player_id,value,revision FROM leaderboard_scores WHERE field=? ORDER BY value "
    "ASC,player_id ASC LIMIT ? OFFSET ?";
constexpr std::string_view kPageDesc =
    "SELECT player_id,value,revision FROM leaderboard_scores WHERE field=? ORDER BY value "
    "DESC,player_id ASC LIMIT ? OFFSET ?";

constexpr std::string_view kEntry =
    "SELECT value,revision FROM leaderboard_scores WHERE field=? AND player_id=?";

// Moves the player's entry from the buckets of `old_key` (none for a new
// entry) to those of `new_key`, skipping the levels where they agree.
Status MoveScoreCounts(const Context& ctx, sql::Tx& tx, std::string_view field,
                       std::optional<uint64_t> old_key, uint64_t new_key) {
  // Four values per row: field, level, bucket, and the change to that bucket's count.
  std::vector<sql::Value> rows;
  for (int level : storage::kScoreLevels) {
    const int64_t to = storage::ScoreBucket(new_key, level);
    if (old_key) {
      const int64_t from = storage::ScoreBucket(*old_key, level);
      // Both keys fall in the same bucket at this level, so its count stands; when every level
      // agrees, as for one value resubmitted, no row is written at all.
      if (from == to) continue;
      rows.insert(rows.end(), {sql::Value(field), sql::Value(int64_t{level}), sql::Value(from),
                               sql::Value(int64_t{-1})});
    }
    // A new entry gets +1 at every level; a move gets -1 on the old bucket and +1 on the new one,
    // but only at levels that differ.
    rows.insert(rows.end(), {sql::Value(field), sql::Value(int64_t{level}), sql::Value(to),
                             sql::Value(int64_t{1})});
  }
  if (rows.empty()) return OkStatus();
  // 4 is the number of parameters per row laid out above.
  TAVRIN_TRY(tx.ExecBatch(ctx, storage::kAddScoreCount, 4, rows));
  return OkStatus();
}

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

// SubmitScore hands this text to operation as the request recorded under the event id.
void WriteJSON(json::Writer& w, const ScoreRequest& r) {
  w.BeginObject();
  w.Key("eventId").String(r.EventID);
  w.Key("playerId").String(r.PlayerID);
  w.Key("field").String(r.Field);
  w.Key("value").Double(r.Value);
  w.Key("revision").Int(r.Revision);
  w.EndObject();
}

// Each entry binds a JSON key to a lambda that reads into the matching member of *out;
// DecodeObject applies this table to the object.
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

// Exact, case-sensitive match over the configured boards; nullptr for an unknown field. The
// pointer points into config_, which is not changed after New, so it stays valid as long as the
// Service.
const BoardConfig* Service::board(std::string_view field) const {
  for (const BoardConfig& b : config_.Leaderboards) {
    if (b.Field == field) return &b;
  }
  return nullptr;
}

// Ranks within the caller's transaction, so SubmitScore's answer counts its own uncommitted upsert
// and count moves. ErrNotFound for an unknown board or a player without an entry.
Result<Score> Service::rank(const Context& ctx, sql::Tx& tx, std::string_view field,
                            std::string_view player_id) const {
  const BoardConfig* b = board(field);
  if (b == nullptr) return Fail(events::ErrNotFound);
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          tx.QueryRow(ctx, kEntry, {field, player_id}));
  if (!row) return Fail(events::ErrNotFound);
  Score s{std::string(player_id), 0, 0, 0};
  TAVRIN_TRY(row->Scan(&s.Value, &s.Revision));
  // Any order other than "asc" is taken as descending, here and in Leaderboard.
  const bool asc = b->Order == "asc";
  const uint64_t key = storage::ScoreKey(s.Value);
  // Per level the siblings' range: ascending [first, own), descending
  // (own, last], within the parent bucket (the whole top byte at the top).
  std::vector<sql::Value> args;
  // Four parameters per level plus six for the last two arms. The query texts hold four level
  // arms, so the levels must number four for the placeholders to match.
  args.reserve(4 * std::size(storage::kScoreLevels) + 6);
  for (int level : storage::kScoreLevels) {
    const int64_t own = storage::ScoreBucket(key, level);
    // A parent holds 256 buckets differing only in the low 8 bits. Example: own 0x1234 gives first
    // 0x1200 and last 0x12FF, so ascending counts 0x1200..0x1233 and descending counts
    // 0x1235..0x12FF. At the top level the range is 0..255.
    const int64_t first = level + 8 >= 64 ? 0 : own >> 8 << 8;
    args.insert(args.end(), {sql::Value(field), sql::Value(int64_t{level}),
                             sql::Value(asc ? first : own), sql::Value(asc ? own : first | 255)});
  }
  // The finest bucket's bound on the better side. Entries between it and the player's value are
  // the better ones sharing the player's finest bucket: ascending [edge, value), descending
  // (value, edge].
  const double edge = asc ? storage::FinestBucketLeast(key) : storage::FinestBucketGreatest(key);
  args.insert(args.end(), {sql::Value(field), sql::Value(asc ? edge : s.Value),
                           sql::Value(asc ? s.Value : edge), sql::Value(field), sql::Value(s.Value),
                           sql::Value(player_id)});
  TAVRIN_ASSIGN_OR_RETURN(sql::Rows parts, tx.Query(ctx, asc ? kRankAsc : kRankDesc, args));
  // One plus every part. Example: level arms returning 3, 0, 1 and 0, plus 2 better values in the
  // finest bucket and 1 tie, give rank 8.
  s.Rank = 1;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, parts.Next());
    if (!more) break;
    int64_t n = 0;
    TAVRIN_TRY(parts.row().Scan(&n));
    s.Rank += n;
  }
  TAVRIN_TRY(parts.Close());
  return s;
}

// Every refusal is the same ErrInvalid. The causes are an unknown board, a non-finite value or one
// beyond ±1e15, a revision outside 1..2^53-1, or an event id that ValidID rejects.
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
  // Runs the work at most once per event id in the "leaderboard" namespace. A repeat is answered
  // from the record, with the rank as it was recorded rather than the current one.
  return operation<Score>(
      ctx, "leaderboard", event_id, request_json, [&](sql::Tx& tx) -> Result<Score> {
        TAVRIN_TRY(player(ctx, tx, player_id));
        TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                                tx.QueryRow(ctx, kEntry, {field, player_id}));
        std::optional<uint64_t> old_key;
        if (row) {
          double stored_value = 0;
          int64_t stored_revision = 0;
          TAVRIN_TRY(row->Scan(&stored_value, &stored_revision));
          // The newest revision wins, better or worse; one revision holds one value.
          if (stored_revision > revision) return Fail(events::ErrConflict);
          // Example with stored revision 5: a submission with revision 4 was refused above, and 5
          // with another value is refused here. 5 with the same value passes and rewrites
          // updated_at, and 6 replaces the entry with any value.
          if (stored_revision == revision && stored_value != value)
            return Fail(events::ErrConflict);
          // Kept so MoveScoreCounts can take the entry out of its old buckets.
          old_key = storage::ScoreKey(stored_value);
        }
        TAVRIN_TRY(
            tx.Exec(ctx,
                    "INSERT INTO leaderboard_scores(field,player_id,value,revision,updated_at) "
                    "VALUES(?,?,?,?,?) ON CONFLICT(field,player_id) DO UPDATE SET "
                    "value=excluded.value,revision=excluded.revision,updated_at=excluded."
                    "updated_at",
                    {field, player_id, value, revision, unixNow()}));
        // Counts move before rank sums them, so the answer reflects the new value.
        TAVRIN_TRY(MoveScoreCounts(ctx, tx, field, old_key, storage::ScoreKey(value)));
        return rank(ctx, tx, field, player_id);
      });
}

Result<Score> Service::Rank(const Context& ctx, std::string_view field,
                            std::string_view player_id) const {
  return transaction<Score>(ctx, [&](sql::Tx& tx) { return rank(ctx, tx, field, player_id); });
}

// The board check comes before the range checks, so an unknown board answers ErrNotFound whatever
// the offset and limit.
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
    // Rank comes from position alone: offset 5 makes the rows rank 6 and 7. Equal values still get
    // distinct ranks, in player id order.
    s.Rank = offset + static_cast<int64_t>(page.size()) + 1;
    page.push_back(std::move(s));
  }
  TAVRIN_TRY(rows.Close());
  return page;
}

}  // namespace tavrin::common
