// Ad records: the rewarded-ad context and the splash event request, with
// their JSON mappings. The operations are methods of Service (service.h).
//
// Plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/common/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"

namespace tavrin::common {

// JSON keys: contextId, playerId, placementId, providerItem, providerAmount,
// reward, status, expiresAt (Unix seconds), fulfillmentReference (left out
// when empty).
struct AdContext {
  std::string ID;
  std::string PlayerID;
  std::string PlacementID;
  std::string ProviderItem;
  int64_t ProviderAmount = 0;
  common::Reward Reward;
  std::string Status;  // "pending", "verified", "grant_pending" or "fulfilled"
  int64_t ExpiresAt = 0;
  std::string FulfillmentReference;

  friend bool operator==(const AdContext&, const AdContext&) = default;
};

// JSON keys: eventId, playerId, placementId, event.
struct SplashRequest {
  std::string EventID;
  std::string PlayerID;
  std::string PlacementID;
  std::string Event;  // "shown", "closed" or "failed"
};

void WriteJSON(json::Writer& w, const AdContext& c);
void WriteJSON(json::Writer& w, const SplashRequest& r);
// Keys in sorted order.
void WriteJSON(json::Writer& w, const std::map<std::string, bool>& m);

tavrin::Status ReadJSON(const json::Value& v, AdContext* out, const json::DecodeOptions& opts = {});
tavrin::Status ReadJSON(const json::Value& v, SplashRequest* out,
                        const json::DecodeOptions& opts = {});
tavrin::Status ReadJSON(const json::Value& v, std::map<std::string, bool>* out,
                        const json::DecodeOptions& opts = {});

}  // namespace tavrin::common
