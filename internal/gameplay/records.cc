/*
 * Turns commands, claims and archives into JSON with fixed key orders, and reads a command back
 * from a JSON object. Each Write function appends one object to a caller's writer. The JSON
 * functions wrap one in a fresh writer and return the finished text. ReadCommand hands
 * DecodeObject a table of the keys id, cdkey and enabled, each bound to a member of the output
 * command.
 */
#include <array>
#include <utility>

#include "internal/gameplay/gameplay.h"

namespace tavrin::gameplay {

void WriteCommand(json::Writer& w, const Command& c) {
  w.BeginObject();
  w.Key("id").Int(c.ID);
  w.Key("cdkey").String(c.Code);
  w.Key("enabled").Bool(c.Enabled);
  w.EndObject();
}

void WriteClaim(json::Writer& w, const Claim& c) {
  w.BeginObject();
  w.Key("claimId").String(c.ID);
  w.Key("playerId").String(c.PlayerID);
  w.Key("cdkey").String(c.Code);
  w.Key("status").String(c.Status);
  w.Key("filledAt").String(c.FilledAt.RFC3339());
  // confirmedAt is left out while the claim is unconfirmed.
  if (c.ConfirmedAt) w.Key("confirmedAt").String(c.ConfirmedAt->RFC3339());
  w.EndObject();
}

void WriteArchive(json::Writer& w, const Archive& a) {
  w.BeginObject();
  w.Key("playerId").String(a.PlayerID);
  w.Key("slot").String(a.Slot);
  w.Key("version").Int(a.Version);
  // Data is written raw, as already encoded JSON, not as a quoted string.
  w.Key("data").Raw(a.Data);
  w.EndObject();
}

Result<std::string> CommandJSON(const Command& c) {
  json::Writer w;
  WriteCommand(w, c);
  return std::move(w).Finish();
}

Result<std::string> ClaimJSON(const Claim& c) {
  json::Writer w;
  WriteClaim(w, c);
  return std::move(w).Finish();
}

Result<std::string> ArchiveJSON(const Archive& a) {
  json::Writer w;
  WriteArchive(w, a);
  return std::move(w).Finish();
}

Status ReadCommand(const json::Value& v, Command* out, const json::DecodeOptions& opts) {
  // Each reader writes straight into out.
  const std::array<json::Field, 3> fields = {{
      {"id", [out](const json::Value& x) { return json::ReadInt64(x, &out->ID); }},
      {"cdkey", [out](const json::Value& x) { return json::ReadString(x, &out->Code); }},
      {"enabled", [out](const json::Value& x) { return json::ReadBool(x, &out->Enabled); }},
  }};
  return json::DecodeObject(v, fields, opts);
}

}  // namespace tavrin::gameplay
