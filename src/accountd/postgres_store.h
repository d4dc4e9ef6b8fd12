// The PostgreSQL back end of Store, for several service instances behind a load balancer: every
// piece of state (sessions, tokens, nonces, rate counters, wrong codes) lives in the database,
// so any instance can serve any request.
#pragma once

#include "accountd/store.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct pg_conn;

namespace vornitel::accountd {

class PostgresStore final : public Store {
public:
  // Connects with a libpq connection URI and brings the schema up to date; at most `pool_max`
  // connections are open at once (each request holds one only for its own statements).
  // Throws StoreError.
  explicit PostgresStore(const std::string& uri, std::size_t pool_max = 8);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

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

  class Lease; // one pooled connection, held for one operation

private:
  void migrate();
  pg_conn* acquire();
  void release(pg_conn* conn);

  std::string uri_;
  std::size_t pool_max_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<pg_conn*> idle_;
  std::size_t open_ = 0;
};

// The argument itself when it is a PostgreSQL connection URI (postgresql:// or postgres://);
// empty otherwise.
std::string postgres_uri_of(const std::string& db_argument);

} // namespace vornitel::accountd
