// The SQLite back end of Store. Several processes may open the same file: the database runs in
// WAL mode with a busy timeout, and every change is one IMMEDIATE transaction.
#pragma once

#include "accountd/store.h"

#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace vornitel::accountd {

class SqliteStore final : public Store {
public:
  // Opens (creating when missing) the database file and its tables. Throws StoreError.
  explicit SqliteStore(const std::string& path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool add_session(const Session& session, std::int64_t now) override;
  std::optional<Session> session(const std::string& id) override;
  CodeMatch match_code(const std::string& code, std::int64_t now, std::int64_t window,
                       std::int64_t wrong_max) override;
  bool settle_session(const std::string& id, const std::string& state, const std::string& user_id,
                      std::int64_t now) override;
  bool deliver_session(const std::string& id, const std::string& token_hash, std::int64_t now,
                       std::int64_t token_expires_at) override;
  User user_for_openid(const std::string& openid, const User& fresh) override;
  std::optional<User> user(const std::string& id) override;
  std::vector<User> users() override;
  bool set_status(const std::string& id, const std::string& status) override;
  std::optional<User> set_nickname(const std::string& id, const std::string& nickname) override;
  std::optional<TokenUse> token_owner(const std::string& token_hash, std::int64_t now) override;
  std::optional<Revocation> revoke_user(const std::string& user_id, bool block) override;
  bool remember_nonce(const std::string& nonce, std::int64_t now, std::int64_t keep) override;
  std::int64_t count_event(const std::string& key, std::int64_t window_start) override;
  Purged purge(const PurgeBefore& before) override;

private:
  // One connection per process; the HTTP front's threads take turns on it. Other processes are
  // kept in order by SQLite's own file locks.
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

// "sqlite:PATH" -> PATH; empty for anything else.
std::string sqlite_path_of(const std::string& db_argument);

} // namespace vornitel::accountd
