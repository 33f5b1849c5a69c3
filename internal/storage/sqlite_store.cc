#include "internal/storage/sqlite_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/sqlite/group_commit.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/storage/score_buckets.h"

namespace tavrin::storage {

const ErrorKind kSchemaTooNew{"database schema is newer than this service"};
const ErrorKind kOtherGame{"database belongs to another game"};
const ErrorKind kNoDatabase{"database file does not exist"};

namespace {

// Released scripts never change: every existing database was built from these
// exact texts, and the PostgreSQL backend rewrites them by their spelling.
// One statement per line, as released.
// clang-format off
constexpr std::string_view kScript1 =
    "CREATE TABLE instance_binding(id INTEGER PRIMARY KEY CHECK(id=1), game_id TEXT NOT NULL UNIQUE);\n"
    "CREATE TABLE players(player_id TEXT PRIMARY KEY,game_id TEXT NOT NULL,created_at INTEGER NOT NULL,platform TEXT NOT NULL CHECK(platform IN ('app','wechat','taptap')),UNIQUE(game_id,platform,player_id));\n"
    "CREATE TABLE login_identities(game_id TEXT NOT NULL,platform TEXT NOT NULL,login_method TEXT NOT NULL CHECK(login_method IN ('password','wechat','taptap')),issuer TEXT NOT NULL,subject_hash TEXT NOT NULL,player_id TEXT NOT NULL,created_at INTEGER NOT NULL,PRIMARY KEY(game_id,platform,login_method,issuer,subject_hash),UNIQUE(player_id,login_method),FOREIGN KEY(game_id,platform,player_id) REFERENCES players(game_id,platform,player_id));\n"
    "CREATE TABLE password_accounts(player_id TEXT PRIMARY KEY,game_id TEXT NOT NULL,platform TEXT NOT NULL,login_name TEXT NOT NULL,password_hash TEXT NOT NULL,UNIQUE(game_id,platform,login_name),FOREIGN KEY(game_id,platform,player_id) REFERENCES players(game_id,platform,player_id));\n"
    "CREATE TABLE auth_buckets(bucket TEXT PRIMARY KEY,window_at INTEGER NOT NULL,attempts INTEGER NOT NULL);\n"
    "CREATE TABLE authentication_bindings(login_method TEXT PRIMARY KEY CHECK(login_method IN ('wechat','taptap')),app_id TEXT NOT NULL);\n"
    "CREATE TABLE sessions(token_hash TEXT PRIMARY KEY,player_id TEXT NOT NULL REFERENCES players(player_id),game_id TEXT NOT NULL,login_method TEXT NOT NULL DEFAULT 'wechat' CHECK(login_method IN ('password','wechat','taptap')),expires_at INTEGER NOT NULL,revoked_at INTEGER,created_at INTEGER NOT NULL);\n"
    "CREATE INDEX sessions_expiry_idx ON sessions(expires_at);\n";

constexpr std::string_view kScript2 =
    "CREATE TABLE gift_codes(code TEXT PRIMARY KEY,enabled INTEGER NOT NULL,registered_at INTEGER NOT NULL);\n"
    "CREATE TABLE gift_claims(id TEXT PRIMARY KEY,player_id TEXT NOT NULL UNIQUE REFERENCES players(player_id),code TEXT NOT NULL REFERENCES gift_codes(code),idempotency_key TEXT NOT NULL UNIQUE,status TEXT NOT NULL,filled_at INTEGER NOT NULL,confirmed_at INTEGER);\n"
    "CREATE TABLE archives(player_id TEXT NOT NULL REFERENCES players(player_id),slot TEXT NOT NULL,version INTEGER NOT NULL,data TEXT NOT NULL,PRIMARY KEY(player_id,slot));\n"
    "CREATE TABLE events(game_id TEXT NOT NULL,event_id TEXT NOT NULL,payload TEXT NOT NULL,digest TEXT NOT NULL,state TEXT NOT NULL DEFAULT 'pending',attempts INTEGER NOT NULL DEFAULT 0,next_at INTEGER NOT NULL DEFAULT 0,lease_until INTEGER NOT NULL DEFAULT 0,result TEXT NOT NULL DEFAULT '',last_error TEXT NOT NULL DEFAULT '',created_at INTEGER NOT NULL,PRIMARY KEY(game_id,event_id));\n"
    "CREATE INDEX events_pending_idx ON events(state,next_at,lease_until);\n"
    "CREATE TABLE sync_cursors(name TEXT PRIMARY KEY,value INTEGER NOT NULL);\n"
    "CREATE TABLE code_commands(id INTEGER PRIMARY KEY AUTOINCREMENT,game_id TEXT NOT NULL,code TEXT NOT NULL,enabled INTEGER NOT NULL,digest TEXT NOT NULL,UNIQUE(game_id,digest));\n";

constexpr std::string_view kScript3 =
    "\n"
    "CREATE TABLE common_rules(name TEXT PRIMARY KEY,value TEXT NOT NULL);\n"
    "CREATE TABLE stamina(player_id TEXT PRIMARY KEY REFERENCES players(player_id),balance INTEGER NOT NULL CHECK(balance>=0),recovered_at INTEGER NOT NULL);\n"
    "CREATE TABLE stamina_logs(id INTEGER PRIMARY KEY AUTOINCREMENT,player_id TEXT NOT NULL REFERENCES players(player_id),operation_id TEXT NOT NULL UNIQUE,delta INTEGER NOT NULL,balance INTEGER NOT NULL,reason TEXT NOT NULL,created_at INTEGER NOT NULL);\n"
    "CREATE INDEX stamina_logs_player ON stamina_logs(player_id,id);\n"
    "CREATE TABLE common_operations(namespace TEXT NOT NULL,operation_id TEXT NOT NULL,digest TEXT NOT NULL,result TEXT NOT NULL,PRIMARY KEY(namespace,operation_id));\n"
    "CREATE TABLE stamina_purchases(id TEXT PRIMARY KEY,player_id TEXT NOT NULL REFERENCES players(player_id),product TEXT NOT NULL,amount INTEGER NOT NULL,currency TEXT NOT NULL,price INTEGER NOT NULL,status TEXT NOT NULL,debit_reference TEXT NOT NULL DEFAULT '',created_at INTEGER NOT NULL);\n"
    "CREATE INDEX stamina_purchases_player ON stamina_purchases(player_id,created_at);\n"
    "CREATE TABLE ad_contexts(id TEXT PRIMARY KEY,player_id TEXT NOT NULL REFERENCES players(player_id),placement_id TEXT NOT NULL,provider_item TEXT NOT NULL,provider_amount INTEGER NOT NULL,reward_kind TEXT NOT NULL,reward_item TEXT NOT NULL,reward_amount INTEGER NOT NULL,status TEXT NOT NULL,expires_at INTEGER NOT NULL,fulfillment_reference TEXT NOT NULL DEFAULT '',created_at INTEGER NOT NULL);\n"
    "CREATE TABLE ad_transactions(transaction_id TEXT PRIMARY KEY,context_id TEXT NOT NULL UNIQUE REFERENCES ad_contexts(id),digest TEXT NOT NULL,received_at INTEGER NOT NULL);\n"
    "CREATE TABLE splash_events(event_id TEXT PRIMARY KEY,player_id TEXT NOT NULL REFERENCES players(player_id),placement_id TEXT NOT NULL,event TEXT NOT NULL,created_at INTEGER NOT NULL);\n"
    "CREATE TABLE leaderboard_scores(field TEXT NOT NULL,player_id TEXT NOT NULL REFERENCES players(player_id),value REAL NOT NULL,revision INTEGER NOT NULL,updated_at INTEGER NOT NULL,PRIMARY KEY(field,player_id));\n"
    "CREATE INDEX leaderboard_asc ON leaderboard_scores(field,value ASC,player_id ASC);\n"
    "CREATE INDEX leaderboard_desc ON leaderboard_scores(field,value DESC,player_id ASC);\n";

// The seeks a large game needs: counts of the event log kept per game and
// state, so that the backlog rule and the counts by state read a row or
// five, not the log; partial indexes over the events that are not yet
// delivered, in the orders their searches read them; the relay's command
// pages by game; a player's sessions; counts of each leaderboard's entries
// by score bucket, so that a rank sums a few hundred rows, not the board.
constexpr std::string_view kScript4 =
    "CREATE TABLE event_counts(game_id TEXT NOT NULL,state TEXT NOT NULL,n INTEGER NOT NULL,PRIMARY KEY(game_id,state));\n"
    "CREATE INDEX events_due_idx ON events(game_id,next_at,created_at,event_id,lease_until) WHERE state IN ('pending','accepted','sending');\n"
    "CREATE INDEX events_relay_due_idx ON events(next_at,created_at,game_id,lease_until) WHERE state IN ('pending','sending');\n"
    "CREATE INDEX events_undelivered_idx ON events(game_id,event_id) WHERE state!='delivered';\n"
    "CREATE INDEX code_commands_game_idx ON code_commands(game_id,id);\n"
    "CREATE INDEX sessions_player_idx ON sessions(player_id);\n"
    "CREATE TABLE leaderboard_counts(field TEXT NOT NULL,level INTEGER NOT NULL,bucket INTEGER NOT NULL,n INTEGER NOT NULL,PRIMARY KEY(field,level,bucket));\n";
// clang-format on

// The columns of each table as the scripts above create them; a change to a
// script that adds a column must add it here.
constexpr std::string_view kAuthenticationBindingsColumns[] = {"login_method", "app_id"};
constexpr std::string_view kPlayersColumns[] = {"player_id", "game_id", "created_at", "platform"};
constexpr std::string_view kLoginIdentitiesColumns[] = {
    "game_id", "platform", "login_method", "issuer", "subject_hash", "player_id", "created_at"};
constexpr std::string_view kPasswordAccountsColumns[] = {"player_id", "game_id", "platform",
                                                         "login_name", "password_hash"};
constexpr std::string_view kAuthBucketsColumns[] = {"bucket", "window_at", "attempts"};
constexpr std::string_view kSessionsColumns[] = {
    "token_hash", "player_id", "game_id", "login_method", "expires_at", "revoked_at", "created_at"};
constexpr std::string_view kGiftCodesColumns[] = {"code", "enabled", "registered_at"};
constexpr std::string_view kGiftClaimsColumns[] = {
    "id", "player_id", "code", "idempotency_key", "status", "filled_at", "confirmed_at"};
constexpr std::string_view kArchivesColumns[] = {"player_id", "slot", "version", "data"};
constexpr std::string_view kEventsColumns[] = {"game_id", "event_id",   "payload",   "digest",
                                               "state",   "attempts",   "next_at",   "lease_until",
                                               "result",  "last_error", "created_at"};
constexpr std::string_view kSyncCursorsColumns[] = {"name", "value"};
constexpr std::string_view kCodeCommandsColumns[] = {"id", "game_id", "code", "enabled", "digest"};
constexpr std::string_view kCommonRulesColumns[] = {"name", "value"};
constexpr std::string_view kStaminaColumns[] = {"player_id", "balance", "recovered_at"};
constexpr std::string_view kStaminaLogsColumns[] = {"id",      "player_id", "operation_id", "delta",
                                                    "balance", "reason",    "created_at"};
constexpr std::string_view kCommonOperationsColumns[] = {"namespace", "operation_id", "digest",
                                                         "result"};
constexpr std::string_view kStaminaPurchasesColumns[] = {"id",     "player_id",       "product",
                                                         "amount", "currency",        "price",
                                                         "status", "debit_reference", "created_at"};
constexpr std::string_view kAdContextsColumns[] = {"id",
                                                   "player_id",
                                                   "placement_id",
                                                   "provider_item",
                                                   "provider_amount",
                                                   "reward_kind",
                                                   "reward_item",
                                                   "reward_amount",
                                                   "status",
                                                   "expires_at",
                                                   "fulfillment_reference",
                                                   "created_at"};
constexpr std::string_view kAdTransactionsColumns[] = {"transaction_id", "context_id", "digest",
                                                       "received_at"};
constexpr std::string_view kSplashEventsColumns[] = {"event_id", "player_id", "placement_id",
                                                     "event", "created_at"};
constexpr std::string_view kLeaderboardScoresColumns[] = {"field", "player_id", "value", "revision",
                                                          "updated_at"};

constexpr GameTable kGameTables[] = {
    {"authentication_bindings", kAuthenticationBindingsColumns, false},
    {"players", kPlayersColumns, false},
    {"login_identities", kLoginIdentitiesColumns, false},
    {"password_accounts", kPasswordAccountsColumns, false},
    {"auth_buckets", kAuthBucketsColumns, false},
    {"sessions", kSessionsColumns, false},
    {"gift_codes", kGiftCodesColumns, false},
    {"gift_claims", kGiftClaimsColumns, false},
    {"archives", kArchivesColumns, false},
    {"events", kEventsColumns, false},
    {"sync_cursors", kSyncCursorsColumns, false},
    {"code_commands", kCodeCommandsColumns, true},
    {"common_rules", kCommonRulesColumns, false},
    {"stamina", kStaminaColumns, false},
    {"stamina_logs", kStaminaLogsColumns, true},
    {"common_operations", kCommonOperationsColumns, false},
    {"stamina_purchases", kStaminaPurchasesColumns, false},
    {"ad_contexts", kAdContextsColumns, false},
    {"ad_transactions", kAdTransactionsColumns, false},
    {"splash_events", kSplashEventsColumns, false},
    {"leaderboard_scores", kLeaderboardScoresColumns, false},
};

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ");
  text.append(std::generic_category().message(err));
  return Error(std::move(text));
}

// A path is handed to the OS as a C string; an embedded NUL would silently
// name another file.
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// 0 when `path` exists, else the errno of stat.
int StatErrno(const std::string& path, struct stat* st) {
  if (HasNul(path)) return EINVAL;
  return ::stat(path.c_str(), st) == 0 ? 0 : errno;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// `dir` and each folder on the way to it, outermost first.
std::vector<std::string> DirPrefixes(const std::string& dir) {
  std::vector<std::string> prefixes;
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/' && dir[i - 1] != '/') prefixes.push_back(dir.substr(0, i));
  }
  prefixes.push_back(dir);
  return prefixes;
}

// Each missing component gets mode 0700 itself: create_directories would use
// 0777 minus the umask. The directories made, outermost first, go to
// `created` when given.
Status MakeDirs(const std::string& dir, std::vector<std::string>* created = nullptr) {
  const std::vector<std::string> prefixes = DirPrefixes(dir);
  for (const std::string& p : prefixes) {
    struct stat st;
    int err = StatErrno(p, &st);
    if (err == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(PathError("mkdir", p, ENOTDIR));
    }
    if (err != ENOENT) return Fail(PathError("mkdir", p, err));
    if (::mkdir(p.c_str(), 0700) == 0) {
      if (created != nullptr) created->push_back(p);
      continue;
    }
    err = errno;
    // Lost a race with another creator: fine as long as it made a directory.
    if (err == EEXIST && StatErrno(p, &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(PathError("mkdir", p, err));
  }
  return OkStatus();
}

// Creates the file with 0600 before SQLite first sees it; an existing file
// keeps its content and mode.
Status TouchFile(const std::string& path) {
  if (HasNul(path)) return Fail(PathError("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return OkStatus();
}

// Handlers block on their reads, so a reader per processor would leave most
// of a busy pool's threads queueing for a connection, each turn a thread
// hand-off. The bound keeps page caches small.
int ReaderCount() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(4 * n, 1u, 32u));
}

constexpr int kIdleWriterHandles = 64;

// fsync of a file or (with O_DIRECTORY) a directory.
Status SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("fsync", path, err));
  return OkStatus();
}

// The snapshot's temporary file beside the destination, held under flock
// for the whole run. The kernel drops the lock when its process dies, so a
// file at that name whose lock is free was left by a killed run and may go;
// one whose lock is held belongs to a running backup.
class TempSnapshot {
 public:
  // Creates `path` (0600, exclusive) and locks it, first removing a stale
  // file there.
  static Result<TempSnapshot> Claim(const std::string& path);

