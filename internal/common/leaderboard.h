// Leaderboard records: a player's entry with its rank and the score
// submission, with their JSON mappings. The operations are methods of
// Service (service.h).
//
// Plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"

namespace tavrin::common {

// JSON keys: playerId, value, revision, rank.
struct Score {
  std::string PlayerID;
  double Value = 0;
  int64_t Revision = 0;
  int64_t Rank = 0;

  friend bool operator==(const Score&, const Score&) = default;
};

// JSON keys: eventId, playerId, field, value, revision.
struct ScoreRequest {
  std::string EventID;
  std::string PlayerID;
  std::string Field;
  double Value = 0;
  int64_t Revision = 0;
};

// A non-finite value cannot be written; the writer's error then sticks.
void WriteJSON(json::Writer& w, const Score& s);
void WriteJSON(json::Writer& w, const std::vector<Score>& page);  // [] when empty
void WriteJSON(json::Writer& w, const ScoreRequest& r);

// Numbers are converted exactly from their literal text.
tavrin::Status ReadJSON(const json::Value& v, Score* out, const json::DecodeOptions& opts = {});
tavrin::Status ReadJSON(const json::Value& v, ScoreRequest* out,
                        const json::DecodeOptions& opts = {});

}  // namespace tavrin::common
