#include "internal/platform/httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "internal/platform/ipaddr/ipaddr.h"

namespace tavrin::httpclient {

const ErrorKind kTimeout{"http request timed out"};
const ErrorKind kCanceled{"http request canceled"};
const ErrorKind kTransport{"http transport failure"};
const ErrorKind kTooLarge{"http response too large"};
const ErrorKind kBadRequest{"http request cannot be built"};

namespace {

using SteadyClock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerChar);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerChar(x) == LowerChar(y);
         });
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token: what a method or a header name may hold.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
  });
}

// No control byte, tab included: values come from configuration and events,
// and libcurl sends whatever it is given, so CR or LF would add headers and
// the rest would reach a peer that signs or compares them byte for byte.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// An IP literal as bytes: 4 for IPv4, 16 for IPv6; empty when not a literal.
std::vector<unsigned char> ParseIp(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (size_t zone = s.find('%'); zone != std::string::npos) s.resize(zone);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4);
    return {b, b + 4};
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v6);
    return {b, b + 16};
  }
  return {};
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (h == "localhost" || h == "localhost.") return true;
  const std::vector<unsigned char> ip = ParseIp(h);
  if (ip.size() != 4 && ip.size() != 16) return false;
  return ipaddr::Classify(ip, ipaddr::MappedForm::kAsIPv4) == ipaddr::Range::kLoopback;
}

// One NO_PROXY entry, in libcurl's reading: "*" matches every host; an IP
// address, or a CIDR block, matches addresses; a name matches itself and
// every name below it, a leading dot ignored.
struct NoProxyEntry {
  bool all = false;
  std::string domain;
  std::vector<unsigned char> net;
  int prefix_bits = 0;

  bool Matches(std::string_view host, const std::vector<unsigned char>& host_ip) const {
    if (all) return true;
    if (!net.empty()) {
      if (host_ip.size() != net.size()) return false;
      int bits = prefix_bits;
      for (size_t i = 0; i < net.size() && bits > 0; ++i, bits -= 8) {
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((host_ip[i] & mask) != (net[i] & mask)) return false;
      }
      return true;
    }
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
  }
};

std::vector<NoProxyEntry> ParseNoProxy(std::string_view list) {
  std::vector<NoProxyEntry> entries;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = Lower(TrimOws(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    NoProxyEntry e;
    if (item == "*") {
      e.all = true;
      entries.push_back(std::move(e));
      continue;
    }
    std::string addr = item;
    int bits = -1;
    if (size_t slash = item.find('/'); slash != std::string::npos) {
      addr = item.substr(0, slash);
      std::string_view digits = std::string_view(item).substr(slash + 1);
      if (digits.empty() || digits.size() > 3 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      bits = std::atoi(std::string(digits).c_str());
    }
    if (std::vector<unsigned char> ip = ParseIp(addr); !ip.empty()) {
      int max_bits = static_cast<int>(ip.size()) * 8;
      if (bits > max_bits) continue;
      e.net = std::move(ip);
      e.prefix_bits = bits < 0 ? max_bits : bits;
    } else {
      if (bits >= 0) continue;
      std::string_view d = item;
      if (d.starts_with("*.")) d.remove_prefix(2);
      while (d.starts_with('.')) d.remove_prefix(1);
      while (d.ends_with('.')) d.remove_suffix(1);
      if (d.empty()) continue;
      e.domain = std::string(d);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string FirstSet(const std::map<std::string, std::string>& env,
                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto it = env.find(name); it != env.end() && !it->second.empty()) return it->second;
  }
  return "";
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using UrlPtr = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// The state one transfer's callbacks write into.
struct Sink {
  size_t max_body = 0;
  bool too_large = false;
  bool in_headers = false;
  bool interim = false;
  // The final answer's header reached its blank line. libcurl reports a
  // close before that as success with the status read, which is no answer.
  bool header_done = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (n > sink->max_body - sink->body.size()) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's headers are not the final ones.
    sink->headers.clear();
    sink->in_headers = true;
    sink->header_done = false;
    size_t space = line.find(' ');
    sink->interim = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
  } else if (line.empty()) {
    if (sink->in_headers && !sink->interim) sink->header_done = true;
    sink->in_headers = false;
  } else if (!sink->in_headers) {
    // Trailers after a chunked body are not headers of the answer.
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!sink->headers.empty()) {
      std::string& value = sink->headers.back().second;
      value += ' ';
      value += TrimOws(line);
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    sink->headers.emplace_back(Lower(TrimOws(line.substr(0, colon))),
                               std::string(TrimOws(line.substr(colon + 1))));
  }
  return n;
}

// A transfer driven by its own multi handle, so that a wake-up can end a
// wait at once; libcurl's progress callback would see a cancellation only
// about once a second while nothing arrives. The multi handle keeps the
// connections (and the TLS sessions and CA store) of its finished
// transfers, so a transfer used again for the same peer skips the connect
// and the handshake.
class Transfer {
 public:
  Transfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~Transfer() {
    Detach();
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool ok() const { return easy_ != nullptr && multi_ != nullptr; }
  CURL* easy() const { return easy_; }
  // Safe from any thread while the transfer lives.
  void Wake() const { curl_multi_wakeup(multi_); }

  // Runs until the transfer ends (its result) or `stop` is set (nullopt).
  std::optional<CURLcode> Run(const std::atomic<bool>& stop) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return CURLE_FAILED_INIT;
    added_ = true;
    while (!stop.load()) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return CURLE_FAILED_INIT;
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
        }
        return CURLE_FAILED_INIT;
      }
      // libcurl shortens the wait to its own next time-out.
      if (curl_multi_poll(multi_, nullptr, 0, 60000, nullptr) != CURLM_OK) {
        return CURLE_FAILED_INIT;
      }
    }
    return std::nullopt;
  }

  // Ready for the next call: every option back to its default (the last
  // call's pointers into its request die with it), the connections kept.
  void Reset() {
    Detach();
    curl_easy_reset(easy_);
  }

 private:
  void Detach() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    added_ = false;
  }

  CURL* easy_;
  CURLM* multi_;
  bool added_ = false;
};