  TempSnapshot(TempSnapshot&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  TempSnapshot& operator=(TempSnapshot&&) = delete;
  ~TempSnapshot() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Removes the file and its journal while the lock still keeps every other
  // run off them, then lets the lock go.
  void Remove();

 private:
  TempSnapshot(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

std::string JournalOf(const std::string& path) { return path + "-journal"; }

// Whether `fd` is still the file named `path`: another run may have removed
// it as stale between our open and our lock.
bool StillNamed(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Unlinks the journal first: a run killed in between then leaves the file,
// which the next run finds stale, never a journal that SQLite would play
// back into the next run's fresh file.
Status UnlinkWithJournal(const std::string& path) {
  for (const std::string& name : {JournalOf(path), path}) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", name, errno));
    }
  }
  return OkStatus();
}

enum class Stale { kNone, kBusy };

// Races between runs that each find the other's file stale end after a few
// rounds; more than this many means something keeps replacing the file.
constexpr int kClaimAttempts = 16;

// Removes the file at `path` and its journal when no run holds its lock.
// kNone: nothing is at `path` now; kBusy: a running backup holds it.
Result<Stale> RemoveStaleTemp(const std::string& path) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    // Non-blocking: a FIFO or device at the name must not hang the run.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Stale::kNone;
      return Fail(PathError("open", path, errno));
    }
    // Only a regular file can be a run's temporary.
    if (struct stat st; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(PathError("open", path, EEXIST));
    }
    const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    const int err = errno;
    Status removed = OkStatus();
    if (locked == 0 && StillNamed(fd, path)) removed = UnlinkWithJournal(path);
    ::close(fd);
    if (locked != 0) {
      if (err == EWOULDBLOCK) return Stale::kBusy;
      return Fail(PathError("lock", path, err));
    }
    TAVRIN_TRY(removed);
    // Removed, or replaced by another run meanwhile: look again.
  }
  return Stale::kBusy;
}

