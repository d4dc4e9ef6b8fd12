// What the account service keeps, behind one small interface: users, QR sessions, token hashes,
// push nonces and rate counters. Every operation is atomic on its own, also between several
// service processes sharing one database, so callers never hold a lock or a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornitel::accountd {

struct User {
  std::string id;
  std::string openid; // the WeChat user behind the account; never sent to the page
  std::string nickname;
  std::string avatar_url;
  std::string status; // "active" or "blocked"
  std::int64_t created_at = 0;
};

// pending -> confirmed -> delivered, or pending -> blocked. Expiry is a matter of the clock
// (expires_at), not a state, so that nothing has to sweep the table for it to hold.
struct Session {
  std::string id;
  std::string code;
  std::string state;
  std::string user_id; // empty while pending
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> auto_confirm_at; // only with --dev-auto-confirm
};

// A database that cannot answer (disk full, locked past the busy timeout, damaged file). No
// request can do anything useful about it, so it ends the request as a whole: the HTTP front
// answers 503 and the command line exits with status 1.
class StoreError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Store {
public:
  virtual ~Store() = default;

  // Adds a pending session; false when a pending session that has not expired at `now` already
  // uses the same code (the caller draws another one).
  virtual bool add_session(const Session& session, std::int64_t now) = 0;
  virtual std::optional<Session> session(const std::string& id) = 0;
  // The pending, unexpired session with this code.
  virtual std::optional<Session> pending_session_with_code(const std::string& code,
                                                           std::int64_t now) = 0;
  // pending -> `state` ("confirmed" or "blocked") for `user_id`, only while the session is
  // pending and unexpired at `now`; false otherwise (someone else settled it, or it ran out).
  virtual bool settle_session(const std::string& id, const std::string& state,
                              const std::string& user_id, std::int64_t now) = 0;
  // confirmed -> delivered and the token hash stored, in one step; true for exactly one caller.
  virtual bool deliver_session(const std::string& id, const std::string& token_hash,
                               std::int64_t now, std::int64_t token_expires_at) = 0;

  // The user of this OpenID, created as `fresh` (its id, nickname, status) on first sight.
  virtual User user_for_openid(const std::string& openid, const User& fresh) = 0;
  virtual std::optional<User> user(const std::string& id) = 0;
  virtual std::vector<User> users() = 0;
  // false for an unknown id.
  virtual bool set_status(const std::string& id, const std::string& status) = 0;
  virtual std::optional<User> set_nickname(const std::string& id, const std::string& nickname) = 0;

  // The user id of a token hash that is neither revoked nor expired at `now`.
  virtual std::optional<std::string> token_owner(const std::string& token_hash,
                                                 std::int64_t now) = 0;
  // Revokes every token of a user; the number revoked.
  virtual int revoke_tokens(const std::string& user_id) = 0;

  // Records a push nonce; false when it was seen before. Nonces older than `now - keep` are
  // forgotten (the timestamp check refuses their pushes anyway).
  virtual bool remember_nonce(const std::string& nonce, std::int64_t now, std::int64_t keep) = 0;
  // Counts one event for `key` in the fixed window starting at `window_start`; the count so far.
  virtual std::int64_t count_event(const std::string& key, std::int64_t window_start) = 0;
};

} // namespace vornitel::accountd
