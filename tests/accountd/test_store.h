// The store a test runs on: a SQLite file in a temporary folder, or a fresh database in the
// throw-away PostgreSQL cluster that tests/accountd/pg_cluster.py starts (VORNITEL_TEST_PG).
#pragma once

#include "accountd/crypto.h"
#include "accountd/postgres_store.h"
#include "accountd/sqlite_store.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornitel::accountd::testing {

// "sqlite" always; "postgresql" when the cluster is there (the ctest entry that starts it runs
// these tests with that parameter only).
inline std::vector<std::string> back_ends() {
  std::vector<std::string> out{"sqlite"};
  if (std::getenv("VORNITEL_TEST_PG")) {
    out.emplace_back("postgresql");
  }
  return out;
}

class TempDatabase {
public:
  explicit TempDatabase(const std::string& back_end) : back_end_(back_end) {
    if (back_end == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() / ("accountd-test-" + random_hex(6));
      std::filesystem::create_directories(dir_);
      path_ = (dir_ / "accounts.db").string();
      argument = "sqlite:" + path_;
      return;
    }
    name_ = "t_" + random_hex(6);
    admin("CREATE DATABASE " + name_);
    argument = uri(name_);
  }
  ~TempDatabase() {
    if (back_end_ == "sqlite") {
      std::filesystem::remove_all(dir_);
    } else {
      admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  std::unique_ptr<Store> open() const {
    if (back_end_ == "sqlite") {
      return std::make_unique<SqliteStore>(path_);
    }
    return std::make_unique<PostgresStore>(argument, 4);
  }

  // SQL run on the database directly, bypassing the store (for what a test sets up or checks);
  // the first column of the last statement's first row, or "".
  std::string sql(const std::string& text) const {
    if (back_end_ == "sqlite") {
      sqlite3* db = nullptr;
      sqlite3_open(path_.c_str(), &db);
      std::string first;
      char* error = nullptr;
      const int rc = sqlite3_exec(
          db, text.c_str(),
          [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] ? values[0] : "";
            return 0;
          },
          &first, &error);
      sqlite3_close(db);
      if (rc != SQLITE_OK) {
        const std::string what = error ? error : "sqlite error";
        sqlite3_free(error);
        throw std::runtime_error(what);
      }
      return first;
    }
    return pg(argument, text);
  }

  const std::string& back_end() const { return back_end_; }
  const std::string& path() const { return path_; }
  std::string argument; // what --db takes

private:
  static std::string uri(const std::string& db) {
    std::string uri = std::getenv("VORNITEL_TEST_PG");
    uri.replace(uri.find("{db}"), 4, db);
    return uri;
  }
  static void admin(const std::string& text) { pg(uri("postgres"), text); }
  static std::string pg(const std::string& uri, const std::string& text) {
    PGconn* conn = PQconnectdb(uri.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      const std::string what = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error(what);
    }
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(conn, text.c_str());
    const auto status = PQresultStatus(r);
    std::string first;
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      first = PQgetvalue(r, 0, 0);
    }
    const std::string what = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(what);
    }
    return first;
  }

  std::string back_end_;
  std::filesystem::path dir_;
  std::string path_;
  std::string name_;
};

} // namespace vornitel::accountd::testing
