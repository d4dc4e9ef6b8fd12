// PostgreSQL statements of the account store over libpq. Every value reaches SQL as a bound
// parameter ($1, $2, ...). Operations that read and then write take a transaction-scoped advisory
// lock, so that several instances settle the same question one at a time.
#include "accountd/postgres_store.h"

#include <libpq-fe.h>

#include <iterator>
#include <memory>
#include <optional>
#include <utility>

namespace vornitel::accountd {
namespace {

// Advisory lock keys of this service (the first of two keys; the second narrows it down).
constexpr int LOCK_SCHEMA = 0x566f7201;
// Taken together with a code, so that sign-ins with different codes do not normally wait for each
// other.
constexpr int LOCK_CODES = 0x566f7202;
// Taken without a second part: one lock for the whole budget of wrong codes.
constexpr int LOCK_WRONG_CODES = 0x566f7203;

// MIGRATIONS[v] takes the database from schema version v to v + 1; the table schema_version
// holds the version.
const char* const MIGRATIONS[] = {
    R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  openid TEXT NOT NULL UNIQUE,
  nickname TEXT NOT NULL,
  avatar_url TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('active', 'blocked')),
  created_at BIGINT NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL,
  state TEXT NOT NULL CONSTRAINT sessions_state_check
    CHECK (state IN ('pending', 'confirmed', 'delivered', 'blocked')),
  user_id TEXT REFERENCES users(id),
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  auto_confirm_at BIGINT
);
CREATE INDEX sessions_code ON sessions(code, state);
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX tokens_user ON tokens(user_id);
CREATE TABLE nonces (
  nonce TEXT PRIMARY KEY,
  seen_at BIGINT NOT NULL
);
CREATE TABLE counters (
  key TEXT NOT NULL,
  window_start BIGINT NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY (key, window_start)
);
)sql",
    // 2: sessions may be cancelled, the shared record of wrong codes, indexes for the purge.
    R"sql(
ALTER TABLE sessions DROP CONSTRAINT sessions_state_check,
  ADD CONSTRAINT sessions_state_check
    CHECK (state IN ('pending', 'confirmed', 'delivered', 'blocked', 'cancelled'));
CREATE INDEX sessions_expiry ON sessions(expires_at);
CREATE INDEX tokens_expiry ON tokens(expires_at);
CREATE TABLE wrong_codes (at BIGINT NOT NULL);
CREATE INDEX wrong_codes_at ON wrong_codes(at);
)sql",
};
// A new migration has to come with a higher SCHEMA_VERSION and the reverse, since migrate indexes
// the array up to that number.
static_assert(std::size(MIGRATIONS) == SCHEMA_VERSION);

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};

// One statement's rows.
class Rows {
public:
  // Takes ownership of r, which is cleared when the Rows goes.
  explicit Rows(PGresult* r) : r_(r) {}
  int size() const { return PQntuples(r_.get()); }
  // SQL NULL also reads as an empty string here; is_null tells the two apart.
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col),
                       static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
  }
  // stoll throws on empty text, so a column that can be NULL needs is_null first.
  std::int64_t integer(int row, int col) const { return std::stoll(text(row, col)); }
  bool is_null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  // Rows an INSERT, UPDATE or DELETE touched.
  std::int64_t changed() const {
    // PQcmdTuples gives an empty string for statements that count no rows; that becomes 0.
    const char* n = PQcmdTuples(r_.get());
    return n && *n ? std::stoll(n) : 0;
  }

private:
  std::unique_ptr<PGresult, ResultFree> r_;
};

using Param = std::optional<std::string>; // nothing is SQL NULL

// Values travel as text, and the server reads them as the type their place in the statement calls
// for, so numbers are written out in decimal.
Param p(const std::string& v) { return v; }
Param p(const char* v) { return std::string(v); }
Param p(std::int64_t v) { return std::to_string(v); }
Param p(int v) { return std::to_string(v); }
Param p(const std::optional<std::int64_t>& v) {
  return v ? Param(std::to_string(*v)) : std::nullopt;
}

