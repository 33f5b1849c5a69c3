// The TapTap code-login provider.
//
// Built once with the account service and never changed; Exchange is safe
// for concurrent use (one outbound request per call, under the caller's
// context).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/httpclient/client.h"
#include "internal/users/provider.h"

namespace tavrin::users {

inline constexpr std::string_view kTapTapEndpoint =
    "https://cloud-miniapp.tapapis.cn/auth/v1/jscode2session";

class TapTap final : public IdentityProvider {
 public:
  // The openid; ErrInvalidCode when TapTap refuses the code (errcode 40029
  // or 1040029), else ErrTapTapUnavailable.
  Result<std::string> Exchange(const Context& ctx, std::string_view code) const override;

  // The code-to-session URL, fixed at construction.
  const std::string& endpoint() const { return endpoint_; }

  const std::string AppID;
  const std::string Secret;
  const std::shared_ptr<const httpclient::Client> Client;

 private:
  friend std::shared_ptr<TapTap> NewTapTap(std::string app_id, std::string secret);
  friend std::shared_ptr<TapTap> NewTapTapForTest(std::string app_id, std::string secret,
                                                  std::string endpoint,
                                                  std::shared_ptr<const httpclient::Client>);
  TapTap(std::string app_id, std::string secret, std::shared_ptr<const httpclient::Client> client,
         std::string endpoint);

  const std::string endpoint_;
};

// The provider on kTapTapEndpoint with its own client.
std::shared_ptr<TapTap> NewTapTap(std::string app_id, std::string secret);
// Tests only: another endpoint and a client of the test's making.
std::shared_ptr<TapTap> NewTapTapForTest(std::string app_id, std::string secret,
                                         std::string endpoint,
                                         std::shared_ptr<const httpclient::Client> client);

}  // namespace tavrin::users