Result<TempSnapshot> TempSnapshot::Claim(const std::string& path) {
  const Error busy("another backup is running: " + path + " is locked");
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return Fail(PathError("create", path, errno));
      TAVRIN_ASSIGN_OR_RETURN(Stale stale, RemoveStaleTemp(path));
      if (stale == Stale::kBusy) return Fail(busy);
      continue;
    }
    TempSnapshot claimed(path, fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Another run opened the new file as stale before our lock.
      if (errno == EWOULDBLOCK) return Fail(busy);
      return Fail(PathError("lock", path, errno));
    }
    if (!StillNamed(fd, path)) continue;
    // Ours now; a journal beside a fresh file belongs to no run.
    const std::string journal = JournalOf(path);
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", journal, errno));
    }
    return claimed;
  }
  return Fail(busy);
}

void TempSnapshot::Remove() {
  // A name that cannot go now is found stale by the next run.
  (void)UnlinkWithJournal(path_);
  ::close(std::exchange(fd_, -1));
}

// The temporary file's name for `dest`: fixed per destination, so that two
// runs to one destination meet at its lock, and of a shape no operator gives
// their own files, so that the sweep below can never take one of theirs.
constexpr size_t kTempDigits = 16;

std::string TempName(const std::string& dest) {
  const std::string base = dest.substr(dest.rfind('/') + 1);
  return std::string(kBackupTempPrefix) + crypto::Sha256Hex(base).substr(0, kTempDigits);
}

