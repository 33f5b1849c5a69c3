// Code-login providers: the interface the account service holds per code
// method, the function that builds the configured ones, and the
// code-to-session exchange that WeChat and TapTap share.
//
// Providers keep no state of their own beyond their settings and one HTTP
// client; Exchange is safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/client.h"

namespace tavrin::users {

// Turns a one-time login code into the provider's subject (the openid).
class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  // ErrInvalidCode for a code the provider refuses; the provider's
  // unavailability error for every other failure.
  virtual Result<std::string> Exchange(const Context& ctx, std::string_view code) const = 0;
};

// Login method ("wechat", "taptap") -> provider.
using Providers = std::map<std::string, std::shared_ptr<const IdentityProvider>>;

// A WeChat provider when its application id is set, a TapTap provider when
// its application id is set; each with its own client (5 seconds, redirects
// handed back). The secrets are not checked here.
Providers ConfiguredProviders(std::string_view wechat_app_id, std::string_view wechat_secret,
                              std::string_view taptap_app_id, std::string_view taptap_secret);

// The client options of a provider.
httpclient::Options ProviderClientOptions();

// Form encoding (application/x-www-form-urlencoded): letters, digits and
// "-_.~" stay, space becomes "+", every other byte "%XX" in upper case.
std::string FormEncode(std::string_view s);

// What tells WeChat and TapTap apart in an exchange.
struct ExchangeRules {
  int64_t refused_code_a;
  int64_t refused_code_b;
  const ErrorKind* unavailable;
};

// One code-to-session exchange: GET `endpoint` with the query parameters
// appid, grant_type, js_code and secret added (keys sorted, form encoded).
Result<std::string> ExchangeCode(const Context& ctx, const httpclient::Client& client,
                                 std::string_view endpoint, std::string_view app_id,
                                 std::string_view secret, std::string_view code,
                                 const ExchangeRules& rules);

}  // namespace tavrin::users
