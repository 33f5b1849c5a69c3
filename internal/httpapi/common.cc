/*
 * Builds the optional feature routes of the game API (stamina, ads and leaderboards) and registers
 * each group only when the common service's configuration enables it. Each handler first reads its
 * JSON body with readJSON or its path and query values. When unstorable or unstorablePath flags
 * the input, it answers through notStored, passing at most the service's check of the other
 * fields, and skips the operation. Otherwise it calls one service operation and writes its result.
 * registerCommon mounts every route under kGamePrefix inside the game guard with kDefaultBodyCap.
 */
#include "internal/httpapi/common.h"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpapi/frame.h"
#include "internal/platform/http/request.h"
#include "internal/platform/json/json.h"

namespace tavrin::httpapi {
namespace {

using Features = std::shared_ptr<const common::Service>;

// The one message of every 400 written by pageParams, whichever value was bad.
constexpr std::string_view kPaginationMessage = "Invalid pagination";

// A signed decimal within 64 bits: an optional sign, then digits only.
std::optional<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+".
  std::string_view number = text[0] == '+' ? digits : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// An `afterId` or `offset` query value: absent or empty counts as 0.
std::optional<int64_t> startParam(const http::Request& r, std::string_view name) {
  std::optional<std::string> text = r.QueryValue(name);
  if (!text || text->empty()) return 0;
  return parseInt64(*text);
}

// The start value and the limit of a paging route, or false when the 400
// answer has been written.
bool pageParams(http::Response& w, const http::Request& r, std::string_view start_name,
                int64_t* start, int64_t* limit) {
  std::optional<int64_t> s = startParam(r, start_name);
  Result<int64_t> l = limitParam(r, 50);
  if (!s || !l) {
    writeError(w, 400, "INVALID_REQUEST", kPaginationMessage);
    return false;
  }
  *start = *s;
  *limit = *l;
  return true;
}

// The reader writes into `out`, so the target strings must outlive the readJSON call, as the
// handler-local variables do.
json::Field stringField(std::string_view key, std::string* out) {
  return {key, [out](const json::Value& v) { return json::ReadString(v, out); }};
}

// An absent parameter and an empty one both give "", so the service cannot tell them apart.
std::string queryText(const http::Request& r, std::string_view name) {
  return r.QueryValue(name).value_or("");
}

// ---- Stamina ----

http::HandlerFunc getStamina(Features svc) {
  // The path is checked before any work, since this route reads no body.
  return [svc](http::Request& r) {
    if (unstorablePath(r)) return notStored();
    http::Response w;
    result(w, svc->Stamina(r.context, r.PathValue("playerID")));
    return w;
  };
}

// One handler for both words; the word fixed at registration sets the flag.
http::HandlerFunc changeStamina(Features svc, std::string_view word) {
  // Any word other than "consume" means reward, so registration passes only the two literal words.
  bool consume = word == "consume";
  return [svc, consume](http::Request& r) {
    http::Response w;
    common::EnergyChange change;
    auto decode = [&change](const json::Value& v, std::string_view) {
      return common::ReadJSON(v, &change, kStrict);
    };
    if (!readJSON(w, r, decode)) return w;
    // An unstorable player skips the store, but the rest of the change is still validated by
    // CheckChange.
    if (unstorable({change.PlayerID})) return notStored(svc->CheckChange(change));
    result(w, svc->ChangeStamina(r.context, consume, change));
    return w;
  };
}

http::HandlerFunc staminaLogs(Features svc) {
  return [svc](http::Request& r) {
    http::Response w;
    int64_t after = 0, limit = 0;
    // Paging values are validated before the path, so a bad afterId answers 400 even for an
    // unstorable player.
    if (!pageParams(w, r, "afterId", &after, &limit)) return w;
    if (unstorablePath(r)) return notStored(common::CheckLogPage(after, limit));
    result(w, svc->StaminaLogs(r.context, r.PathValue("playerID"), after, limit));
    return w;
  };
}

http::HandlerFunc createPurchase(Features svc) {
  return [svc](http::Request& r) {
    http::Response w;
    std::string player, product, key;
    const json::Field fields[] = {stringField("playerId", &player),
                                  stringField("product", &product),
                                  stringField("idempotencyKey", &key)};
    if (!readJSON(w, r, fields)) return w;
    if (unstorable({player})) return notStored(svc->CheckPurchase(key));
    result(w, svc->CreatePurchase(r.context, player, product, key));
    return w;
  };
}

http::HandlerFunc getPurchase(Features svc) {
  return [svc](http::Request& r) {
    if (unstorablePath(r)) return notStored();
    http::Response w;
    result(w, svc->Purchase(r.context, r.PathValue("orderID"), queryText(r, "playerId")));
    return w;
  };
}

http::HandlerFunc settlePurchase(Features svc, std::string_view word) {
  bool cancel = word == "cancel";
  return [svc, cancel](http::Request& r) {
    http::Response w;
    std::string player, reference;
    const json::Field fields[] = {stringField("playerId", &player),
                                  stringField("debitReference", &reference)};
    if (!readJSON(w, r, fields)) return w;
    // The body is read before the path is checked, so body faults are reported first on this
    // route.
    if (unstorablePath(r)) return notStored();
    result(w, svc->SettlePurchase(r.context, r.PathValue("orderID"), player, reference, cancel));
    return w;
  };
}

// ---- Ads ----

http::HandlerFunc placements(Features svc) {
  return [svc](http::Request&) {
    http::Response w;
    write(w, 200, [&svc](json::Writer& jw) {
      jw.BeginArray();
      // Ads is dereferenced without a check because this route is registered only when config.Ads
      // is set.
      for (const common::Placement& p : svc->Config().Ads->Placements) common::WriteJSON(jw, p);
      jw.EndArray();
    });
    return w;
  };
}

http::HandlerFunc splash(Features svc) {
  return [svc](http::Request& r) {
    http::Response w;
    common::SplashRequest req;
    auto decode = [&req](const json::Value& v, std::string_view) {
      return common::ReadJSON(v, &req, kStrict);
    };
    if (!readJSON(w, r, decode)) return w;
    if (unstorable({req.PlayerID})) {
      return notStored(svc->CheckSplash(req.EventID, req.PlacementID, req.Event));
    }
    // The splash result is a map, so it needs its own writer instead of result's default one.
    result(
        w, svc->Splash(r.context, req.EventID, req.PlayerID, req.PlacementID, req.Event),
        [](json::Writer& jw, const std::map<std::string, bool>& m) { common::WriteJSON(jw, m); });
    return w;
  };
}

http::HandlerFunc createAdContext(Features svc) {
  return [svc](http::Request& r) {
    http::Response w;
    std::string player, placement, key;
    const json::Field fields[] = {stringField("playerId", &player),
                                  stringField("placementId", &placement),
                                  stringField("idempotencyKey", &key)};
    if (!readJSON(w, r, fields)) return w;
    if (unstorable({player})) return notStored(svc->CheckAdContext(placement, key));
    result(w, svc->CreateAdContext(r.context, player, placement, key));
    return w;
  };
}

http::HandlerFunc getAdContext(Features svc) {
  return [svc](http::Request& r) {
    if (unstorablePath(r)) return notStored();
    http::Response w;
    result(w, svc->AdContext(r.context, r.PathValue("contextID"), queryText(r, "playerId")));
    return w;
  };
}

http::HandlerFunc redeemAd(Features svc) {
  return [svc](http::Request& r) {
    http::Response w;
    std::string player;
    const json::Field fields[] = {stringField("playerId", &player)};
    if (!readJSON(w, r, fields)) return w;
    if (unstorablePath(r)) return notStored();
    result(w, svc->RedeemAd(r.context, r.PathValue("contextID"), player));
    return w;
  };
}

http::HandlerFunc confirmAd(Features svc) {
  return [svc](http::Request& r) {
    http::Response w;
    std::string player, reference;
    const json::Field fields[] = {stringField("playerId", &player),
                                  stringField("fulfillmentReference", &reference)};
    if (!readJSON(w, r, fields)) return w;
    if (unstorablePath(r)) return notStored();
    result(w, svc->ConfirmAd(r.context, r.PathValue("contextID"), player, reference));
    return w;
  };
}

http::HandlerFunc wechatCallback(Features svc) {
  return [svc](http::Request& r) {
    http::Response w;
    // The signature covers the values as the provider encoded them, so the
    // service gets the query exactly as it arrived.
    result(w, svc->WechatCallback(r.context, r.query),
           [](json::Writer& jw, const common::CallbackOutcome& outcome) {
             // With Echo present the answer is {"echostr": value}; otherwise it is {"is_valid":
             // true}.
             jw.BeginObject();
             if (outcome.Echo) {
               jw.Key("echostr").String(*outcome.Echo);
             } else {
               jw.Key("is_valid").Bool(true);
             }
             jw.EndObject();
           });
    return w;
  };
}

// ---- Leaderboards ----

http::HandlerFunc boards(Features svc) {
  return [svc](http::Request&) {
    http::Response w;
    write(w, 200, [&svc](json::Writer& jw) {
      jw.BeginArray();
      // The list comes straight from the configuration, so the route needs neither the store nor
      // the request.
      for (const common::BoardConfig& b : svc->Config().Leaderboards) common::WriteJSON(jw, b);
      jw.EndArray();
    });
    return w;
  };
}

http::HandlerFunc submitScore(Features svc) {
  return [svc](http::Request& r) {
    http::Response w;
    common::ScoreRequest req;
    auto decode = [&req](const json::Value& v, std::string_view) {
      return common::ReadJSON(v, &req, kStrict);
    };
    if (!readJSON(w, r, decode)) return w;
    if (unstorable({req.PlayerID})) {
      return notStored(svc->CheckScore(req.EventID, req.Field, req.Value, req.Revision));
    }
    result(w, svc->SubmitScore(r.context, req.EventID, req.PlayerID, req.Field, req.Value,
                               req.Revision));
    return w;
  };
}

http::HandlerFunc leaderboardPage(Features svc) {
  return [svc](http::Request& r) {
    http::Response w;
    int64_t offset = 0, limit = 0;
    if (!pageParams(w, r, "offset", &offset, &limit)) return w;
    if (unstorablePath(r)) return notStored();
    result(w, svc->Leaderboard(r.context, r.PathValue("field"), offset, limit));
    return w;
  };
}

http::HandlerFunc rank(Features svc) {
  return [svc](http::Request& r) {
    if (unstorablePath(r)) return notStored();
    http::Response w;
    result(w, svc->Rank(r.context, r.PathValue("field"), r.PathValue("playerID")));
    return w;
  };
}

// One pending registration; execution defaults to blocking, and only routes that never wait on the
// store override it.
struct Route {
  std::string_view method;
  std::string_view suffix;
  http::HandlerFunc serve;
  // The two configuration lists touch no store and read no body.
  http::Execution execution = http::Execution::kBlocking;
};

}  // namespace

// Each enabled group is collected first and then mounted in one loop, so every route gets the same
// prefix, guard and body cap; stamina is gated by its config, ads by config.Ads, and leaderboards
// by a non-empty list.
Status registerCommon(http::Router& router, Features features, const Guard& guard) {
  const common::Config& config = features->Config();
  std::vector<Route> routes;
  if (config.Stamina) {
    routes.push_back({"GET", "/stamina/players/{playerID}", getStamina(features)});
    routes.push_back({"POST", "/stamina/consume", changeStamina(features, "consume")});
    routes.push_back({"POST", "/stamina/reward", changeStamina(features, "reward")});
    routes.push_back({"GET", "/stamina/players/{playerID}/logs", staminaLogs(features)});
    routes.push_back({"POST", "/stamina/purchases", createPurchase(features)});
    routes.push_back({"GET", "/stamina/purchases/{orderID}", getPurchase(features)});
    routes.push_back(
        {"POST", "/stamina/purchases/{orderID}/confirm", settlePurchase(features, "confirm")});
    routes.push_back(
        {"POST", "/stamina/purchases/{orderID}/cancel", settlePurchase(features, "cancel")});
  }
  if (config.Ads) {
    routes.push_back({"GET", "/ads/placements", placements(features), http::Execution::kInline});
    routes.push_back({"POST", "/ads/splash-events", splash(features)});
    routes.push_back({"POST", "/ads/contexts", createAdContext(features)});
    routes.push_back({"GET", "/ads/contexts/{contextID}", getAdContext(features)});
    routes.push_back({"POST", "/ads/contexts/{contextID}/redeem", redeemAd(features)});
    routes.push_back({"POST", "/ads/contexts/{contextID}/confirm", confirmAd(features)});
    routes.push_back({"GET", "/ads/wechat-callback", wechatCallback(features)});
  }
  if (!config.Leaderboards.empty()) {
    routes.push_back({"GET", "/leaderboards", boards(features), http::Execution::kInline});
    routes.push_back({"POST", "/leaderboards/scores", submitScore(features)});
    routes.push_back({"GET", "/leaderboards/{field}", leaderboardPage(features)});
    routes.push_back({"GET", "/leaderboards/{field}/players/{playerID}", rank(features)});
  }
  for (Route& route : routes) {
    // The suffix is appended to kGamePrefix, so path values such as {playerID} sit after the game
    // segment.
    std::string pattern = std::string(kGamePrefix) + std::string(route.suffix);
    TAVRIN_TRY(
        router.Handle(route.method, pattern,
                      guard(http::Handler{.serve = std::move(route.serve),
                                          .execution = route.execution,
                                          .body_cap = static_cast<size_t>(kDefaultBodyCap)})));
  }
  return OkStatus();
}

// frame->common is the feature service shared by every handler, and the guard lambda reads frame
// only while registerCommon runs.
Status registerFeatures(http::Router& router, const std::shared_ptr<const Frame>& frame) {
  // The guard copies what it checks, so it needs no frame after this call.
  const Guard guard = [&frame](http::Handler inner) {
    return requireGame(*frame, std::move(inner));
  };
  return registerCommon(router, frame->common, guard);
}

}  // namespace tavrin::httpapi
