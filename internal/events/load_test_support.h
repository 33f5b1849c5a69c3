// Test support: a writer that moves events through every change of state
// (store, lease, each outcome, retry, failing a game's undelivered events),
// for the tests that hold the kept counts against the rows. Used in-process
// and by events_load_child, which a test kills half-way. Test-only; one
// caller per call.
#pragma once

#include <string>

#include "internal/events/events.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sql/sql.h"

namespace tavrin::events::testing {

// Runs `rounds` rounds on `db` (without end when negative), storing the
// events "<prefix>-<round>" of `game_id`. A lease that another writer took
// first, or a retry of an event that is not failed, is part of the load; any
// other failure ends the run and is returned.
inline Status WriteLoad(const Context& ctx, sql::DB& db, const std::string& game_id,
                        const std::string& prefix, int rounds) {
  constexpr std::string_view kOutcomes[] = {"pending", "accepted", "delivered", "failed",
                                            "pending"};
  auto id = [&prefix](int round) { return prefix + "-" + std::to_string(round); };
  for (int round = 0; rounds < 0 || round < rounds; ++round) {
    Event e;
    e.ID = id(round);
    e.GameID = game_id;
    e.PlayerID = "p1";
    e.Code = "C1";
    e.OccurredAt = SystemClock().NowTime();
    e.Data = {{"round", json::Value::Number(round)}};
    e.Labels = {{"round", "Round"}};
    {
      // Immediate, as the services' transactions hold the write lock before
      // they read: a second handle on the file would otherwise make a read
      // that turns into a write fail as busy.
      TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx, {.immediate = true}));
      TAVRIN_TRY(Put(ctx, *tx, e));
      TAVRIN_TRY(tx->Commit());
    }
    if (Result<Record> leased = Claim(ctx, db, game_id); leased) {
      TAVRIN_TRY(Finish(ctx, db, leased->Event, kOutcomes[round % 5], "", "LOAD"));
    } else if (!leased.error().Is(ErrNotFound)) {
      return Fail(std::move(leased).error());
    }
    if (round % 3 == 0 && round >= 3) {
      if (Status st = Retry(ctx, db, game_id, id(round - 3)); !st && !st.error().Is(ErrConflict)) {
        return st;
      }
    }
    if (round % 20 == 10) TAVRIN_TRY(FailUndelivered(ctx, db, game_id, "LOAD"));
  }
  return OkStatus();
}

}  // namespace tavrin::events::testing
