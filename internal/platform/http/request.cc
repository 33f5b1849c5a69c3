/*
 * Holds a request's headers, path, query and body, and the plain-text answer helper. Header names
 * match without ASCII case. A body given as a string reads back in pieces. ReadBody refuses a
 * declared length over the cap before reading any of it.
 */
#include "internal/platform/http/request.h"

#include <algorithm>

#include "internal/platform/text/text.h"

namespace tavrin::http {

const ErrorKind kBodyRead{"read request body"};
const ErrorKind kBodyTooLarge{"request body too large"};

namespace {

// Only ASCII letters are folded; any other byte, including those above 127, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  // Hands out at most `max` bytes from where the last read stopped; once the body is used up, each
  // read returns an empty string.
  Result<std::string> Read(size_t max) override {
    size_t n = std::min(max, body_.size() - pos_);
    std::string out = body_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string body_;
  size_t pos_ = 0;
};

}  // namespace

// The first matching field in the order the fields were added wins.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Drops every field of that name, whatever its case, and then appends the new one at the end.
void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// Splits at the first '?': "/a?b?c" gives path "/a" and query "b?c"; with no '?' the query is left
// as it was.
Request::Request(std::string m, std::string_view t) : method(std::move(m)), target(t) {
  size_t q = t.find('?');
  path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) query = std::string(t.substr(q + 1));
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return v;
  }
  return {};
}

// Pairs containing ';' and pairs that fail to unescape are skipped. A key without '=' gets an
// empty value, and the first pair whose unescaped key matches wins.
std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> key = text::FormUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        text::FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

Result<std::string> Request::ReadBody(size_t cap) {
  if (!body_) return std::string();
  // Refused before a byte is read: waiting for a body that is known to be too
  // long only lets a client hold the request open.
  if (std::optional<uint64_t> left = body_->Remaining(); left && *left > cap) {
    return Fail(Error(kBodyTooLarge, "request body too large"));
  }
  // One byte over the cap lets the caller tell a body of exactly `cap` bytes from a longer one;
  // SIZE_MAX is kept as it is, since adding one would wrap to 0.
  size_t max = cap == SIZE_MAX ? cap : cap + 1;
  return body_->Read(max);
}

void Request::SetBody(std::string body) { body_ = std::make_shared<StringBody>(std::move(body)); }

Response TextResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace tavrin::http
