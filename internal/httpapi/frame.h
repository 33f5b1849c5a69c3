// What every route of the game API shares, inside package httpapi: the
// per-game Frame (copied Config, version, services), the answer writer, the
// strict body reader, the business-error table, the query helpers and the
// game guard.
//
// server.cc builds one Frame per router (New) and keeps it alive by shared
// ownership: handlers capture the std::shared_ptr<const Frame>. The route
// files register their handlers through the two functions at the end:
//   business.cc  registerBusiness  (gift codes, archives, events, export,
//                                   import, sync status); New calls it only
//                                   when frame->gameplay is set, and registers
//                                   the 501 answers itself otherwise.
//   common.cc    registerFeatures  (stamina, ads, leaderboards); New calls it
//                                   only when frame->common is set; it picks
//                                   the groups the feature settings enable.
// Both are called after the account routes, business first. A new source or
// test file of the package goes into CMakeLists.txt. frame_test_support.h
// holds the shared test helpers (a guarded request, the JSON of an answer, a
// game configuration, a real store in a temporary directory).
//
// Everything here is stateless or read-only and safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/service.h"
#include "internal/config/config.h"
#include "internal/gameplay/gameplay.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/router.h"
#include "internal/platform/json/json.h"
#include "internal/sync/worker.h"
#include "internal/users/service.h"

namespace tavrin::httpapi {

// The path prefix of every guarded route.
inline constexpr std::string_view kGamePrefix = "/v1/games/{gameID}";
// The cap of readJSON.
inline constexpr int64_t kDefaultBodyCap = 4096;
// The message of every businessError answer.
inline constexpr std::string_view kBusinessMessage =
    "Request could not be completed; query the current record before retrying";

// One game's context, built once by New and read-only afterwards. Absent
// modules are null.
struct Frame {
  std::string version;
  config::Config config;
  std::shared_ptr<const users::UserService> users;
  std::shared_ptr<const gameplay::Service> gameplay;
  std::shared_ptr<const sync::Worker> worker;
  std::shared_ptr<const common::Service> common;
};

// The one error document of the API. JSON keys: code, message (both always).
struct errorBody {
  std::string Code;
  std::string Message;
};
void WriteJSON(json::Writer& w, const errorBody& e);

// Writes one JSON value.
using Encoder = std::function<void(json::Writer&)>;

// Replaces the answer's status and body with `value` as compact JSON and a
// line feed; sets "Content-Type: application/json; charset=utf-8" and
// "Cache-Control: no-store", keeping other headers already set (such as
// "Retry-After"). A value that cannot be encoded answers 503
// "STORAGE_UNAVAILABLE" instead, never a broken 200.
void write(http::Response& w, int status, const Encoder& value);
// write with an errorBody.
void writeError(http::Response& w, int status, std::string_view code, std::string_view message);

// Reads the parsed body into the caller's target. `text` is the text the
// value was parsed from, so value.begin()/end() give its exact byte span.
// Must refuse keys the target does not declare, at every depth (pass
// kStrict to DecodeObject and to the packages' Read* functions).
using BodyDecoder = std::function<Status(const json::Value& value, std::string_view text)>;
inline const json::DecodeOptions kStrict{.disallow_unknown_fields = true};

// Reads the body as exactly one JSON value through `cap` bytes (negative
// counts as 0). False means an answer has been written (415 "JSON_REQUIRED",
// 413 "BODY_TOO_LARGE" with Connection: close, 400 "INVALID_REQUEST") and
// the caller returns it as it stands. A body whose declared length passes the
// cap gets the 413 at once, unread. The route must be registered with the same
// cap as its body_cap (handleGame), so that the server has read the body
// before the handler runs.
bool readSizedJSON(http::Response& w, http::Request& r, const BodyDecoder& decode, int64_t cap);
// A flat object of `fields`, unknown keys refused.
bool readSizedJSON(http::Response& w, http::Request& r, std::span<const json::Field> fields,
                   int64_t cap);
// readSizedJSON with kDefaultBodyCap.
bool readJSON(http::Response& w, http::Request& r, const BodyDecoder& decode);
bool readJSON(http::Response& w, http::Request& r, std::span<const json::Field> fields);

// The answer for an error of the business and feature services, by kind
// through wrapping: ErrInvalid 400, ErrConflict 409, ErrNotFound 404,
// ErrBacklogFull 429 (no Retry-After), anything else 503.
void businessError(http::Response& w, const Error& err);

// The one rule for text a request hands to the store, whether it came in
// the path, the query or a body field: text::Storable decides. SQLite would
// only miss such text in a lookup, but PostgreSQL refuses the statement, a
// 503 that clients would retry for ever. So a handler answers a lookup of
// such text with notStored just before it would call the service, on both
// stores alike; text the service would store is refused by the service's
// own rules (ValidID, the save and code rules) on both.
//
// True when a path value cannot be stored.
bool unstorablePath(const http::Request& r);
// True when one of `values` (query values, body fields the service looks
// up) cannot be stored.
bool unstorable(std::initializer_list<std::string_view> values);
// The 404 of a lookup that finds nothing, or businessError of `checks` when
// it failed (what the service refuses before it looks anything up).
http::Response notStored(const Status& checks = OkStatus());

// businessError for an error, else 200 with the value as `encode` writes it.
template <typename T, typename Encode>
void result(http::Response& w, const Result<T>& r, Encode&& encode) {
  if (!r) {
    businessError(w, r.error());
    return;
  }
  const T& value = *r;
  write(w, 200, [&](json::Writer& jw) { encode(jw, value); });
}
// The same with the value's own WriteJSON, found by argument-dependent lookup
// (common's records and vectors of them).
template <typename T>
void result(http::Response& w, const Result<T>& r) {
  result(w, r, [](json::Writer& jw, const T& value) { WriteJSON(jw, value); });
}

// The paging limit: "limit" absent or empty gives `fallback`; else a signed
// decimal within 64 bits, any other text an error.
Result<int64_t> limitParam(const http::Request& r, int64_t fallback);

// The game guard around `inner`: 401 "UNAUTHORIZED" unless the path's
// {gameID} is the configured id and the first "Authorization" is "Bearer "
// and the game token. The check is the returned handler's admit, so the
// server makes it on the head, before a byte of the body is read; inner's
// own admit, if any, runs after it.
http::Handler requireGame(const Frame& frame, http::Handler inner);
// Registers `serve` under method and kGamePrefix + `suffix` ("/events"),
// inside the guard, with the body cap of its reader (readJSON's unless given).
Status handleGame(http::Router& router, const Frame& frame, std::string_view method,
                  std::string_view suffix, http::HandlerFunc serve,
                  http::Execution execution = http::Execution::kBlocking,
                  int64_t body_cap = kDefaultBodyCap);

// Implemented by business.cc and common.cc (see above).
Status registerBusiness(http::Router& router, const std::shared_ptr<const Frame>& frame);
Status registerFeatures(http::Router& router, const std::shared_ptr<const Frame>& frame);

}  // namespace tavrin::httpapi