// Idle transfers, each with the connections it keeps open. One per
// concurrent caller is enough for a steady load; beyond that an idle
// connection only holds a socket on the peer.
constexpr size_t kMaxIdleTransfers = 8;

std::unexpected<CallError> Failure(const ErrorKind& kind, int status = 0) {
  return std::unexpected(CallError{Error(kind), status});
}

std::unexpected<CallError> Failure(const ErrorKind& kind, Error cause, int status = 0) {
  return std::unexpected(
      CallError{Error::WithCause(kind, std::string(kind.text()), std::move(cause)), status});
}

}  // namespace

struct Client::Settings {
  std::string protocols;
  std::vector<std::string> schemes;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_path;
  // An explicit CA file is the only trust anchor: libcurl's built-in
  // directory must not add to it.
  bool clear_ca_path = false;
  std::string https_proxy;
  std::string http_proxy;
  std::vector<NoProxyEntry> no_proxy;

  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle;  // guarded by mu

  std::unique_ptr<Transfer> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Transfer> t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }

  void Give(std::unique_ptr<Transfer> t) {
    t->Reset();
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(t));
  }

  // The proxy for this destination, or "" for a direct connection.
  std::string ProxyFor(std::string_view scheme, std::string_view host) const {
    if (IsLoopbackHost(host)) return "";
    const std::string& proxy = scheme == "https" ? https_proxy : scheme == "http" ? http_proxy : "";
    if (proxy.empty()) return "";
    std::string h = Lower(host);
    if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    while (h.ends_with('.')) h.pop_back();
    std::vector<unsigned char> ip = ParseIp(h);
    for (const NoProxyEntry& e : no_proxy) {
      if (e.Matches(h, ip)) return "";
    }
    return proxy;
  }
};

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

Client::Client(Options opts) : opts_(std::move(opts)), settings_(std::make_unique<Settings>()) {
  GlobalInit();
  Settings& s = *settings_;
  for (const std::string& scheme : opts_.schemes) {
    std::string lower = Lower(scheme);
    if (!s.protocols.empty()) s.protocols += ',';
    s.protocols += lower;
    s.schemes.push_back(std::move(lower));
  }
  if (opts_.ca_file) {
    s.ca_file = opts_.ca_file;
    s.clear_ca_path = true;
  } else {
    s.ca_file = Getenv("SSL_CERT_FILE");
    s.ca_path = Getenv("SSL_CERT_DIR");
  }
  std::map<std::string, std::string> env;
  if (opts_.proxy_env) {
    env = *opts_.proxy_env;
  } else {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      if (auto v = Getenv(name)) env[name] = *v;
    }
  }
  s.https_proxy = FirstSet(env, {"HTTPS_PROXY", "https_proxy"});
  s.http_proxy = FirstSet(env, {"HTTP_PROXY", "http_proxy"});
  s.no_proxy = ParseNoProxy(FirstSet(env, {"NO_PROXY", "no_proxy"}));
}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  auto result = DoDetailed(ctx, req);
  if (!result) return Fail(std::move(result.error().error));
  return std::move(*result);
}

