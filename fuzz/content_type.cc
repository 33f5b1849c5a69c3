// The body reader's Content-Type check: the input is the header's value,
// beside a body that is valid JSON. A value passes only as application/json
// in any letter case with well-formed parameters, and the letter case of
// the value never changes whether it passes.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/httpapi/frame.h"
#include "internal/platform/json/json.h"

namespace {

namespace http = tavrin::http;

// 0 when the value passes, else the status of the refusal.
int Check(const std::string& content_type) {
  http::Request r("POST", "/v1/games/g1/events");
  r.headers.Add("Content-Type", content_type);
  r.SetBody("{}");
  http::Response w;
  const bool ok = tavrin::httpapi::readSizedJSON(
      w, r, [](const tavrin::json::Value&, std::string_view) { return tavrin::OkStatus(); }, 4096);
  return ok ? 0 : w.status;
}

std::string Cased(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const int answer = Check(value);
  FUZZ_CHECK(answer == 0 || answer == 415);
  FUZZ_CHECK(Check(Cased(value, true)) == answer);
  const std::string lower = Cased(value, false);
  FUZZ_CHECK(Check(lower) == answer);
  if (answer == 0) {
    // Only white space may come before the type and after it only white
    // space or the parameters.
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const size_t start = lower.find_first_not_of(kSpace);
    FUZZ_CHECK(start != std::string::npos);
    const std::string_view rest = std::string_view(lower).substr(start);
    FUZZ_CHECK(rest.starts_with("application/json"));
    const std::string_view after = rest.substr(16);
    FUZZ_CHECK(after.empty() || after.front() == ';' ||
               kSpace.find(after.front()) != std::string_view::npos);
  }
  return 0;
}