bool IsTempName(std::string_view name) {
  if (!name.starts_with(kBackupTempPrefix)) return false;
  const std::string_view digits = name.substr(kBackupTempPrefix.size());
  return digits.size() == kTempDigits &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the temporaries in `dir` that killed runs left: only names of
// the temporary's shape, and only while no run holds their lock. Their
// journals go with them. Best effort: what cannot go now is found again by
// the next run.
void SweepStaleTemps(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> stale;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsTempName(name)) stale.push_back((dir == "/" ? "" : dir) + "/" + name);
  }
  for (const std::string& path : stale) (void)RemoveStaleTemp(path);
}

enum class Judged {
  kFree,     // the destination's folder exists, the name is free
  kMissing,  // some folder on the way is missing, so the name is free too
  kExists,
};

// Judges `dest` (absolute) before anything is written, so that a refusal
// costs no snapshot and leaves the disk as it was.
Result<Judged> JudgeDestination(const std::string& dest, const std::string& dir) {
  const std::string_view base = std::string_view(dest).substr(dest.rfind('/') + 1);
  if (base.empty() || base == "." || base == "..") {
    return Fail(Error("backup destination must name a file"));
  }
  if (HasNul(dest)) return Fail(PathError("stat", dest, EINVAL));
  // Each folder on the way, outermost first: the first one missing is where
  // MakeDirs starts; stat refused there means its parent cannot be searched.
  const std::vector<std::string> prefixes = DirPrefixes(dir);
  for (const std::string& p : prefixes) {
    struct stat st;
    const int err = StatErrno(p, &st);
    if (err == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(Error("backup destination parent is not a directory: " + p));
    }
    if (err == ENOENT) return Judged::kMissing;
    if (err == EACCES) {
      return Fail(Error("backup destination directory cannot be searched: " + DirName(p)));
    }
    return Fail(PathError("stat", p, err));
  }
  // lstat: a dangling symlink would make link() fail only after the whole
  // snapshot had been written, and following a live one would write
  // somewhere else.
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0) return Judged::kExists;
  if (errno == ENOENT) return Judged::kFree;
  if (errno == EACCES) {
    return Fail(Error("backup destination directory cannot be searched: " + dir));
  }
  // Any other answer but "no such file" refuses.
  return Fail(Error("backup destination must not exist"));
}

