/*
 * Serves a scripted fake registry. Serve accepts POST to the prefix (or "/") and GET to
 * prefix/<category>/<id>, takes the next answer for that method, and converts the RegistryAnswer
 * into a FakeAnswer. Answer sets a method's standing answer. AnswerOnce queues one-shot answers
 * that are used first, oldest first. GET starts as NotFound and POST as Ok. ResultJson echoes the
 * request's category and id unless the result overrides them.
 */
#include "tests/fakes/fake_registry.h"

#include "internal/platform/json/json.h"

namespace tavrin::fakes {
namespace {

// Where the redirect points; a path of its own, so any request there shows.
constexpr std::string_view kRedirectTail = "/moved-never-request";

// Optional fields appear only when set, and extra members are written raw after them. With no
// category set, GET /base/games/app-1 gives "applicationCategoryCode":"games".
std::string ResultJson(const RegistryResult& r, std::string_view category, std::string_view id) {
  json::Writer w;
  w.BeginObject();
  w.Key("applicationCategoryCode").String(r.category.value_or(std::string(category)));
  w.Key("externalApplicationId").String(r.external_id.value_or(std::string(id)));
  if (r.status) w.Key("enrollmentStatus").String(*r.status);
  if (r.revision) w.Key("enrollmentRevision").Int(*r.revision);
  if (r.integrated_id) w.Key("integratedApplicationId").String(*r.integrated_id);
  if (r.feedback) w.Key("feedback").String(*r.feedback);
  if (r.sdk_path) w.Key("sdkPath").String(*r.sdk_path);
  if (r.sdk_url) w.Key("sdkUrl").String(*r.sdk_url);
  for (const auto& [key, raw] : r.extra) w.Key(key).Raw(raw);
  w.EndObject();
  return std::move(w).Finish().value();
}

// The body's string member `key`, or "" when it has none.
std::string BodyString(std::string_view body, std::string_view key) {
  // Returns "" for invalid JSON, a non-object, a missing member or a non-string member.
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const json::Value* m = v->Find(key);
  return m != nullptr && m->is_string() ? m->string() : "";
}

}  // namespace

RegistryAnswer RegistryAnswer::NotFound(size_t body_bytes) {
  RegistryAnswer a;
  a.status = 404;
  a.body = std::string(body_bytes, 'x');
  return a;
}

RegistryAnswer RegistryAnswer::Ok(RegistryResult r) {
  RegistryAnswer a;
  a.status = 200;
  a.headers = {{"Content-Type", "application/json"}};
  a.result = std::move(r);
  return a;
}

RegistryAnswer RegistryAnswer::Code(int status) {
  RegistryAnswer a;
  a.status = status;
  a.body = "scripted " + std::to_string(status);
  return a;
}

RegistryAnswer RegistryAnswer::Redirect() {
  RegistryAnswer a;
  a.status = 302;
  // Filled with the registry's own address when served.
  a.headers = {{"Location", ""}};
  return a;
}

FakeRegistry::FakeRegistry(std::string prefix)
    : prefix_(std::move(prefix)),
      get_{RegistryAnswer::NotFound(), {}},
      post_{RegistryAnswer::Ok(), {}},
      server_(std::make_unique<testutil::FakeServer>()) {
  server_->Handle([this](const testutil::RecordedRequest& req) { return Serve(req); });
}

// Resets the server in the destructor body, before mu_, get_ and post_ are destroyed, because its
// callback still uses them.
FakeRegistry::~FakeRegistry() { server_.reset(); }

std::string FakeRegistry::Url() const { return server_->Url(prefix_); }
uint16_t FakeRegistry::port() const { return server_->port(); }
std::string FakeRegistry::RedirectPath() const { return prefix_ + std::string(kRedirectTail); }

void FakeRegistry::Answer(std::string_view method, RegistryAnswer answer) {
  std::lock_guard lock(mu_);
  // Any method other than "GET" selects the POST script.
  Script& s = method == "GET" ? get_ : post_;
  s.standing = std::move(answer);
}

void FakeRegistry::AnswerOnce(std::string_view method, RegistryAnswer answer) {
  std::lock_guard lock(mu_);
  Script& s = method == "GET" ? get_ : post_;
  s.queued.push_back(std::move(answer));
}

void FakeRegistry::Release() { server_->Release(); }

std::vector<testutil::RecordedRequest> FakeRegistry::requests() const {
  return server_->requests();
}

std::vector<testutil::RecordedRequest> FakeRegistry::requests(std::string_view method) const {
  std::vector<testutil::RecordedRequest> out;
  for (auto& r : server_->requests()) {
    if (r.method == method) out.push_back(std::move(r));
  }
  return out;
}

bool FakeRegistry::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return server_->WaitForRequests(n, timeout);
}

RegistryAnswer FakeRegistry::Next(Script& s) {
  // The standing answer is copied, so it stays for later requests.
  if (s.queued.empty()) return s.standing;
  RegistryAnswer a = std::move(s.queued.front());
  s.queued.pop_front();
  return a;
}

testutil::FakeAnswer FakeRegistry::Serve(const testutil::RecordedRequest& req) {
  std::string category;
  std::string id;
  bool routed = false;
  // The POST must hit the prefix exactly: "/base", or "/" when the prefix is empty.
  const std::string post_path = prefix_.empty() ? "/" : prefix_;
  if (req.method == "POST" && req.path == post_path) {
    routed = true;
    category = BodyString(req.body, "applicationCategoryCode");
    id = BodyString(req.body, "externalApplicationId");
  } else if (req.method == "GET" && req.path.starts_with(prefix_ + "/")) {
    // With prefix "/base", "/base/games/app-1" leaves rest "games/app-1" and slash 5, giving
    // category "games" and id "app-1". "games", "/app-1", "games/" and "games/app-1/x" are
    // rejected.
    std::string_view rest = std::string_view(req.path).substr(prefix_.size() + 1);
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size() &&
        rest.find('/', slash + 1) == std::string_view::npos) {
      routed = true;
      category = std::string(rest.substr(0, slash));
      id = std::string(rest.substr(slash + 1));
    }
  }
  // Unrouted requests use up no scripted answer.
  if (!routed) return testutil::FakeAnswer{.status = 400, .body = "unexpected request"};

  RegistryAnswer a;
  {
    std::lock_guard lock(mu_);
    // Taken under the lock, so two concurrent requests never take the same queued answer.
    a = Next(req.method == "GET" ? get_ : post_);
  }
  testutil::FakeAnswer out;
  out.status = a.status;
  out.headers = a.headers;
  for (auto& [name, value] : out.headers) {
    // An empty Location is filled with this server's redirect URL; a non-empty one is kept.
    if (name == "Location" && value.empty()) value = server_->Url(RedirectPath());
  }
  // A result, when present, takes precedence over the plain body.
  out.body = a.result ? ResultJson(*a.result, category, id) : a.body;
  out.hold = a.hold;
  out.close_mid_header = a.close_mid_header;
  return out;
}

}  // namespace tavrin::fakes