// Takes over r: success moves it into Rows, failure frees it before throwing. When r is null there
// is no result to ask, and the message comes from the connection.
Rows checked(PGconn* conn, PGresult* r) {
  const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // Copied before PQclear, because the message belongs to the result.
    std::string what = r ? PQresultErrorMessage(r) : PQerrorMessage(conn);
    PQclear(r);
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) {
      what.pop_back();
    }
    throw StoreError("postgresql: " + what);
  }
  return Rows(r);
}

// Runs one statement with params[0] as $1, params[1] as $2 and so on, and throws StoreError if it
// fails. values only points into params, which outlives the call.
Rows run(PGconn* conn, const char* sql, const std::vector<Param>& params = {}) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& v : params) {
    values.push_back(v ? v->c_str() : nullptr);
  }
  // No parameter types are given, so the server infers them. The last 0 asks for results as text,
  // which Rows::integer relies on.
  return checked(conn, PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0));
}

// Several statements without parameters (the migrations).
void run_script(PGconn* conn, const char* sql) { checked(conn, PQexec(conn, sql)); }

// BEGIN now, ROLLBACK unless committed.
class Transaction {
public:
  explicit Transaction(PGconn* conn) : conn_(conn) { run(conn_, "BEGIN"); }
  ~Transaction() {
    if (!done_) {
      // Not through run, which can throw: this may be running while another exception unwinds. If
      // the rollback fails, release sees that the connection is not idle and closes it.
      PQclear(PQexec(conn_, "ROLLBACK"));
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    run(conn_, "COMMIT");
    // Set only after COMMIT has succeeded; if that throws, the destructor still sends a ROLLBACK.
    done_ = true;
  }

private:
  PGconn* conn_;
  bool done_ = false;
};

// Waits until no other transaction, on any instance, holds the same pair of key and
// hashtext(within). The lock ends with the transaction, so a Transaction must be open on conn;
// outside one it would be gone as soon as the statement ended. Two texts with equal hashes merely
// wait for each other.
void advisory_lock(PGconn* conn, int key, const std::string& within = "") {
  run(conn, "SELECT pg_advisory_xact_lock($1::int, hashtext($2))", {p(key), p(within)});
}

// read_user reads these by position, so the order must change in both places together.
constexpr const char* USER_COLUMNS = "id, openid, nickname, avatar_url, status, created_at";

User read_user(const Rows& r, int row) {
  return User{r.text(row, 0), r.text(row, 1), r.text(row, 2),
              r.text(row, 3), r.text(row, 4), r.integer(row, 5)};
}

// read_session depends on this order. A session without a user has NULL in user_id, read as an
// empty string; auto_confirm_at keeps its NULL, which becomes an empty optional.
constexpr const char* SESSION_COLUMNS =
    "id, code, state, coalesce(user_id, ''), created_at, expires_at, auto_confirm_at";

Session read_session(const Rows& r, int row) {
  Session out{r.text(row, 0),    r.text(row, 1),    r.text(row, 2), r.text(row, 3),
              r.integer(row, 4), r.integer(row, 5), std::nullopt};
  if (!r.is_null(row, 6)) {
    out.auto_confirm_at = r.integer(row, 6);
  }
  return out;
}

// Callers pass c_str() of the result straight to run; the temporary lives until that call has
// returned.
std::string sql(const std::string& head, const char* columns, const std::string& tail) {
  return head + columns + tail;
}

PGconn* connect(const std::string& uri) {
  PGconn* conn = PQconnectdb(uri.c_str());
  // A failed attempt normally still returns an object, which holds the message and must be given
  // to PQfinish. PQfinish accepts null as well.
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    std::string what = conn ? PQerrorMessage(conn) : "out of memory";
    PQfinish(conn);
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) {
      what.pop_back();
    }
    // The URI is not repeated: it may hold a password.
    throw StoreError("cannot connect to PostgreSQL: " + what);
  }
  // Notices (such as "relation already exists, skipping") are not errors of the service.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return conn;
}

} // namespace

