// The relay's answers as a game service (or the public service's relay
// workers) reads them: the first byte picks the status, the rest is the
// body, read both as the answer to delivering event "ev-1" of game-a and as
// a gift-code page. Only a 202 naming the sent event can deliver it, and a
// delivered event keeps a JSON receipt; a page read back writes as it read.
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/gameplay/gameplay.h"
#include "internal/platform/json/json.h"
#include "internal/sync/answers.h"

int FuzzOne(const uint8_t* data, size_t size) {
  namespace sync = tavrin::sync;
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {202, 200, 404, 409, 429, 500, 503};
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  tavrin::events::Event sent;
  sent.ID = "ev-1";
  sent.GameID = "game-a";
  const sync::Outcome o = sync::Judge(sync::Worker::Answer{status, body}, sent);
  FUZZ_CHECK(o.state == "pending" || o.state == "failed" || o.state == "delivered" ||
             o.state == "accepted");
  if (o.state == "delivered" || o.state == "accepted") FUZZ_CHECK(status == 202);
  if (o.state == "delivered") {
    FUZZ_CHECK(!o.result.empty() && tavrin::json::Check(o.result).has_value());
  } else {
    FUZZ_CHECK(o.result.empty());
  }

  auto page = sync::ReadCommands(body);
  if (page) {
    tavrin::json::Writer w;
    w.BeginArray();
    for (const tavrin::gameplay::Command& c : *page) tavrin::gameplay::WriteCommand(w, c);
    w.EndArray();
    auto written = std::move(w).Finish();
    FUZZ_CHECK(written.has_value());
    auto again = sync::ReadCommands(*written);
    FUZZ_CHECK(again.has_value() && again->size() == page->size());
    for (size_t i = 0; i < page->size(); ++i) {
      FUZZ_CHECK((*again)[i].ID == (*page)[i].ID && (*again)[i].Code == (*page)[i].Code &&
                 (*again)[i].Enabled == (*page)[i].Enabled);
    }
  }
  return 0;
}