// A store as it lives on: a game holds many events and sessions, a due state
// few events, a relay many games' commands, a board many score buckets. The
// planner reads "rows, then rows per distinct prefix of the index's
// columns"; the partial indexes hold only undelivered events, and the state
// index is made to look as poor a choice as it is once the partial ones
// exist.
// Measured figures would make the lease search walk the game's whole history
// by its key once a store serves several games, or before its first
// analysis; a fresh store has none, and its searches must seek all the same.
struct PinnedStat {
  std::string_view table;
  std::string_view index;
  std::string_view stat;
};
constexpr PinnedStat kPinnedStatistics[] = {
    {"events", "sqlite_autoindex_events_1", "1000000 100000 1"},
    {"events", "events_pending_idx", "1000000 250000 1000 10"},
    {"events", "events_due_idx", "1000 1000 2 1 1 1"},
    {"events", "events_relay_due_idx", "1000 2 1 1 1"},
    {"events", "events_undelivered_idx", "1000 1000 1"},
    {"event_counts", "sqlite_autoindex_event_counts_1", "1000 5 1"},
    {"leaderboard_counts", "sqlite_autoindex_leaderboard_counts_1", "1000000 100000 25000 1"},
    {"code_commands", "sqlite_autoindex_code_commands_1", "100000 1000 1"},
    {"code_commands", "code_commands_game_idx", "100000 1000 1"},
    {"sessions", "sqlite_autoindex_sessions_1", "1000000 1"},
    {"sessions", "sessions_expiry_idx", "1000000 2"},
    {"sessions", "sessions_player_idx", "1000000 2"},
};

