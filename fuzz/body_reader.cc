// The API's body reader: one JSON value through a cap, as the event routes
// read it, and through a small cap that cuts most inputs. Every refusal is
// one of its three answers.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/events/events.h"
#include "internal/httpapi/frame.h"

int FuzzOne(const uint8_t* data, size_t size) {
  namespace http = tavrin::http;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (int64_t cap : {int64_t{65536}, int64_t{16}}) {
    http::Request r("POST", "/v1/games/g1/events");
    r.headers.Add("Content-Type", "application/json");
    r.SetBody(body);
    http::Response w;
    tavrin::events::Event event;
    const bool ok = tavrin::httpapi::readSizedJSON(
        w, r,
        [&](const tavrin::json::Value& v, std::string_view text) {
          FUZZ_CHECK(v.end() <= text.size());
          return tavrin::events::ReadEvent(v, &event, tavrin::httpapi::kStrict);
        },
        cap);
    if (ok) {
      FUZZ_CHECK(body.size() <= static_cast<size_t>(cap));
    } else {
      FUZZ_CHECK(w.status == 400 || w.status == 413);
    }
  }
  return 0;
}
