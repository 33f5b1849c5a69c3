// Stamina records: the balance answer, log entries, change requests and
// stamina purchase orders, with their JSON mappings. The operations on them
// are methods of Service (service.h).
//
// Plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"
#include "internal/platform/time/time.h"

namespace tavrin::common {

// The ceiling of any balance after a change.
inline constexpr int64_t kBalanceCeiling = 1000000000;

// JSON keys: playerId, balance, maximum, nextRecoveryAt (null when the balance
// is at or above the maximum; the key is always written).
struct Energy {
  std::string PlayerID;
  int64_t Balance = 0;
  int64_t Maximum = 0;
  std::optional<Time> NextRecoveryAt;

  friend bool operator==(const Energy&, const Energy&) = default;
};

// JSON keys: id, operationId, delta, balance, reason, createdAt.
struct EnergyLog {
  int64_t ID = 0;
  std::string OperationID;
  int64_t Delta = 0;
  int64_t Balance = 0;
  std::string Reason;
  Time CreatedAt;

  friend bool operator==(const EnergyLog&, const EnergyLog&) = default;
};

// A consume or grant request. JSON keys: playerId, eventId, amount, reason.
struct EnergyChange {
  std::string PlayerID;
  std::string EventID;
  int64_t Amount = 0;
  std::string Reason;
};

// A stamina order. JSON keys: orderId, playerId, product, amount, currency,
// price, status, debitReference (written as "" while there is none).
struct Purchase {
  std::string ID;
  std::string PlayerID;
  std::string Product;
  int64_t Amount = 0;
  std::string Currency;
  int64_t Price = 0;
  std::string Status;  // "reserved", "confirmed" or "cancelled"
  std::string DebitReference;

  friend bool operator==(const Purchase&, const Purchase&) = default;
};

void WriteJSON(json::Writer& w, const Energy& e);
void WriteJSON(json::Writer& w, const EnergyLog& l);
void WriteJSON(json::Writer& w, const std::vector<EnergyLog>& logs);  // [] when empty
void WriteJSON(json::Writer& w, const EnergyChange& c);
void WriteJSON(json::Writer& w, const Purchase& p);

// Readers; key matching and null handling follow json::DecodeObject. Request
// bodies pass disallow_unknown_fields.
tavrin::Status ReadJSON(const json::Value& v, Energy* out, const json::DecodeOptions& opts = {});
tavrin::Status ReadJSON(const json::Value& v, EnergyChange* out,
                        const json::DecodeOptions& opts = {});
tavrin::Status ReadJSON(const json::Value& v, Purchase* out, const json::DecodeOptions& opts = {});

}  // namespace tavrin::common