Status PinEventPlans(const Context& ctx, sql::Tx& tx) {
  // Creates sqlite_stat1 when missing without measuring any table.
  TAVRIN_TRY(tx.Exec(ctx, "ANALYZE sqlite_schema"));
  for (const PinnedStat& s : kPinnedStatistics) {
    TAVRIN_TRY(tx.Exec(ctx, "DELETE FROM sqlite_stat1 WHERE tbl=?", {s.table}));
  }
  for (const PinnedStat& s : kPinnedStatistics) {
    TAVRIN_TRY(tx.Exec(ctx, "INSERT INTO sqlite_stat1(tbl,idx,stat) VALUES(?,?,?)",
                       {s.table, s.index, s.stat}));
  }
  // Loads them into this connection; readers load them when they open.
  TAVRIN_TRY(tx.Exec(ctx, "ANALYZE sqlite_schema"));
  return OkStatus();
}

Status migrate(const Context& ctx, sql::DB& db, std::string_view game_id,
               const OpenOptions& options) {
  // Immediate: a deferred transaction that has read cannot wait for the write
  // lock in WAL mode; it fails as busy when another process writes meanwhile.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx, {.immediate = true}));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> version_row,
                          tx->QueryRow(ctx, "PRAGMA user_version"));
  if (!version_row) return Fail(Error("PRAGMA user_version returned no row"));
  int64_t version = 0;
  TAVRIN_TRY(version_row->Scan(&version));
  if (version > kSchemaVersion) return Fail(kSchemaTooNew);

  struct Step {
    int script;
    std::string_view context;
  };
  static constexpr Step kSteps[] = {{1, "migrate database"},
                                    {2, "migrate business modules"},
                                    {3, "migrate common features"},
                                    {4, "migrate kept counts and seeks"}};
  for (const Step& step : kSteps) {
    // Script 1 only on a new database (0); the later ones whenever missing.
    bool needed = step.script == 1 ? version == 0 : version < step.script;
    if (!needed) continue;
    if (auto r = tx->Exec(ctx, SchemaScript(step.script)); !r) {
      return Fail(Error::Wrap(step.context, std::move(r).error()));
    }
    if (step.script == 4) {
      if (auto r = RecountKept(ctx, *tx); !r) {
        return Fail(Error::Wrap(step.context, std::move(r).error()));
      }
    }
  }

  TAVRIN_TRY(tx->Exec(
      ctx, "INSERT INTO instance_binding(id,game_id) VALUES(1,?) ON CONFLICT(id) DO NOTHING",
      {game_id}));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> binding,
                          tx->QueryRow(ctx, "SELECT game_id FROM instance_binding WHERE id=1"));
  if (!binding) return Fail(Error("instance binding missing"));
  std::string bound;
  TAVRIN_TRY(binding->Scan(&bound));
  if (bound != game_id) return Fail(kOtherGame);
  TAVRIN_TRY(tx->Exec(ctx, "PRAGMA user_version=" + std::to_string(kSchemaVersion)));
  if (options.pin_event_plans) TAVRIN_TRY(PinEventPlans(ctx, *tx));
  return tx->Commit();
}

