/*
 * Reads the relay's answers: Judge maps a delivery answer, or the failure to get one, to the
 * event's next state, and ReadCommands parses the gift-code page. Transient trouble maps to
 * "pending" so the event is tried again; only a definite refusal maps to "failed".
 */
#include "internal/sync/answers.h"

#include <utility>

#include "internal/platform/json/json.h"

namespace tavrin::sync {

namespace {

// For example, status 503 gives "RELAY_HTTP_503".
std::string HTTPError(int status) { return "RELAY_HTTP_" + std::to_string(status); }

}  // namespace

Outcome Judge(const Result<Worker::Answer>& answer, const events::Event& sent) {
  if (!answer) return {"pending", "", "RELAY_NETWORK"};
  const int status = answer->status;
  // Rate limiting and server errors are transient; any other status except 202 is a final refusal.
  if (status == 429 || status >= 500) return {"pending", "", HTTPError(status)};
  if (status != 202) return {"failed", "", HTTPError(status)};

  const Outcome bad_receipt{"pending", "", "RELAY_RECEIPT"};
  auto parsed = json::Parse(answer->body);
  if (!parsed) return bad_receipt;
  events::Record rec;
  if (!events::ReadRecord(*parsed, &rec, {}, answer->body)) return bad_receipt;
  // A receipt naming another event or game does not count for this one.
  if (rec.Event.ID != sent.ID || rec.Event.GameID != sent.GameID) return bad_receipt;
  if (rec.State == "failed") return {"failed", "", rec.LastError};
  if (rec.State == "delivered") {
    if (rec.Result.empty() || !json::Check(rec.Result)) return bad_receipt;
    return {"delivered", std::move(rec.Result), ""};
  }
  // The relay holds the event but has no outcome yet.
  return {"accepted", "", ""};
}

Result<std::vector<gameplay::Command>> ReadCommands(std::string_view body) {
  TAVRIN_ASSIGN_OR_RETURN(json::Value v, json::Parse(body));
  std::vector<gameplay::Command> commands;
  // A null page means no commands, while a single bad item fails the whole list.
  if (v.is_null()) return commands;
  if (!v.is_array()) return Fail(Error(json::kTypeError, "json: gift codes must be a list"));
  commands.reserve(v.array().size());
  for (const json::Value& item : v.array()) {
    gameplay::Command c;
    TAVRIN_TRY(gameplay::ReadCommand(item, &c));
    commands.push_back(std::move(c));
  }
  return commands;
}

}  // namespace tavrin::sync
