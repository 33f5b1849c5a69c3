#include "internal/config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/transport/transport.h"

namespace tavrin::config {
namespace {

constexpr size_t kMaxConfigBytes = 1048576;
constexpr std::string_view kDefaultListen = "127.0.0.1:8088";
constexpr json::DecodeOptions kStrict{.disallow_unknown_fields = true};

std::unexpected<Error> Refuse(std::string_view message) {
  return Fail(Error(std::string(message)));
}

// ---- Reading the file ----

// Reads at most `cap` bytes and one more, so that an oversized file (or a
// device that never ends) is detected without being read whole.
Result<std::string> ReadCapped(const std::string& path, size_t cap) {
  // open(2) would stop at an embedded NUL and read another file.
  if (path.find('\0') != std::string::npos) return Refuse("path holds a NUL byte");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refuse(path + ": " + std::system_category().message(errno));
  std::string data;
  std::string failure;
  char buf[65536];
  while (data.size() <= cap) {
    const size_t want = std::min(sizeof buf, cap + 1 - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = path + ": " + std::system_category().message(errno);
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!failure.empty()) return Refuse(failure);
  return data;
}

// ---- Decoding ----

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of `s` ends, found by structure alone; the
// parser then judges [0, end). A value that never closes ends at s.size(),
// so its syntax error is reported as a decode failure.
size_t FirstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  if (i == s.size()) return s.size();
  const char c = s[i];
  if (c == '{' || c == '[') {
    size_t depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char ch = s[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  for (std::string_view literal : {"null", "true", "false"}) {
    if (s.substr(i).starts_with(literal)) return i + literal.size();
  }
  size_t j = i;
  while (j < s.size() && std::string_view("+-.0123456789eE").find(s[j]) != std::string_view::npos) {
    ++j;
  }
  return j == i ? i + 1 : j;
}

bool OnlyChars(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// `field "key"` with a declared key: the reader names the declared spelling,
// never the file's, so it carries no file content.
bool IsFieldContext(std::string_view ctx) {
  constexpr std::string_view kOpen = "field \"";
  if (!ctx.starts_with(kOpen) || !ctx.ends_with('"') || ctx.size() <= kOpen.size() + 1) {
    return false;
  }
  return OnlyChars(ctx.substr(kOpen.size(), ctx.size() - kOpen.size() - 1),
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

// The reader's error rebuilt from the parts that cannot hold file content
// (an unknown key or a number may be a pasted secret): the declared keys on
// the way down and a fixed description of the fault, with the same kind.
Error DecodeFailure(const Error& e) {
  std::string text;
  const Error* cur = &e;
  while (cur->cause() != nullptr) {
    const std::string& m = cur->message();
    const std::string& cm = cur->cause()->message();
    if (m.size() >= cm.size() + 2 && std::string_view(m).ends_with(cm) &&
        m.compare(m.size() - cm.size() - 2, 2, ": ") == 0) {
      const std::string_view ctx(m.data(), m.size() - cm.size() - 2);
      if (IsFieldContext(ctx)) text.append(ctx).append(": ");
    }
    cur = cur->cause();
  }
  const std::string_view leaf = cur->message();
  constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz ";
  if (cur->Is(json::kSyntaxError)) {
    // "invalid JSON at offset N": an offset is no content.
    const bool plain = leaf.starts_with("invalid JSON") &&
                       OnlyChars(leaf.substr(12), "abcdefghijklmnopqrstuvwxyz 0123456789");
    text.append(plain ? leaf : "invalid JSON");
  } else if (leaf.starts_with("unknown field")) {
    text.append("unknown field");
  } else if (!leaf.empty() && OnlyChars(leaf, kLower)) {
    // A fixed phrase such as "expected a string" or "not an integer".
    text.append(leaf);
  } else {
    text.append("invalid value");
  }
  return Error::Wrap("decode configuration", Error(cur->kind(), std::move(text)));
}

Status ReadPlatforms(const json::Value& v, Platforms* out) {
  if (v.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!v.is_object()) return Fail(Error(json::kTypeError, "expected an object"));
  for (const auto& [platform, list] : v.object()) {
    std::vector<std::string> methods;
    if (!list.is_null()) {
      if (!list.is_array()) return Fail(Error(json::kTypeError, "expected an array"));
      for (const json::Value& item : list.array()) {
        std::string method;
        TAVRIN_TRY(json::ReadString(item, &method));
        methods.push_back(std::move(method));
      }
    }
    (*out)[platform] = std::move(methods);
  }
  return OkStatus();
}

Status ReadGame(const json::Value& v, Game* g) {
  auto text = [](std::string* field) {
    return [field](const json::Value& x) { return json::ReadString(x, field); };
  };
  const json::Field fields[] = {
      {"platforms", [g](const json::Value& x) { return ReadPlatforms(x, &g->Platforms); }},
      {"id", text(&g->ID)},
      {"prefix", text(&g->Prefix)},
      {"tokenEnv", text(&g->TokenEnv)},
      {"taptapAppId", text(&g->TapTapAppID)},
      {"taptapSecretEnv", text(&g->TapTapSecretEnv)},
      {"wechatAppId", text(&g->WechatAppID)},
      {"wechatSecretEnv", text(&g->WechatSecretEnv)},
  };
  return json::DecodeObject(v, fields, kStrict);
}

Status ReadSync(const json::Value& v, SyncConfig* s) {
  const json::Field fields[] = {
      {"relayUrl", [s](const json::Value& x) { return json::ReadString(x, &s->RelayURL); }},
      {"tokenEnv", [s](const json::Value& x) { return json::ReadString(x, &s->TokenEnv); }},
      {"allowPrivateHttp",
       [s](const json::Value& x) { return json::ReadBool(x, &s->AllowPrivateHTTP); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

Status ReadConfig(const json::Value& v, Config* c) {
  const json::Field fields[] = {
      {"listen", [c](const json::Value& x) { return json::ReadString(x, &c->Listen); }},
      {"databasePath", [c](const json::Value& x) { return json::ReadString(x, &c->DatabasePath); }},
      {"sessionHours", [c](const json::Value& x) { return json::ReadInt64(x, &c->SessionHours); }},
      {"loginPerMinute",
       [c](const json::Value& x) { return json::ReadInt64(x, &c->LoginPerMinute); }},
      {"game", [c](const json::Value& x) { return ReadGame(x, &c->Game); }},
      {"sync", [c](const json::Value& x) { return ReadSync(x, &c->Sync); }},
      {"features", [c](const json::Value& x) { return common::ReadJSON(x, &c->Features); }},
      {"enrollment",
       [c](const json::Value& x) { return enrollment::ReadConfig(x, &c->Enrollment, kStrict); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// ---- Listen address ----

// host:port or [host]:port; false for a missing port, stray brackets or
// colons in an unbracketed host.
bool SplitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t j = 0;
  size_t k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    *host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hp.substr(0, colon);
    if (host->find(':') != std::string_view::npos) return false;
  }
  if (hp.find('[', j) != std::string_view::npos) return false;
  if (hp.find(']', k) != std::string_view::npos) return false;
  *port = hp.substr(colon + 1);
  return true;
}

bool LoopbackIP(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || !OnlyChars(port, "0123456789")) return false;
  int64_t n = 0;
  for (char c : port) {
    n = n * 10 + (c - '0');
    if (n > 65535) return false;
  }
  return n >= 1;
}

// ---- Paths (lexical only: symlinks are never resolved) ----

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view seg = p.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t n = 0; n < parts.size(); ++n) {
    if (n > 0) out.push_back('/');
    out.append(parts[n]);
  }
  return out.empty() ? "." : out;
}

// The directory part of `p`, cleaned; "." when it names none.
std::string DirPath(std::string_view p) {
  const size_t slash = p.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

Result<std::string> AbsolutePath(std::string_view p) {
  if (p.starts_with('/')) return CleanPath(p);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Refuse("invalid database path");
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return JoinPath(cwd, p);
}

// ---- Secrets ----

bool HasTokenBreak(std::string_view s) {
  return s.find_first_of(std::string_view(" \t\r\n")) != std::string_view::npos;
}

bool ValidCallerToken(std::string_view s) { return s.size() >= 32 && !HasTokenBreak(s); }

std::string Lookup(const EnvReader& env, std::string_view name) {
  if (name.empty()) return {};
  return env(name);
}

bool KnownMethod(std::string_view m) { return m == "password" || m == "wechat" || m == "taptap"; }

}  // namespace

Status ValidatePlatforms(const Platforms& platforms, bool wechat_configured,
                         bool taptap_configured) {
  if (platforms.empty()) return Refuse("explicit platform login methods are required");
  for (const auto& [platform, methods] : platforms) {
    if (platform != "app" && platform != "wechat" && platform != "taptap") {
      return Refuse("unknown platform");
    }
    if (methods.empty() || methods.size() > 3) return Refuse("invalid login methods");
    for (size_t i = 0; i < methods.size(); ++i) {
      const std::string& m = methods[i];
      bool repeated = false;
      for (size_t j = 0; j < i; ++j) repeated = repeated || methods[j] == m;
      if (repeated || !KnownMethod(m)) {
        return Refuse("only password, wechat and taptap login methods are supported");
      }
      if ((m == "wechat" && !wechat_configured) || (m == "taptap" && !taptap_configured)) {
        return Refuse("enabled login method requires its credentials");
      }
    }
  }
  return OkStatus();
}

Result<Config> Load(std::string_view path, const EnvReader& env) {
  static const RE2 kGameID("[a-z0-9][a-z0-9_-]{0,63}");
  static const RE2 kPrefix("[a-z]{2,3}");
  static const RE2 kWechatAppID("wx[a-zA-Z0-9]{8,64}");
  static const RE2 kTapTapAppID("[a-zA-Z0-9_-]{1,128}");

  auto data = ReadCapped(std::string(path), kMaxConfigBytes);
  if (!data) return Fail(Error::Wrap("open configuration", std::move(data).error()));
  if (data->size() > kMaxConfigBytes) return Refuse("configuration too large");

  const std::string_view text = *data;
  const size_t end = FirstValueEnd(text);
  Config c;
  {
    auto value = json::Parse(text.substr(0, end));
    if (!value) return Fail(DecodeFailure(value.error()));
    auto st = ReadConfig(*value, &c);
    if (!st) return Fail(DecodeFailure(st.error()));
  }
  for (char ch : text.substr(end)) {
    if (!IsJsonSpace(ch)) return Refuse("configuration must contain one JSON object");
  }

  if (c.Listen.empty()) c.Listen = kDefaultListen;
  c.Enrollment.StatePath.clear();
  TAVRIN_TRY(enrollment::Validate(c.Enrollment));

  std::string_view host;
  std::string_view port;
  if (!SplitHostPort(c.Listen, &host, &port)) return Refuse("invalid listen address");
  if (!LoopbackIP(host) || !ValidPort(port)) {
    return Refuse("listen must use a loopback IP and port 1..65535");
  }

  Game& g = c.Game;
  if (!RE2::FullMatch(g.ID, kGameID) || !RE2::FullMatch(g.Prefix, kPrefix)) {
    return Refuse("invalid game ID or prefix");
  }
  if (g.TokenEnv.empty()) return Refuse("game token environment is required");
  g.Token = Lookup(env, g.TokenEnv);
  if (!ValidCallerToken(g.Token)) return Refuse("invalid game token");

  TAVRIN_TRY(ValidatePlatforms(g.Platforms, !g.WechatAppID.empty(), !g.TapTapAppID.empty()));

  if (!g.WechatAppID.empty()) {
    if (!RE2::FullMatch(g.WechatAppID, kWechatAppID)) return Refuse("invalid WeChat app ID");
    g.WechatSecret = Lookup(env, g.WechatSecretEnv);
    if (g.WechatSecretEnv.empty() || g.WechatSecretEnv == g.TokenEnv || g.WechatSecret.empty() ||
        text::HasEdgeSpace(g.WechatSecret) || g.WechatSecret == g.Token) {
      return Refuse("invalid independent WeChat secret");
    }
  } else if (!g.WechatSecretEnv.empty()) {
    return Refuse("WeChat secret without app ID");
  }

  if (!g.TapTapAppID.empty()) {
    if (!RE2::FullMatch(g.TapTapAppID, kTapTapAppID)) return Refuse("invalid TapTap app ID");
    g.TapTapSecret = Lookup(env, g.TapTapSecretEnv);
    if (g.TapTapSecretEnv.empty() || g.TapTapSecretEnv == g.TokenEnv ||
        g.TapTapSecretEnv == g.WechatSecretEnv || g.TapTapSecret.empty() ||
        text::HasEdgeSpace(g.TapTapSecret) || g.TapTapSecret == g.Token ||
        g.TapTapSecret == g.WechatSecret) {
      return Refuse("invalid independent TapTap secret");
    }
  } else if (!g.TapTapSecretEnv.empty()) {
    return Refuse("TapTap secret without app ID");
  }

  if (c.DatabasePath.empty() || c.DatabasePath.starts_with("file:") ||
      c.DatabasePath == ":memory:") {
    return Refuse("databasePath must be a local file path");
  }
  // SQLite would stop at an embedded NUL and open another file.
  if (c.DatabasePath.find('\0') != std::string::npos) return Refuse("invalid database path");
  const std::string config_dir = DirPath(path);
  std::string db = c.DatabasePath;
  if (!db.starts_with('/')) db = JoinPath(config_dir, db);
  TAVRIN_ASSIGN_OR_RETURN(c.DatabasePath, AbsolutePath(db));

  if (!c.Enrollment.URL.empty()) {
    c.Enrollment.StatePath = JoinPath(DirPath(c.DatabasePath), "tavrin-enrollment.json");
    if (!c.Enrollment.ProfilePath.starts_with('/')) {
      c.Enrollment.ProfilePath = JoinPath(config_dir, c.Enrollment.ProfilePath);
    }
  }

  if (c.SessionHours == 0) c.SessionHours = 24;
  if (c.SessionHours < 1 || c.SessionHours > 720) return Refuse("sessionHours must be 1..720");
  if (c.LoginPerMinute == 0) c.LoginPerMinute = 120;
  if (c.LoginPerMinute < 1 || c.LoginPerMinute > 10000) {
    return Refuse("loginPerMinute must be 1..10000");
  }

  SyncConfig& s = c.Sync;
  if (!s.RelayURL.empty()) {
    if (!transport::SafeURL(s.RelayURL, s.AllowPrivateHTTP)) return Refuse("invalid relay URL");
    s.Token = Lookup(env, s.TokenEnv);
    if (!ValidCallerToken(s.Token) || s.Token == g.Token || s.Token == g.WechatSecret ||
        s.Token == g.TapTapSecret) {
      return Refuse("independent relay token is required");
    }
  }

  const std::string others[] = {g.TapTapSecret};
  TAVRIN_TRY(common::Validate(c.Features, env, g.Token, g.WechatSecret, others));
  return c;
}

void WriteJSON(json::Writer& w, const Game& g) {
  w.BeginObject();
  w.Key("platforms").BeginObject();
  for (const auto& [platform, methods] : g.Platforms) {
    w.Key(platform).BeginArray();
    for (const std::string& m : methods) w.String(m);
    w.EndArray();
  }
  w.EndObject();
  w.Key("id").String(g.ID);
  w.Key("prefix").String(g.Prefix);
  w.Key("tokenEnv").String(g.TokenEnv);
  if (!g.TapTapAppID.empty()) w.Key("taptapAppId").String(g.TapTapAppID);
  if (!g.TapTapSecretEnv.empty()) w.Key("taptapSecretEnv").String(g.TapTapSecretEnv);
  w.Key("wechatAppId").String(g.WechatAppID);
  w.Key("wechatSecretEnv").String(g.WechatSecretEnv);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SyncConfig& s) {
  w.BeginObject();
  w.Key("relayUrl").String(s.RelayURL);
  w.Key("tokenEnv").String(s.TokenEnv);
  w.Key("allowPrivateHttp").Bool(s.AllowPrivateHTTP);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Config& c) {
  w.BeginObject();
  w.Key("listen").String(c.Listen);
  w.Key("databasePath").String(c.DatabasePath);
  w.Key("sessionHours").Int(c.SessionHours);
  w.Key("loginPerMinute").Int(c.LoginPerMinute);
  w.Key("game");
  WriteJSON(w, c.Game);
  w.Key("sync");
  WriteJSON(w, c.Sync);
  w.Key("features");
  common::WriteJSON(w, c.Features);
  w.Key("enrollment");
  enrollment::WriteConfig(w, c.Enrollment);
  w.EndObject();
}

std::string EncodeJSON(const Config& c) {
  json::Writer w;
  WriteJSON(w, c);
  auto out = std::move(w).Finish();
  // The record holds only text, integers and booleans, which always write.
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace tavrin::config