// The board's entries in index order, a page per statement: keys then come
// out sorted, so each level's buckets arrive in runs and only the current
// bucket of each level is held. Paged, since PostgreSQL reads a result
// inside a transaction whole.
constexpr std::string_view kFirstScores =
    "SELECT field,value,player_id FROM leaderboard_scores ORDER BY field,value,player_id "
    "LIMIT ?";
constexpr std::string_view kNextScores =
    "SELECT field,value,player_id FROM leaderboard_scores WHERE (field,value,player_id)>(?,?,?) "
    "ORDER BY field,value,player_id LIMIT ?";
constexpr int64_t kScorePage = 5000;
// Count rows handed over per batch: one round trip each on PostgreSQL.
constexpr size_t kCountBatch = 1000;

Status RecountScores(const Context& ctx, sql::Executor& tx) {
  struct Run {
    int64_t bucket = -1;  // none yet
    int64_t n = 0;
  };
  std::array<Run, kScoreLevels.size()> runs;
  std::string run_field;
  std::vector<sql::Value> batch;
  batch.reserve(4 * kCountBatch);
  auto flush = [&]() -> Status {
    if (batch.empty()) return OkStatus();
    auto r = tx.ExecBatch(ctx, kAddScoreCount, 4, batch);
    batch.clear();
    if (!r) return Fail(std::move(r).error());
    return OkStatus();
  };
  auto end_run = [&](size_t level) -> Status {
    Run& run = runs[level];
    if (run.n == 0) return OkStatus();
    batch.insert(batch.end(), {sql::Value(run_field), sql::Value(int64_t{kScoreLevels[level]}),
                               sql::Value(run.bucket), sql::Value(run.n)});
    run = Run{};
    if (batch.size() >= 4 * kCountBatch) return flush();
    return OkStatus();
  };

  std::string field, player_id;
  double value = 0;
  bool first = true;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(
        sql::Rows rows, first ? tx.Query(ctx, kFirstScores, {kScorePage})
                              : tx.Query(ctx, kNextScores, {field, value, player_id, kScorePage}));
    first = false;
    int64_t read = 0;
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      ++read;
      TAVRIN_TRY(rows.row().Scan(&field, &value, &player_id));
      if (field != run_field) {
        for (size_t i = 0; i < runs.size(); ++i) TAVRIN_TRY(end_run(i));
        run_field = field;
      }
      const uint64_t key = ScoreKey(value);
      for (size_t i = 0; i < runs.size(); ++i) {
        const int64_t bucket = ScoreBucket(key, kScoreLevels[i]);
        if (bucket != runs[i].bucket) TAVRIN_TRY(end_run(i));
        runs[i].bucket = bucket;
        ++runs[i].n;
      }
    }
    TAVRIN_TRY(rows.Close());
    if (read < kScorePage) break;
  }
  for (size_t i = 0; i < runs.size(); ++i) TAVRIN_TRY(end_run(i));
  return flush();
}

}  // namespace

std::string_view SchemaScript(int version) {
  switch (version) {
    case 1:
      return kScript1;
    case 2:
      return kScript2;
    case 3:
      return kScript3;
    case 4:
      return kScript4;
    default:
      return {};
  }
}

std::span<const GameTable> GameTables() { return kGameTables; }

Status RecountKept(const Context& ctx, sql::Executor& tx) {
  TAVRIN_TRY(tx.Exec(ctx, "DELETE FROM event_counts"));
  TAVRIN_TRY(tx.Exec(ctx,
                     "INSERT INTO event_counts(game_id,state,n) SELECT game_id,state,COUNT(*) FROM "
                     "events GROUP BY game_id,state"));
  TAVRIN_TRY(tx.Exec(ctx, "DELETE FROM leaderboard_counts"));
  return RecountScores(ctx, tx);
}

