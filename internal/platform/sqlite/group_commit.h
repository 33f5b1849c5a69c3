// Group commit on one writer connection.
//
// The connector decorates a connector of real connections. Every Conn it
// makes is a light handle onto one shared writer connection, opened on first
// use and opened again when it breaks; the handles take turns on it in the
// order they asked.
//
// A transaction (Begin without `immediate`) that asks while another holds the
// writer waits in the queue. When the holder's transaction ends, the SQLite
// transaction stays open and passes to the first waiter if that one is also
// such a transaction and the group is below its bounds; otherwise the group
// commits. Each member runs inside "SAVEPOINT g": Commit releases it and then
// waits for the group's COMMIT, whose outcome it returns; Rollback undoes only
// the member's own savepoint. When SQLite ends the whole transaction on its
// own (an interrupt, a full disk) or the group's COMMIT fails, every member of
// the group gets a failure and nothing of the group stays in the file. The
// member whose statement SQLite ended it with keeps the writer until its own
// transaction ends: its open result sets are still on the connection, which
// is not safe for two threads. A lone transaction commits at once.
//
// A transaction handed over whole (Conn::RunTx, as sql::DB::Transact does)
// queues the same way, but the holder, when its own transaction ends, runs
// it as the group's next member on its own thread instead of handing the
// writer over: no wake-up, and the connection's data stays in one
// processor's cache. Its caller waits, and gets the body's failure or the
// group's outcome. A caller whose context ends while its transaction runs
// still waits for the body to return (its statements see that context).
//
// "BEGIN IMMEDIATE" transactions and statements outside a transaction never
// join a group: they wait until the open one has committed. A caller's context
// bounds its wait in the queue and its wait for the group's outcome.
//
// The connector is safe for concurrent use; each Conn is for one caller at a
// time. The writer connection closes with the last Conn onto it, which is
// after the last group has ended; a later Connect opens it again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/platform/sql/sql.h"

namespace tavrin::sqlite {

struct GroupCommitOptions {
  // Transactions committed by one COMMIT. The COMMIT (a millisecond or so
  // under load: a WAL write per page, the fsync, now and then a checkpoint)
  // is the part nothing else can overlap, so a busy writer gains from large
  // groups; the age bounds what the first member waits.
  int max_members = 128;
  // How long after its BEGIN a group still takes new members.
  std::chrono::steady_clock::duration max_age = std::chrono::milliseconds(8);
  // Where ages are measured; empty: steady_clock::now. Tests inject one.
  std::function<std::chrono::steady_clock::time_point()> now = nullptr;
  // Called, outside any lock, each time a caller starts waiting for the
  // writer. Tests use it to line transactions up.
  std::function<void()> on_wait = nullptr;
};

std::unique_ptr<sql::Connector> NewGroupCommitConnector(std::unique_ptr<sql::Connector> writer,
                                                        GroupCommitOptions opts = {});

}  // namespace tavrin::sqlite
