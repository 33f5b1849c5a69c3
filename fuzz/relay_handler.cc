// The relay's HTTP interface on a fresh store per call: the input is one
// request, "METHOD target" on its first line, header lines "Name: value" up
// to an empty line, then the body. Without a signature header the request is
// signed for game-a as the platform would sign it, so the command intake's
// body reader is reached. Every answer is one the interface gives: a JSON
// value and a line feed, or the router's own plain text.
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/files.h"
#include "fuzz/fuzz.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/request.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/json/json.h"
#include "internal/platform/time/time.h"
#include "internal/relay/service.h"
#include "internal/storage/sqlite_store.h"
#include "internal/transport/transport.h"

namespace {

namespace relay = tavrin::relay;

constexpr int64_t kNow = 1700000000;

relay::Game FuzzGame(std::string_view letter, std::string type, int64_t application_id) {
  const std::string l(letter);
  return relay::Game{.ID = "game-" + l,
                     .TokenEnv = "",
                     .MachineID = "machine-" + l,
                     .SecretEnv = "",
                     .Type = std::move(type),
                     .ApplicationID = application_id,
                     .Token = "relay-token-" + l + "-0123456789abcdef0123",
                     .Secret = "secret-" + l};
}

relay::Config FuzzConfig() {
  relay::Config c;
  c.Listen = "127.0.0.1:8090";
  c.DatabasePath = "/unused";
  c.PlatformURL = "https://platform.invalid/";
  c.Games = {FuzzGame("a", "self_game", 7001), FuzzGame("b", "wechat_game", 7002)};
  return c;
}

std::string_view NextLine(std::string_view& input) {
  const size_t eol = input.find('\n');
  const std::string_view line = input.substr(0, eol);
  input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  return line;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view first = NextLine(input);
  const size_t space = first.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view target = first.substr(space + 1);
  if (!target.starts_with('/')) return 0;
  tavrin::http::Request request(std::string(first.substr(0, space)), target);
  for (std::string_view line; !(line = NextLine(input)).empty();) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  const auto clock = tavrin::FakeClock::AtUnixSeconds(kNow);
  relay::Service service;
  service.Config = FuzzConfig();
  if (!request.headers.Has(tavrin::transport::kSignatureHeader)) {
    tavrin::httpclient::Request signing;
    const relay::Game& a = service.Config.Games[0];
    tavrin::transport::Signed(signing, a.Secret, a.MachineID, a.Type, "", input, clock);
    for (const auto& [name, value] : signing.headers) request.headers.Set(name, value);
  }
  request.SetBody(std::string(input));

  const ScratchDir dir;
  const tavrin::Context ctx;
  auto db = tavrin::storage::Open(ctx, (dir.path() / "relay.db").string(), relay::kStoreGameID);
  FUZZ_CHECK(db.has_value());
  service.DB = *db;
  service.Clock = &clock;
  const tavrin::http::Response answer = service.Handler()->Serve(request);
  service.DB->Close();

  const int s = answer.status;
  FUZZ_CHECK(s == 200 || s == 202 || s == 301 || s == 400 || s == 401 || s == 404 || s == 405 ||
             s == 409 || s == 429 || s == 503);
  if (answer.headers.Get("Content-Type") == "application/json") {
    FUZZ_CHECK(answer.body.ends_with('\n'));
    FUZZ_CHECK(tavrin::json::Check(answer.body).has_value());
  }
  return 0;
}
