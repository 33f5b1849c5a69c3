// tavrin-transfer copies one stopped game's tables between its SQLite file
// and its PostgreSQL schema, in the direction the operator names, reads the
// destination back and prints the per-table report when both agree.
//
// Standard output carries only the report or the version; standard error
// only the text of a failure. No log lines. Exit status: 0 after the report,
// -version or help; 1 after a failure; 2 for a bad flag or an argument that
// is not a flag.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/program/program.h"
#include "internal/platform/signals/signals.h"
#include "internal/storage/postgres.h"
#include "internal/storage/sqlite_store.h"
#include "internal/storage/transfer.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersion = TAVRIN_VERSION;
constexpr auto kRunTimeout = 30min;
constexpr std::string_view kToPostgres = "sqlite-to-postgres";
constexpr std::string_view kToSQLite = "postgres-to-sqlite";

struct Flags {
  std::string direction;
  std::string config = "config.local.json";
  std::string database_url_env = "TAVRIN_PUBLIC_DATABASE_URL";
  bool offline_confirm = false;
  bool version = false;
};

// What a failure leaves out of its fixed text, put before it on standard
// error, and the values read from the environment that must not appear
// there.
struct Cause {
  std::string line;
  std::vector<std::string> secrets;
};

// The error's text with the reason it leaves out, on one line: a driver's
// reason may span several.
std::string OneLine(const Error& e) {
  std::string out;
  for (char c : Explained(e)) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The fixed answer for a PostgreSQL store that does not open; the driver's
// reason goes into `cause`, since one text serves a server that is down, a
// refused password and a missing database alike.
std::unexpected<Error> PostgresFailure(const Error& e, Cause* cause) {
  // "PostgreSQL unavailable" says no more than the prefix.
  const bool unavailable = &e.kind() == &storage::kPostgresUnavailable && e.cause() != nullptr;
  cause->line = "PostgreSQL: " + OneLine(unavailable ? *e.cause() : e);
  return Fail(Error("cannot initialize PostgreSQL game storage"));
}

// Closes a handle when its scope ends; declared SQLite first, so PostgreSQL
// closes first.
class Closer {
 public:
  Closer() = default;
  ~Closer() {
    if (db_) db_->Close();
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  void Hold(std::shared_ptr<sql::DB> db) { db_ = std::move(db); }
  sql::DB& operator*() const { return *db_; }

 private:
  std::shared_ptr<sql::DB> db_;
};

// The report line, written once; a failed write is a failure of the run.
Status WriteReport(std::string_view direction, std::string_view game_id,
                   const storage::TransferReport& report) {
  json::Writer w;
  w.BeginObject();
  w.Key("direction").String(direction);
  w.Key("gameId").String(game_id);
  w.Key("tables");
  storage::WriteJSON(w, report);
  w.Key("verified").Bool(true);
  w.EndObject();
  TAVRIN_ASSIGN_OR_RETURN(std::string line, std::move(w).Finish());
  line += '\n';
  errno = 0;
  const size_t written = std::fwrite(line.data(), 1, line.size(), stdout);
  if (written != line.size() || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return Fail(Error(std::string("write report: ") + std::strerror(errno != 0 ? errno : EIO)));
  }
  return OkStatus();
}

Status Run(const Flags& flags, Cause* cause) {
  const bool to_postgres = flags.direction == kToPostgres;
  if (!flags.offline_confirm || (!to_postgres && flags.direction != kToSQLite)) {
    return Fail(Error("explicit direction and --offline-confirm are required"));
  }
  auto loaded = config::Load(flags.config, program::RecordingGetenv(&cause->secrets));
  if (!loaded) {
    if (std::string hidden = Undisclosed(loaded.error()); !hidden.empty()) {
      cause->line = flags.config + ": " + hidden;
    }
    return Fail(std::move(loaded).error());
  }
  const config::Config cfg = std::move(*loaded);
  const std::string& path = cfg.DatabasePath;
  struct stat st;
  if (to_postgres) {
    if (::stat(path.c_str(), &st) != 0) return Fail(Error("SQLite source must exist"));
  } else {
    // Anything but "no such file" refuses, a refused permission included.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      return Fail(Error("SQLite destination must be a new file"));
    }
  }

  const Context ctx = Context().WithTimeout(kRunTimeout);
  const std::string url = program::Getenv(flags.database_url_env);
  for (std::string& password : postgres::Passwords(url))
    cause->secrets.push_back(std::move(password));
  if (to_postgres) {
    // Opening would build and bind a fresh schema in an empty or foreign
    // file, and the copy would then verify as empty.
    TAVRIN_ASSIGN_OR_RETURN(int64_t version, storage::SQLiteFileVersion(ctx, path));
    if (version == 0) return Fail(Error("SQLite source is not a game database"));
  } else {
    // Opening would create a missing schema, and an empty copy would verify.
    auto exists = storage::PostgresSchemaExists(ctx, url, cfg.Game.ID);
    if (!exists) return PostgresFailure(exists.error(), cause);
    if (!*exists) return Fail(Error("PostgreSQL game schema does not exist"));
  }

  Closer sqlite;
  Closer postgres;
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<sql::DB> file, storage::Open(ctx, path, cfg.Game.ID));
  sqlite.Hold(std::move(file));
  {
    auto opened = storage::OpenPostgres(ctx, url, cfg.Game.ID);
    if (!opened) return PostgresFailure(opened.error(), cause);
    postgres.Hold(std::move(*opened));
  }

  sql::DB& source = to_postgres ? *sqlite : *postgres;
  sql::DB& destination = to_postgres ? *postgres : *sqlite;
  TAVRIN_ASSIGN_OR_RETURN(storage::TransferReport copied,
                          storage::Transfer(ctx, source, destination, cfg.Game.ID, to_postgres));
  TAVRIN_ASSIGN_OR_RETURN(storage::TransferReport read_back, storage::Inspect(ctx, destination));
  if (copied != read_back) {
    return Fail(Error("destination verification failed; keep routes stopped"));
  }
  return WriteReport(flags.direction, cfg.Game.ID, copied);
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  // A closed standard output must fail the write, not end the process.
  signals::IgnoreSigpipe();

  Flags flags;
  flags::FlagSet flag_set("tavrin-transfer");
  flag_set.String("direction", &flags.direction, "sqlite-to-postgres or postgres-to-sqlite");
  flag_set.String("config", &flags.config, "single game configuration");
  flag_set.String("database-url-env", &flags.database_url_env,
                  "PostgreSQL URL environment variable");
  flag_set.Bool(
      "offline-confirm", &flags.offline_confirm,
      "confirm game, SDK, public routes, callbacks and workers are stopped for this game");
  flag_set.Bool("version", &flags.version, "print version");
  const flags::ParseResult parsed = flag_set.Parse(argc, argv);
  if (parsed.outcome != flags::Outcome::kParsed) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.ExitCode();
  }
  if (flags.version) {
    std::fputs((std::string(kVersion) + "\n").c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  Status status;
  Cause cause;
  try {
    status = Run(flags, &cause);
  } catch (const std::exception& e) {
    status = Fail(Error(e.what()));
  }
  if (!status) {
    // The fixed text stays last, as it was; its cause comes first, on a
    // line of its own.
    std::string text;
    if (!cause.line.empty()) text = log::Redact(cause.line, std::move(cause.secrets)) + "\n";
    text += status.error().message() + "\n";
    std::fputs(text.c_str(), stderr);
    return 1;
  }
  return 0;
}