Result<std::shared_ptr<sql::DB>> Open(const Context& ctx, std::string_view path,
                                      std::string_view game_id, const OpenOptions& options) {
  std::string file(path);
  if (options.create) {
    TAVRIN_TRY(MakeDirs(DirName(file)));
    TAVRIN_TRY(TouchFile(file));
  } else {
    struct stat st;
    const int err = StatErrno(file, &st);
    if (err == ENOENT) return Fail(Error(kNoDatabase, "database file does not exist: " + file));
    if (err != 0) return Fail(PathError("stat", file, err));
  }
  // The C library ignores "_pragma" parameters; they stay in the name for
  // anyone reading it, and the init statements do the work, in this order
  // (the busy time-out first, so that the others wait for locks too).
  std::string uri = sqlite::FileURI(file, {{"_pragma", "busy_timeout(5000)"},
                                           {"_pragma", "foreign_keys(1)"},
                                           {"_pragma", "journal_mode(WAL)"},
                                           {"_pragma", "synchronous(FULL)"}});
  std::vector<std::string> init = {"PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=1",
                                   "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"};
  // Readers need only the pragmas that matter to reading; the file's WAL
  // mode lets them read while the writer writes.
  std::vector<std::string> read_init = {"PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=1"};
  const int readers = ReaderCount();
  std::shared_ptr<sql::DB> reads =
      sql::DB::Open(sqlite::NewReadConnector(uri, std::move(read_init)),
                    sql::PoolOptions{.max_open = readers, .max_idle = readers});
  // The writer's handles are cheap views of one connection: the group-commit
  // layer, not the pool, decides who runs on it.
  std::shared_ptr<sql::DB> db = sql::DB::Open(
      sqlite::NewGroupCommitConnector(sqlite::NewConnector(std::move(uri), std::move(init))),
      sql::PoolOptions{.max_open = 0, .max_idle = kIdleWriterHandles}, std::move(reads));
  if (Status st = migrate(ctx, *db, game_id, options); !st) {
    db->Close();
    return Fail(std::move(st).error());
  }
  return db;
}

Status Backup(const Context& ctx, sql::DB& db, std::string_view destination) {
  if (destination.empty() || destination.front() != '/') {
    return Fail(Error("backup destination must be absolute"));
  }
  std::string dest(destination);
  const std::string dir = DirName(dest);
  TAVRIN_ASSIGN_OR_RETURN(const Judged judged, JudgeDestination(dest, dir));
  // Also on a refused run: one killed between its link and its unlink left
  // its temporary file beside a complete snapshot, which is all a retry of
  // the same destination would ever find.
  if (judged != Judged::kMissing) SweepStaleTemps(dir);
  if (judged == Judged::kExists) return Fail(Error("backup destination must not exist"));
  std::vector<std::string> created;
  Status made = MakeDirs(dir, &created);
  // Whatever fails from here, the directories this run made go again
  // (innermost first; rmdir leaves any that another process filled).
  auto remove_created = [&created] {
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
  };
  if (!made) {
    remove_created();
    return made;
  }
  const std::string tmp = (dir == "/" ? "" : dir) + "/" + TempName(dest);
  // The snapshot is written under the temporary name and linked into place
  // only when complete and synced, so a backup killed half-way leaves no
  // plausible-looking file where the copy belongs. The snapshot holds
  // password hashes: the file is 0600 before SQLite writes a byte, and VACUUM
  // INTO accepts an empty target.
  auto claimed = TempSnapshot::Claim(tmp);
  if (!claimed) {
    remove_created();
    return Fail(std::move(claimed).error());
  }
  TempSnapshot held = std::move(*claimed);
  Status written = [&]() -> Status {
    if (auto r = db.Exec(ctx, "VACUUM INTO ?", {tmp}); !r) {
      return Fail(Error::Wrap("backup snapshot", std::move(r).error()));
    }
    if (::fchmod(held.fd(), 0600) != 0) return Fail(PathError("chmod", tmp, errno));
    if (::fsync(held.fd()) != 0) return Fail(PathError("fsync", tmp, errno));
    if (::link(tmp.c_str(), dest.c_str()) != 0) {
      int err = errno;
      if (err == EEXIST) return Fail(Error("backup destination must not exist"));
      return Fail(PathError("link", dest, err));
    }
    return OkStatus();
  }();
  // Whatever happened, the temporary names go; a linked snapshot stays.
  held.Remove();
  if (!written) {
    remove_created();
    return written;
  }
  return SyncPath(dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace tavrin::storage
