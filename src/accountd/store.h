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

// The schema both back ends bring a database to when they open it (older ones are migrated).
constexpr int SCHEMA_VERSION = 2;

struct User {
  std::string id;
  std::string openid; // the WeChat user behind the account; never sent to the page
  std::string nickname;
  std::string avatar_url;
  std::string status; // "active" or "blocked"
  std::int64_t created_at = 0;
};

// pending -> confirmed -> delivered, or pending -> blocked; a confirmed session whose token was
// not collected yet becomes cancelled when its user is signed out everywhere, or blocked when
// the user is. Expiry is a matter of the clock (expires_at), not a state, so that the purge
// only saves space and nothing depends on it for correctness.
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

// What a code push found: the pending session, no session (a wrong code, counted against the
// shared budget), or nothing looked at because the budget of wrong codes is spent.
enum class CodeLookup { found, wrong, budget_spent };

struct CodeMatch {
  CodeLookup outcome = CodeLookup::wrong;
  std::optional<Session> session; // with `found`
};

// A bearer token's owner; revoked tokens are still reported, so that the holder of one of a
// blocked user can be told so.
struct TokenUse {
  std::string user_id;
  bool revoked = false;
};

// What signing a user out everywhere did.
struct Revocation {
  int tokens = 0;   // tokens revoked
  int sessions = 0; // confirmed sign-ins whose token had not been collected, cancelled
};

// Rows nobody can use any more, older than these moments (seconds since the epoch).
struct PurgeBefore {
  std::int64_t sessions_expired = 0;
  std::int64_t tokens_expired = 0;
  std::int64_t nonces_seen = 0;
  std::int64_t counter_windows = 0;
  std::int64_t wrong_codes = 0;
};

struct Purged {
  std::int64_t sessions = 0;
  std::int64_t tokens = 0;
  std::int64_t nonces = 0;
  std::int64_t counters = 0;
  std::int64_t wrong_codes = 0;
};

class Store {
public:
  virtual ~Store() = default;

  // Adds a pending session; false when a pending session that has not expired at `now` already
  // uses the same code (the caller draws another one).
  virtual bool add_session(const Session& session, std::int64_t now) = 0;
  virtual std::optional<Session> session(const std::string& id) = 0;
  // The pending, unexpired session with this code, unless `wrong_max` wrong codes have already
  // been pushed since `now - window` (by anyone): then nothing is looked up. A code that
  // matches no session is recorded as wrong. The count and the lookup are one step for all
  // processes on the database, so the budget holds exactly however many pushes arrive at once.
  virtual CodeMatch match_code(const std::string& code, std::int64_t now, std::int64_t window,
                               std::int64_t wrong_max) = 0;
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

  // The owner of a token hash that has not expired at `now`, revoked or not.
  virtual std::optional<TokenUse> token_owner(const std::string& token_hash, std::int64_t now) = 0;
  // In one step: revokes every token of the user and settles the user's confirmed sessions
  // whose token was not collected yet (cancelled, or blocked when `block`, which also sets the
  // user's status). Nothing for an unknown user.
  virtual std::optional<Revocation> revoke_user(const std::string& user_id, bool block) = 0;

  // Records a push nonce; false when it was seen since `now - keep` (older sightings are
  // forgotten: the timestamp check refuses their pushes anyway).
  virtual bool remember_nonce(const std::string& nonce, std::int64_t now, std::int64_t keep) = 0;
  // Counts one event for `key` in the fixed window starting at `window_start`; the count so far.
  virtual std::int64_t count_event(const std::string& key, std::int64_t window_start) = 0;

  // Deletes what nobody can use any more.
  virtual Purged purge(const PurgeBefore& before) = 0;
};

} // namespace vornitel::accountd
