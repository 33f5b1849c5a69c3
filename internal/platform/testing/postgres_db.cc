/*
 * Creates and drops per-test PostgreSQL databases through a cluster URL. Create picks a random
 * name, puts it in the URL's path and runs CREATE DATABASE over a fresh cluster connection. The
 * destructor opens another connection to drop the database and prints any failure to stderr, since
 * it cannot return one.
 */
#include "internal/platform/testing/postgres_db.h"

#include <boost/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "internal/platform/postgres/postgres.h"
#include "internal/platform/sql/sql.h"

namespace tavrin::testutil {

namespace {

Result<std::unique_ptr<sql::Conn>> ConnectCluster(std::string_view url) {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Connector> connector,
                          postgres::NewConnector(url, {}));
  return connector->Connect(Context::Background().WithTimeout(std::chrono::seconds(30)));
}

std::string RandomName() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "tavrin_test_";
  uint64_t v = dist(rd);
  // Takes the low four bits sixteen times, so sixteen lowercase hex digits follow the prefix and
  // the name needs no quoting in SQL.
  for (int i = 0; i < 16; ++i, v >>= 4) name += kHex[v & 0xf];
  return name;
}

}  // namespace

std::string PostgresClusterURL() {
  const char* v = std::getenv(std::string(kPostgresURLVariable).c_str());
  // A variable set to an empty value reads the same as an unset one.
  return v != nullptr ? v : "";
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(std::string_view cluster_url) {
  auto parsed = boost::urls::parse_uri(cluster_url);
  if (!parsed) return Fail(Error("test database: the cluster URL is not a URI"));
  boost::urls::url url(*parsed);
  std::string name = RandomName();
  // Only the path changes, so user, password, host and query stay as they are in the cluster URL.
  url.set_path("/" + name);
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Conn> conn, ConnectCluster(cluster_url));
  // Built from template0, because PostgreSQL accepts a collation or encoding other than the
  // default template's only from it.
  TAVRIN_TRY(conn->Exec(
      Context::Background().WithTimeout(std::chrono::seconds(60)),
      "CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'",
      {}));
  return std::unique_ptr<TestDatabase>(
      new TestDatabase(std::string(cluster_url), std::move(name), std::string(url.buffer())));
}

TestDatabase::~TestDatabase() {
  auto conn = ConnectCluster(cluster_url_);
  if (!conn) {
    std::fprintf(stderr, "drop %s: %s\n", name_.c_str(), conn.error().message().c_str());
    return;
  }
  auto r = (*conn)->Exec(Context::Background().WithTimeout(std::chrono::seconds(60)),
                         "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", {});
  if (!r) std::fprintf(stderr, "drop %s: %s\n", name_.c_str(), r.error().message().c_str());
}

}  // namespace tavrin::testutil
