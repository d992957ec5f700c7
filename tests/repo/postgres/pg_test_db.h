// A fresh database on the test server for each test, and a blocking admin connection for
// set-up and inspection (psql's role in the tests).
//
// The server is found through VEXILO_TEST_PG_URL (scripts/test.sh starts one; by hand:
// `eval export $(scripts/pg-server.sh start "$VEXILO_BUILD_DIR/pg")`). Without it the tests
// fail: they never skip.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "core/uuid.h"

namespace vex::testing {

struct PgConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgAdmin = std::unique_ptr<PGconn, PgConnDeleter>;

inline std::string pg_server_url() {
  const char* url = std::getenv("VEXILO_TEST_PG_URL");
  if (!url || !*url) {
    ADD_FAILURE() << "VEXILO_TEST_PG_URL is not set: start the test server with "
                     "scripts/pg-server.sh (scripts/test.sh does it)";
    return "postgres://invalid.invalid:1/none";
  }
  return url;
}

// The server URL's parameters with another database name, as a key=value string.
inline std::string pg_url_for(const std::string& dbname) {
  std::string base = pg_server_url();
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(base.c_str(), &err);
  if (!opts) {
    ADD_FAILURE() << "bad VEXILO_TEST_PG_URL";
    PQfreemem(err);
    return base;
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || std::string(o->keyword) == "dbname") continue;
    out += std::string(o->keyword) + "='" + o->val + "' ";
  }
  PQconninfoFree(opts);
  return out + "dbname='" + dbname + "'";
}

inline PgAdmin pg_admin(const std::string& conninfo) {
  PgAdmin c(PQconnectdb(conninfo.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot reach the test server: " << PQerrorMessage(c.get());
  }
  return c;
}

// Runs SQL on an admin connection; the rows of the last statement as text.
inline std::vector<std::vector<std::string>> pg_exec(PGconn* c, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  PGresult* r = PQexec(c, sql.c_str());
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j) {
        row.emplace_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
      }
      rows.push_back(std::move(row));
    }
  }
  PQclear(r);
  return rows;
}

// A new empty database, dropped (with its sessions) when the object goes.
class PgTestDb {
 public:
  PgTestDb() : name_("t_" + hex_name()) {
    auto admin = pg_admin(pg_url_for("postgres"));
    pg_exec(admin.get(), "CREATE DATABASE " + name_);
  }
  ~PgTestDb() {
    auto admin = pg_admin(pg_url_for("postgres"));
    pg_exec(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  PgTestDb(const PgTestDb&) = delete;
  PgTestDb& operator=(const PgTestDb&) = delete;

  const std::string& name() const { return name_; }
  std::string url() const { return pg_url_for(name_); }
  PgAdmin admin() const { return pg_admin(url()); }

 private:
  static std::string hex_name() {
    std::string s = Uuid::new_v4().to_string();
    std::string out;
    for (char c : s)
      if (c != '-') out.push_back(c);
    return out;
  }
  std::string name_;
};

}  // namespace vex::testing
