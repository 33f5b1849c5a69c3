/*
 * Exchanges a login code for an openid over HTTPS for the WeChat and TapTap providers, and builds
 * the configured set. ExchangeURL parses the endpoint's own query, lets the four exchange
 * parameters replace any of the same name and rebuilds the query in sorted key order with
 * FormEncode. ExchangeCode sends it as a GET, decodes the JSON answer into CodeSession and maps it
 * to an openid, ErrInvalidCode or the provider's unavailability error, as chosen by ExchangeRules.
 */
#include "internal/users/provider.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/users/service.h"
#include "internal/users/taptap.h"
#include "internal/users/wechat.h"

namespace tavrin::users {
namespace {

constexpr size_t kMaxOpenID = 256;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The endpoint with the four exchange parameters merged into its query;
// nullopt when its query cannot be read.
std::optional<std::string> ExchangeURL(std::string_view endpoint, std::string_view app_id,
                                       std::string_view secret, std::string_view code) {
  std::string_view base = endpoint;
  std::string_view query;
  // The fragment is dropped before the '?' is looked for, so a '?' inside the fragment is not
  // taken as the start of the query.
  if (size_t hash = base.find('#'); hash != std::string_view::npos) base = base.substr(0, hash);
  if (size_t q = base.find('?'); q != std::string_view::npos) {
    query = base.substr(q + 1);
    base = base.substr(0, q);
  }
  // A sorted map of key to values: duplicates of an endpoint key keep their order, and iteration
  // yields the keys sorted, e.g. appid, b, grant_type, js_code, secret, z.
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs such as the middle of "a&&b" are skipped; a pair without '=' keeps an empty
    // value and comes back as "key=".
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = text::FormUnescape(pair.substr(0, eq));
    auto value =
        text::FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    values[*key].push_back(*value);
  }
  // Assigned last so they replace any endpoint value of the same key; a code holding "&appid="
  // stays inside js_code once encoded.
  values["appid"] = {std::string(app_id)};
  values["secret"] = {std::string(secret)};
  values["js_code"] = {std::string(code)};
  values["grant_type"] = {"authorization_code"};

  std::string url(base);
  url.push_back('?');
  bool first = true;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!first) url.push_back('&');
      first = false;
      url += FormEncode(key);
      url.push_back('=');
      url += FormEncode(value);
    }
  }
  return url;
}

struct CodeSession {
  std::string openid;
  std::string session_key;
  int64_t errcode = 0;
};

Status DecodeCodeSession(std::string_view body, CodeSession* out) {
  TAVRIN_ASSIGN_OR_RETURN(json::Value v, json::Parse(body));
  if (!v.is_object()) return Fail(Error(json::kTypeError, "code session answer is not an object"));
  const json::Field fields[] = {
      {"openid", [out](const json::Value& f) { return json::ReadString(f, &out->openid); }},
      {"session_key",
       [out](const json::Value& f) { return json::ReadString(f, &out->session_key); }},
      {"errcode", [out](const json::Value& f) { return json::ReadInt64(f, &out->errcode); }},
  };
  return json::DecodeObject(v, fields);
}

}  // namespace

std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // c is unsigned char, so c >> 4 and c & 0x0F both lie in 0 to 15; '/' (0x2F) becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

httpclient::Options ProviderClientOptions() {
  httpclient::Options opts;
  opts.timeout = std::chrono::milliseconds(5000);
  opts.schemes = {"https"};
  opts.max_body = 65536;
  return opts;
}

Result<std::string> ExchangeCode(const Context& ctx, const httpclient::Client& client,
                                 std::string_view endpoint, std::string_view app_id,
                                 std::string_view secret, std::string_view code,
                                 const ExchangeRules& rules) {
  // The cause is never passed on: the URL carries the secret, and the
  // callers act only on "refused" versus "unavailable".
  const Error unavailable(*rules.unavailable);
  auto url = ExchangeURL(endpoint, app_id, secret, code);
  if (!url) return Fail(unavailable);

  httpclient::Request req;
  req.method = "GET";
  req.url = std::move(*url);
  auto resp = client.Do(ctx, req);
  // Any status other than 200 counts as unavailable, so a 302 handed back by the client is never
  // followed here.
  if (!resp || resp->status != 200) return Fail(unavailable);

  CodeSession answer;
  if (!DecodeCodeSession(resp->body, &answer)) return Fail(unavailable);
  // errcode starts at 0, so an answer without it counts as success. Success still needs a
  // non-empty openid of at most 256 bytes and a non-empty session_key.
  if (answer.errcode == 0) {
    if (answer.openid.empty() || answer.openid.size() > kMaxOpenID || answer.session_key.empty()) {
      return Fail(unavailable);
    }
    return std::move(answer.openid);
  }
  // Only this provider's two codes mean a refused code, and an errcode that comes with an openid
  // is still refused.
  if (answer.errcode == rules.refused_code_a || answer.errcode == rules.refused_code_b) {
    return Fail(ErrInvalidCode);
  }
  return Fail(unavailable);
}

Providers ConfiguredProviders(std::string_view wechat_app_id, std::string_view wechat_secret,
                              std::string_view taptap_app_id, std::string_view taptap_secret) {
  Providers providers;
  // Only the application id decides; an empty secret still yields a provider.
  if (!wechat_app_id.empty()) {
    providers["wechat"] = NewWechat(std::string(wechat_app_id), std::string(wechat_secret));
  }
  if (!taptap_app_id.empty()) {
    providers["taptap"] = NewTapTap(std::string(taptap_app_id), std::string(taptap_secret));
  }
  return providers;
}

}  // namespace tavrin::users