std::expected<Response, CallError> Client::DoDetailed(const Context& ctx,
                                                      const Request& req) const {
  if (auto err = ctx.Err(); !err) {
    if (err.error().Is(tavrin::kCanceled)) return Failure(kCanceled, err.error());
    return Failure(kTimeout, err.error());
  }

  // The whole call gets the earlier of the two limits.
  std::chrono::milliseconds limit = opts_.timeout;
  bool deadline_binds = false;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    if (left.count() <= 0) return Failure(kTimeout, Error(kDeadlineExceeded));
    if (left < limit) {
      limit = left;
      deadline_binds = true;
    }
  }
  // libcurl reads 0 as "no time-out".
  limit = std::max(limit, std::chrono::milliseconds(1));

  if (!IsToken(req.method) || req.url.find('\0') != std::string::npos) {
    return Failure(kBadRequest);
  }
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || !IsFieldValue(value)) return Failure(kBadRequest);
    has_expect = has_expect || EqualFold(name, "expect");
    has_content_type = has_content_type || EqualFold(name, "content-type");
  }

  UrlPtr url(curl_url());
  if (url == nullptr) return Failure(kTransport);
  if (curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
    return Failure(kBadRequest);
  }
  std::optional<std::string> scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = UrlPart(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return Failure(kBadRequest);
  *scheme = Lower(*scheme);
  Settings& s = *settings_;
  if (std::find(s.schemes.begin(), s.schemes.end(), *scheme) == s.schemes.end()) {
    return Failure(kBadRequest);
  }
  std::string proxy = s.ProxyFor(*scheme, *host);

  // Headers of our own go first; "Expect:" with no value stops libcurl from
  // waiting for a 100-continue, "Content-Type:" drops its form default.
  curl_slist* raw_list = nullptr;
  auto append = [&raw_list](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (next == nullptr) return false;
    raw_list = next;
    return true;
  };
  bool built = true;
  if (!has_expect) built = built && append("Expect:");
  if (!has_content_type && (req.body || req.method == "POST")) {
    built = built && append("Content-Type:");
  }
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    built = built && append(value.empty() ? name + ";" : name + ": " + value);
  }
  SlistPtr header_list(raw_list);
  if (!built) return Failure(kTransport);

  Sink sink;
  sink.max_body = req.max_body.value_or(opts_.max_body);
  std::unique_ptr<Transfer> held = s.Take();
  Transfer& transfer = *held;
  if (!transfer.ok()) return Failure(kTransport);
  CURL* easy = transfer.easy();

  bool set = true;
  auto opt = [&set, easy](CURLoption option, auto value) {
    set = set && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  opt(CURLOPT_CURLU, url.get());
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_VERBOSE, 0L);
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_PROTOCOLS_STR, s.protocols.c_str());
  opt(CURLOPT_REDIR_PROTOCOLS_STR, s.protocols.c_str());
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_file) opt(CURLOPT_CAINFO, s.ca_file->c_str());
  if (s.ca_path) opt(CURLOPT_CAPATH, s.ca_path->c_str());
  if (s.clear_ca_path) opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // "" stops libcurl's own reading of the proxy variables, and an empty
  // no-proxy list keeps NO_PROXY from being applied a second time.
  opt(CURLOPT_PROXY, proxy.c_str());
  opt(CURLOPT_NOPROXY, "");
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HTTPHEADER, header_list.get());
  opt(CURLOPT_WRITEFUNCTION, &OnBody);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  opt(CURLOPT_HEADERFUNCTION, &OnHeader);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&sink));

  if (req.method == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST" || req.body) {
    if (req.method != "POST") opt(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl keeps the pointer, not a copy: it must be the caller's bytes.
    const char* data = req.body ? req.body->data() : "";
    size_t size = req.body ? req.body->size() : 0;
    // Set before the data so libcurl does not take it for a C string.
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    opt(CURLOPT_POSTFIELDS, data);
  } else if (req.method != "GET") {
    opt(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!set) return Failure(kBadRequest);

  std::atomic<bool> canceled{false};
  std::optional<CURLcode> code;
  {
    // Declared after the transfer, so it is gone before the transfer is.
    std::stop_callback on_cancel(ctx.StopToken(), [&canceled, &transfer] {
      canceled.store(true);
      transfer.Wake();
    });
    code = transfer.Run(canceled);
  }

  long status = 0;
  if (sink.header_done) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  int got = static_cast<int>(status);
  // A transfer that ran to its end has left its connection either reusable
  // or closed; one stopped half-way is dropped with whatever it held.
  const bool stopped = !code || canceled.load();
  if (!stopped) s.Give(std::move(held));

  if (!code || (canceled.load() && *code != CURLE_OK)) {
    return Failure(kCanceled, Error(tavrin::kCanceled), got);
  }
  if (sink.too_large) return Failure(kTooLarge, got);
  switch (*code) {
    case CURLE_OK:
      if (!sink.header_done) return Failure(kTransport);
      return Response{got, std::move(sink.headers), std::move(sink.body)};
    case CURLE_OPERATION_TIMEDOUT:
      if (deadline_binds) return Failure(kTimeout, Error(kDeadlineExceeded), got);
      return Failure(kTimeout, got);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Failure(kBadRequest, got);
    default:
      // A body cut short (CURLE_PARTIAL_FILE) lands here too: never a short success.
      return Failure(kTransport, got);
  }
}

}  // namespace tavrin::httpclient
