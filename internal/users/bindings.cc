#include "internal/users/bindings.h"

#include <memory>

namespace tavrin::users {
namespace {

constexpr std::string_view kPin =
    "INSERT INTO authentication_bindings(login_method,app_id) VALUES(?,?) ON CONFLICT DO NOTHING";
constexpr std::string_view kPinned =
    "SELECT app_id FROM authentication_bindings WHERE login_method=?";

}  // namespace

Status BindApplications(const Context& ctx, sql::DB& db,
                        const std::map<std::string, std::string>& app_ids) {
  // Rolled back on every way out but the commit, so rows inserted for other
  // methods of the same call go too.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx));
  for (const auto& [method, app_id] : app_ids) {
    if (app_id.empty()) continue;
    if (method != "wechat" && method != "taptap") return Fail(Error("invalid method binding"));
    TAVRIN_TRY(tx->Exec(ctx, kPin, {method, app_id}));
    TAVRIN_ASSIGN_OR_RETURN(auto row, tx->QueryRow(ctx, kPinned, {method}));
    std::string pinned;
    if (row) TAVRIN_TRY(row->Scan(&pinned));
    if (!row || pinned != app_id) return Fail(Error("method application cannot be rebound"));
  }
  return tx->Commit();
}

}  // namespace tavrin::users