// Borrows a connection for one scope. Methods declare the Lease before their Transaction, so the
// transaction has ended before its connection goes back to the pool.
class PostgresStore::Lease {
public:
  explicit Lease(PostgresStore& store) : store_(store), conn_(store.acquire()) {}
  ~Lease() { store_.release(conn_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  operator PGconn*() const { return conn_; }

private:
  PostgresStore& store_;
  PGconn* conn_;
};

std::string postgres_uri_of(const std::string& db_argument) {
  if (db_argument.starts_with("postgresql://") || db_argument.starts_with("postgres://")) {
    return db_argument;
  }
  return {};
}

// A pool of 0 is raised to 1, as acquire would otherwise wait forever.
PostgresStore::PostgresStore(const std::string& uri, std::size_t pool_max)
    : uri_(uri), pool_max_(pool_max == 0 ? 1 : pool_max) {
  try {
    migrate();
  } catch (...) {
    // No destructor runs for a constructor that throws: the pooled connection goes here.
    for (PGconn* c : idle_) {
      PQfinish(c);
    }
    throw;
  }
}

// Everything runs in one transaction, and PostgreSQL rolls back CREATE and ALTER TABLE too, so a
// failing step leaves the old schema and version in place.
void PostgresStore::migrate() {
  Lease conn(*this);
  // Instances starting together migrate one after the other.
  Transaction tx(conn);
  advisory_lock(conn, LOCK_SCHEMA);
  run(conn, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  const Rows found = run(conn, "SELECT version FROM schema_version");
  // No row means version 0, a new database. From version 1 the loop below runs only MIGRATIONS[1],
  // from version 2 nothing.
  const std::int64_t from = found.size() > 0 ? found.integer(0, 0) : 0;
  if (from > SCHEMA_VERSION) {
    throw StoreError("the database has schema version " + std::to_string(from) +
                     ", newer than this program's " + std::to_string(SCHEMA_VERSION));
  }
  for (auto v = from; v < SCHEMA_VERSION; ++v) {
    run_script(conn, MIGRATIONS[v]);
  }
  // Deleting before inserting keeps the table at exactly one row, whatever the version was.
  run(conn, "DELETE FROM schema_version");
  run(conn, "INSERT INTO schema_version (version) VALUES ($1)", {p(SCHEMA_VERSION)});
  tx.commit();
}

// Closes idle connections only. A leased one is not in idle_, so each Lease must have ended
// before.
PostgresStore::~PostgresStore() {
  for (PGconn* c : idle_) {
    PQfinish(c);
  }
}

// Hands out an idle connection or opens a new one, and blocks while pool_max_ are in use. open_
// counts idle and leased connections together. Resetting and connecting happen without the mutex,
// so that a slow network does not hold up callers who could take another connection.
PGconn* PostgresStore::acquire() {
  std::unique_lock guard(mutex_);
  returned_.wait(guard, [this] { return !idle_.empty() || open_ < pool_max_; });
  if (!idle_.empty()) {
    PGconn* c = idle_.back();
    idle_.pop_back();
    guard.unlock();
    if (PQstatus(c) != CONNECTION_OK) {
      PQreset(c); // the server restarted or the network dropped it
    }
    if (PQstatus(c) == CONNECTION_OK) {
      return c;
    }
    std::string what = PQerrorMessage(c);
    PQfinish(c);
    {
      std::lock_guard again(mutex_);
      // The failed connection gives up its slot, and the notification lets a waiting caller open
      // one of its own.
      --open_;
    }
    returned_.notify_one();
    throw StoreError("lost the PostgreSQL connection: " + what);
  }
  // The slot is claimed before the mutex is let go. With pool_max_ 5 and open_ 4, the first of two
  // callers makes it 5 and the second waits; counting after connect would let both through.
  ++open_;
  guard.unlock();
  try {
    return connect(uri_);
  } catch (...) {
    {
      std::lock_guard again(mutex_);
      // Without this, each failed attempt would shrink the pool by one for good.
      --open_;
    }
    returned_.notify_one();
    throw;
  }
}

void PostgresStore::release(PGconn* conn) {
  {
    std::lock_guard guard(mutex_);
    // A connection left inside a transaction by a failure is not handed to the next caller.
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
      PQfinish(conn);
      --open_;
    } else {
      idle_.push_back(conn);
    }
  }
  // Both branches make room for a waiting caller: an idle connection to reuse, or a free slot.
  returned_.notify_one();
}

// False when a live pending session already has this code. The index on code is not unique, so the
// lock is what keeps two instances from both finding the code free and inserting it. Codes of
// expired or settled sessions can be used again.
bool PostgresStore::add_session(const Session& s, std::int64_t now) {
  Lease conn(*this);
  Transaction tx(conn);
  advisory_lock(conn, LOCK_CODES, s.code);
  if (run(conn, "SELECT 1 FROM sessions WHERE code = $1 AND state = 'pending' AND expires_at > $2",
          {p(s.code), p(now)})
          .size() > 0) {
    return false;
  }
  run(conn,
      "INSERT INTO sessions (id, code, state, created_at, expires_at, auto_confirm_at) "
      "VALUES ($1, $2, 'pending', $3, $4, $5)",
      {p(s.id), p(s.code), p(s.created_at), p(s.expires_at), p(s.auto_confirm_at)});
  tx.commit();
  return true;
}

// Tests neither state nor expiry; the caller has to judge both from the result.
std::optional<Session> PostgresStore::session(const std::string& id) {
  Lease conn(*this);
  const Rows r =
      run(conn, sql("SELECT ", SESSION_COLUMNS, " FROM sessions WHERE id = $1").c_str(), {p(id)});
  if (r.size() == 0) {
    return std::nullopt;
  }
  return read_session(r, 0);
}

// Looks a code up under a budget of wrong tries shared by all instances. With now 1000 and window
// 60, tries after 940 count; once wrong_max is reached, even a right code is not looked up. A
// match is only read here, and settle_session changes its state.
CodeMatch PostgresStore::match_code(const std::string& code, std::int64_t now, std::int64_t window,
                                    std::int64_t wrong_max) {
  Lease conn(*this);
  Transaction tx(conn);
  // Makes counting and recording one step. With 9 of 10 tries used, two wrong codes at once could
  // otherwise both pass; this way the second sees 10 and is turned away.
  advisory_lock(conn, LOCK_WRONG_CODES);
  if (run(conn, "SELECT count(*) FROM wrong_codes WHERE at > $1", {p(now - window)})
          .integer(0, 0) >= wrong_max) {
    return {CodeLookup::budget_spent, std::nullopt};
  }
  const Rows r = run(conn,
                     sql("SELECT ", SESSION_COLUMNS,
                         " FROM sessions WHERE code = $1 AND state = 'pending' AND expires_at > $2")
                         .c_str(),
                     {p(code), p(now)});
  CodeMatch match;
  // At most one row can match, as add_session refuses a code that is still pending.
  if (r.size() > 0) {
    match = {CodeLookup::found, read_session(r, 0)};
  } else {
    run(conn, "INSERT INTO wrong_codes (at) VALUES ($1)", {p(now)});
  }
  tx.commit();
  return match;
}

// The conditions stand in the UPDATE itself, so only one of several callers changes the row and
// gets true. A session that has expired or been settled meanwhile gives false.
bool PostgresStore::settle_session(const std::string& id, const std::string& state,
                                   const std::string& user_id, std::int64_t now) {
  Lease conn(*this);
  return run(conn,
             "UPDATE sessions SET state = $1, user_id = $2 "
             "WHERE id = $3 AND state = 'pending' AND expires_at > $4",
             {p(state), p(user_id), p(id), p(now)})
             .changed() == 1;
}

// Two polls cannot both hand out a token: the second waits for the row, finds it delivered, so d
// is empty, nothing is inserted and the count is 0.
bool PostgresStore::deliver_session(const std::string& id, const std::string& token_hash,
                                    std::int64_t now, std::int64_t token_expires_at) {
  Lease conn(*this);
  // One statement: the state change and the token row commit together or not at all.
  return run(conn,
             "WITH d AS (UPDATE sessions SET state = 'delivered' "
             "WHERE id = $1 AND state = 'confirmed' RETURNING user_id) "
             "INSERT INTO tokens (hash, user_id, created_at, expires_at) "
             "SELECT $2, user_id, $3, $4 FROM d",
             {p(id), p(token_hash), p(now), p(token_expires_at)})
             .changed() == 1;
}

// fresh is used only when the openid is new; otherwise the existing row comes back with its own id
// and nickname. The read is a separate statement because DO NOTHING returns no row on a conflict.
User PostgresStore::user_for_openid(const std::string& openid, const User& fresh) {
  Lease conn(*this);
  run(conn,
      "INSERT INTO users (id, openid, nickname, avatar_url, status, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (openid) DO NOTHING",
      {p(fresh.id), p(openid), p(fresh.nickname), p(fresh.avatar_url), p(fresh.status),
       p(fresh.created_at)});
  const Rows r =
      run(conn, sql("SELECT ", USER_COLUMNS, " FROM users WHERE openid = $1").c_str(), {p(openid)});
  if (r.size() == 0) {
    throw StoreError("the user just written is missing");
  }
  return read_user(r, 0);
}

std::optional<User> PostgresStore::user(const std::string& id) {
  Lease conn(*this);
  const Rows r =
      run(conn, sql("SELECT ", USER_COLUMNS, " FROM users WHERE id = $1").c_str(), {p(id)});
  if (r.size() == 0) {
    return std::nullopt;
  }
  return read_user(r, 0);
}

std::vector<User> PostgresStore::users() {
  Lease conn(*this);
  // id breaks ties between users created in the same second, which keeps the order stable.
  const Rows r =
      run(conn, sql("SELECT ", USER_COLUMNS, " FROM users ORDER BY created_at, id").c_str());
  std::vector<User> out;
  for (int i = 0; i < r.size(); ++i) {
    out.push_back(read_user(r, i));
  }
  return out;
}

// True means that the user exists, even if the status was already this one, because PostgreSQL
// counts matched rows. A status other than active or blocked violates the table's CHECK and
// throws.
bool PostgresStore::set_status(const std::string& id, const std::string& status) {
  Lease conn(*this);
  return run(conn, "UPDATE users SET status = $1 WHERE id = $2", {p(status), p(id)}).changed() == 1;
}

// Update and read are one statement, so the row returned is the one just written. Nothing comes
// back for an unknown id.
std::optional<User> PostgresStore::set_nickname(const std::string& id,
                                                const std::string& nickname) {
  Lease conn(*this);
  const Rows r =
      run(conn,
          sql("UPDATE users SET nickname = $1 WHERE id = $2 RETURNING ", USER_COLUMNS, "").c_str(),
          {p(nickname), p(id)});
  if (r.size() == 0) {
    return std::nullopt;
  }
  return read_user(r, 0);
}

// An expired token looks like an unknown one, while a revoked one is returned with its flag, so
// the caller can tell them apart.
std::optional<TokenUse> PostgresStore::token_owner(const std::string& token_hash,
                                                   std::int64_t now) {
  Lease conn(*this);
  const Rows r =
      run(conn, "SELECT user_id, revoked FROM tokens WHERE hash = $1 AND expires_at > $2",
          {p(token_hash), p(now)});
  if (r.size() == 0) {
    return std::nullopt;
  }
  return TokenUse{r.text(0, 0), r.integer(0, 1) != 0};
}

// Status, sessions and tokens change together or not at all. The counts cover only what this call
// changed, so a second run finds no token left to revoke and reports 0.
std::optional<Revocation> PostgresStore::revoke_user(const std::string& user_id, bool block) {
  Lease conn(*this);
  Transaction tx(conn);
  // NO KEY: a token being handed out meanwhile checks its user row with a KEY SHARE lock, which
  // this must not block, or the two would wait on each other (it holds the session row).
  if (run(conn, "SELECT 1 FROM users WHERE id = $1 FOR NO KEY UPDATE", {p(user_id)}).size() == 0) {
    return std::nullopt;
  }
  if (block) {
    run(conn, "UPDATE users SET status = 'blocked' WHERE id = $1", {p(user_id)});
  }
  Revocation done;
  // A poll handing out a token waits on the session row this takes, and then finds it settled;
  // one that got there first has its token in the table before the statement below reads it.
  done.sessions = static_cast<int>(
      run(conn, "UPDATE sessions SET state = $1 WHERE user_id = $2 AND state = 'confirmed'",
          {p(block ? "blocked" : "cancelled"), p(user_id)})
          .changed());
  done.tokens = static_cast<int>(
      run(conn, "UPDATE tokens SET revoked = 1 WHERE user_id = $1 AND revoked = 0", {p(user_id)})
          .changed());
  tx.commit();
  return done;
}

// True when the nonce is new or was last seen more than keep seconds ago. With now 1000 and keep
// 600 the limit is 400: a nonce seen at 700 is left alone and gives false, one seen at 300 is
// refreshed and gives true. As one statement, it lets only one of two simultaneous pushes win.
bool PostgresStore::remember_nonce(const std::string& nonce, std::int64_t now, std::int64_t keep) {
  Lease conn(*this);
  return run(conn,
             "INSERT INTO nonces (nonce, seen_at) VALUES ($1, $2) ON CONFLICT (nonce) "
             "DO UPDATE SET seen_at = EXCLUDED.seen_at WHERE nonces.seen_at < $3",
             {p(nonce), p(now), p(now - keep)})
             .changed() == 1;
}

// Returns the total for this key and window with the new event included, so the first gives 1. The
// upsert keeps simultaneous events from overwriting each other's count.
std::int64_t PostgresStore::count_event(const std::string& key, std::int64_t window_start) {
  Lease conn(*this);
  const Rows r = run(conn,
                     "INSERT INTO counters (key, window_start, count) VALUES ($1, $2, 1) "
                     "ON CONFLICT (key, window_start) DO UPDATE SET count = counters.count + 1 "
                     "RETURNING count",
                     {p(key), p(window_start)});
  return r.size() > 0 ? r.integer(0, 0) : 0;
}

// The limits are moments, and rows strictly before them go. If one statement fails, the rollback
// brings back what the earlier ones removed. Users are not purged.
Purged PostgresStore::purge(const PurgeBefore& before) {
  Lease conn(*this);
  Transaction tx(conn);
  Purged out;
  const auto remove = [&conn](const char* statement, std::int64_t moment) {
    return run(conn, statement, {p(moment)}).changed();
  };
  out.sessions = remove("DELETE FROM sessions WHERE expires_at < $1", before.sessions_expired);
  out.tokens = remove("DELETE FROM tokens WHERE expires_at < $1", before.tokens_expired);
  out.nonces = remove("DELETE FROM nonces WHERE seen_at < $1", before.nonces_seen);
  out.counters = remove("DELETE FROM counters WHERE window_start < $1", before.counter_windows);
  out.wrong_codes = remove("DELETE FROM wrong_codes WHERE at < $1", before.wrong_codes);
  tx.commit();
  return out;
}

} // namespace vornitel::accountd
