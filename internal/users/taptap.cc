/*
 * Implements the TapTap provider. Exchange passes the code to the shared ExchangeCode routine with
 * TapTap's refusal codes and unavailable kind, using the client, endpoint, app id and secret fixed
 * at construction. NewTapTap builds its own client from ProviderClientOptions for kTapTapEndpoint,
 * while NewTapTapForTest takes both from the caller.
 */
#include "internal/users/taptap.h"

#include <utility>

#include "internal/users/service.h"

namespace tavrin::users {

TapTap::TapTap(std::string app_id, std::string secret,
               std::shared_ptr<const httpclient::Client> client, std::string endpoint)
    : AppID(std::move(app_id)),
      Secret(std::move(secret)),
      Client(std::move(client)),
      endpoint_(std::move(endpoint)) {}

Result<std::string> TapTap::Exchange(const Context& ctx, std::string_view code) const {
  // Static, so the rules are built once and shared by every call on every instance.
  static constexpr ExchangeRules kRules{40029, 1040029, &ErrTapTapUnavailable};
  return ExchangeCode(ctx, *Client, endpoint_, AppID, Secret, code, kRules);
}

std::shared_ptr<TapTap> NewTapTap(std::string app_id, std::string secret) {
  auto client = std::make_shared<const httpclient::Client>(ProviderClientOptions());
  // The constructor is private to these friend factories, so the object is built with new here
  // rather than through make_shared.
  return std::shared_ptr<TapTap>(new TapTap(std::move(app_id), std::move(secret), std::move(client),
                                            std::string(kTapTapEndpoint)));
}

std::shared_ptr<TapTap> NewTapTapForTest(std::string app_id, std::string secret,
                                         std::string endpoint,
                                         std::shared_ptr<const httpclient::Client> client) {
  return std::shared_ptr<TapTap>(
      new TapTap(std::move(app_id), std::move(secret), std::move(client), std::move(endpoint)));
}

}  // namespace tavrin::users
