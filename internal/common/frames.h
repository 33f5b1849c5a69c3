// Package-internal: the two frames every feature operation runs in, and the
// JSON and digest helpers they share. Included only by the package's sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/service.h"
#include "internal/events/events.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/json/json.h"

namespace tavrin::common {

// The compact JSON of `value` written by its WriteJSON overload.
template <typename T>
Result<std::string> ToJSON(const T& value) {
  json::Writer w;
  WriteJSON(w, value);
  return std::move(w).Finish();
}

// Lower-case hexadecimal SHA-256 of the compact JSON of `value`.
template <typename T>
Result<std::string> digest(const T& value) {
  TAVRIN_ASSIGN_OR_RETURN(std::string text, ToJSON(value));
  return crypto::Sha256Hex(text);
}

// 16 secure random bytes as 32 lower-case hexadecimal characters. The secure
// source ends the process when it fails, so there is no error to return.
std::string randomID();

// The seconds of `unix_seconds` as a UTC time.
inline Time UnixTime(int64_t unix_seconds) { return Time::FromUnixSeconds(unix_seconds); }

inline constexpr std::string_view kBindWriteLock =
    "UPDATE instance_binding SET game_id=game_id WHERE id=1";

// The body may run on another request's thread (sql::DB::Transact): it
// touches only what it captures and the transaction.
template <typename T, typename Work>
Result<T> Service::transaction(const Context& ctx, Work&& work) const {
  std::optional<T> result;
  TAVRIN_TRY(db_->Transact(ctx, {}, [&](sql::Tx& tx) -> Status {
    // A write first: on SQLite the transaction holds the write lock from here
    // on, so no read below can see a snapshot older than the lock.
    TAVRIN_TRY(tx.Exec(ctx, kBindWriteLock));
    TAVRIN_ASSIGN_OR_RETURN(T r, work(tx));
    result.emplace(std::move(r));
    return OkStatus();
  }));
  return std::move(*result);
}

template <typename T, typename Work>
Result<T> Service::operation(const Context& ctx, std::string_view ns, std::string_view operation_id,
                             std::string_view request_json, Work&& work) const {
  if (!ValidID(operation_id)) return Fail(events::ErrInvalid);
  return transaction<T>(ctx, [&](sql::Tx& tx) -> Result<T> {
    TAVRIN_ASSIGN_OR_RETURN(
        std::optional<sql::Row> row,
        tx.QueryRow(
            ctx, "SELECT digest,result FROM common_operations WHERE namespace=? AND operation_id=?",
            {ns, operation_id}));
    const std::string request_digest = crypto::Sha256Hex(request_json);
    if (!row) {
      TAVRIN_ASSIGN_OR_RETURN(T result, work(tx));
      TAVRIN_ASSIGN_OR_RETURN(std::string stored, ToJSON(result));
      TAVRIN_TRY(tx.Exec(ctx,
                         "INSERT INTO common_operations(namespace,operation_id,digest,result) "
                         "VALUES(?,?,?,?)",
                         {ns, operation_id, request_digest, stored}));
      return result;
    }
    std::string stored_digest, stored;
    TAVRIN_TRY(row->Scan(&stored_digest, &stored));
    if (stored_digest != request_digest) return Fail(events::ErrConflict);
    TAVRIN_ASSIGN_OR_RETURN(json::Value v, json::Parse(stored));
    T result{};
    TAVRIN_TRY(ReadJSON(v, &result));
    return result;
  });
}

}  // namespace tavrin::common
