// The record decoders of the stored and sent documents (events, records,
// bundles, commands, credentials, the features' records), strict and
// lenient. A decoded event writes back, and that text decodes to the same
// event.
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/common/ads.h"
#include "internal/common/leaderboard.h"
#include "internal/common/stamina.h"
#include "internal/events/events.h"
#include "internal/gameplay/gameplay.h"
#include "internal/users/service.h"

namespace {

namespace json = tavrin::json;

// Runs every decoder on one parsed value with one set of options. Only the event decoder gets a
// round trip: the written text must parse, read back as an event, and write back byte for byte as
// the first text. The other results are dropped; those decoders only have to return without
// tripping a check.
void Decode(const json::Value& v, std::string_view text, const json::DecodeOptions& opts) {
  tavrin::events::Event event;
  if (tavrin::events::ReadEvent(v, &event, opts)) {
    auto written = tavrin::events::EventJSON(event);
    if (written) {
      auto again = json::Parse(*written);
      FUZZ_CHECK(again.has_value());
      tavrin::events::Event reread;
      FUZZ_CHECK(tavrin::events::ReadEvent(*again, &reread, opts).has_value());
      auto rewritten = tavrin::events::EventJSON(reread);
      FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
    }
    (void)tavrin::events::CanonicalEvent(event);
  }
  tavrin::events::Record record;
  (void)tavrin::events::ReadRecord(v, &record, opts, text);
  tavrin::events::Bundle bundle;
  (void)tavrin::events::ReadBundle(v, &bundle, opts);
  tavrin::gameplay::Command command;
  (void)tavrin::gameplay::ReadCommand(v, &command, opts);
  tavrin::users::Credential credential;
  (void)tavrin::users::ReadCredential(v, &credential, opts);
  tavrin::common::AdContext ad;
  (void)tavrin::common::ReadJSON(v, &ad, opts);
  tavrin::common::SplashRequest splash;
  (void)tavrin::common::ReadJSON(v, &splash, opts);
  tavrin::common::ScoreRequest score;
  (void)tavrin::common::ReadJSON(v, &score, opts);
  tavrin::common::Energy energy;
  (void)tavrin::common::ReadJSON(v, &energy, opts);
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::Parse(text);
  if (!value) return 0;
  // Each parsed input is decoded twice, once with default options and once rejecting unknown
  // fields, so both the lenient and the strict paths see the same value.
  Decode(*value, text, json::DecodeOptions{});
  Decode(*value, text, json::DecodeOptions{.disallow_unknown_fields = true});
  return 0;
}
