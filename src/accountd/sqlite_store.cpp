// SQLite statements of the account store. Every value reaches SQL as a bound parameter.
#include "accountd/sqlite_store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <utility>

namespace vornitel::accountd {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// Migrations by schema version: MIGRATIONS[v] takes a database from version v to v + 1.
// PRAGMA user_version holds the version; 0 is an empty file.
const char* const MIGRATIONS[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  openid TEXT NOT NULL UNIQUE,
  nickname TEXT NOT NULL,
  avatar_url TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('active', 'blocked')),
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'confirmed', 'delivered', 'blocked')),
  user_id TEXT REFERENCES users(id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  auto_confirm_at INTEGER
);
CREATE INDEX IF NOT EXISTS sessions_code ON sessions(code, state);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS nonces (
  nonce TEXT PRIMARY KEY,
  seen_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS counters (
  key TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (key, window_start)
);
)sql",
    // 2: sessions may be cancelled (SQLite changes a CHECK only by copying the table), the
    // shared record of wrong codes, and indexes for the purge.
    R"sql(
CREATE TABLE sessions_v2 (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL,
  state TEXT NOT NULL
    CHECK (state IN ('pending', 'confirmed', 'delivered', 'blocked', 'cancelled')),
  user_id TEXT REFERENCES users(id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  auto_confirm_at INTEGER
);
INSERT INTO sessions_v2 (id, code, state, user_id, created_at, expires_at, auto_confirm_at)
  SELECT id, code, state, user_id, created_at, expires_at, auto_confirm_at FROM sessions;
DROP TABLE sessions;
ALTER TABLE sessions_v2 RENAME TO sessions;
CREATE INDEX sessions_code ON sessions(code, state);
CREATE INDEX sessions_expiry ON sessions(expires_at);
CREATE INDEX tokens_expiry ON tokens(expires_at);
CREATE TABLE wrong_codes (at INTEGER NOT NULL);
CREATE INDEX wrong_codes_at ON wrong_codes(at);
)sql",
};
// The constructor indexes MIGRATIONS up to SCHEMA_VERSION - 1, so raising the version without
// adding its step must not compile.
static_assert(std::size(MIGRATIONS) == SCHEMA_VERSION);

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  // sqlite3_errmsg describes the connection's latest failure, so this has to run before another
  // call on the same connection replaces the text.
  throw StoreError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement with its parameters bound in order (1, 2, ...).
class Statement {
public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // When prepare fails SQLite leaves stmt_ null, so nothing leaks although the destructor does
    // not run for a constructor that throws.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      fail(db, "prepare");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The comma fold runs left to right, so the first argument gets index 1, the next 2. Returning
  // *this lets a temporary Statement be bound and run in one expression, at whose end it is
  // finalized.
  template <class... Args> Statement& bind(const Args&... args) {
    int i = 0;
    (bind_one(++i, args), ...);
    return *this;
  }

  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      return true;
    }
    // Anything but a row or a normal end throws here, including a broken CHECK or foreign key and
    // a lock held past the busy timeout.
    if (rc != SQLITE_DONE) {
      fail(db_, "step");
    }
    return false;
  }
  void run() { step(); }

  std::string text(int col) const {
    // The text is fetched before its byte count because fetching may convert the value, and the
    // count must belong to the converted form. SQL NULL comes back as an empty string.
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

private:
  void bind_one(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes now. The const char* overload passes a
    // temporary string that is gone before step() reads the parameter.
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  void bind_one(int i, const char* v) { bind_one(i, std::string(v)); }
  void bind_one(int i, std::int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); }
  void bind_one(int i, int v) { check(sqlite3_bind_int64(stmt_, i, v)); }
  void bind_one(int i, const std::optional<std::int64_t>& v) {
    // An empty optional is stored as NULL, which read_session turns back into an empty optional.
    check(v ? sqlite3_bind_int64(stmt_, i, *v) : sqlite3_bind_null(stmt_, i));
  }
  void check(int rc) {
    if (rc != SQLITE_OK) {
      fail(db_, "bind");
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs a whole script of statements, which the migrations need; Statement compiles just the first
// one in its text.
void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before sqlite3_free releases the buffer it comes from.
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw StoreError(text);
  }
}

// BEGIN IMMEDIATE takes the write lock at the start, so two processes never both read and then
// both try to upgrade (which SQLite would answer with SQLITE_BUSY at once, busy timeout or not).
class Transaction {
public:
  // If BEGIN fails the constructor throws and the destructor is skipped, so no ROLLBACK is sent
  // for a transaction that never started.
  explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) {
      // Calls SQLite directly and ignores the result, because exec() could throw from a destructor
      // that may already be running during another exception.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    exec(db_, "COMMIT");
    // Set only after COMMIT succeeded; if that throws, the destructor still rolls back.
    done_ = true;
  }

private:
  sqlite3* db_;
  bool done_ = false;
};

// The order is a contract with read_user, which reads by position. A new column must be added in
// both places.
constexpr const char* USER_COLUMNS = "id, openid, nickname, avatar_url, status, created_at";

User read_user(const Statement& s) {
  return User{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5)};
}

// Positions matter to read_session. auto_confirm_at stays without coalesce so that its NULL can
// still be recognised.
constexpr const char* SESSION_COLUMNS =
    "id, code, state, coalesce(user_id, ''), created_at, expires_at, auto_confirm_at";

Session read_session(const Statement& s) {
  Session out{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.integer(5), std::nullopt};
  // Reading NULL as an integer gives 0, which would pass for a real moment in 1970, so the column
  // type is asked first.
  if (!s.is_null(6)) {
    out.auto_confirm_at = s.integer(6);
  }
  return out;
}

std::string sql(const std::string& head, const char* columns, const std::string& tail) {
  return head + columns + tail;
}

// The database holds who signed in and when: readable by the service's user only. SQLite gives
// its -wal and -shm files the main file's mode, so creating that one 0600 covers all three;
// files left by an older version are tightened.
void keep_private(const std::string& path) {
  // O_EXCL makes this succeed only for a missing file, which then starts empty at schema version
  // 0. For an existing file the call fails harmlessly and the loop below looks at its mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    // A side file that does not exist fails stat and is skipped. Mode 0644 has 044 in the group
    // and other bits, so it is cut to 0600.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      ::chmod(file.c_str(), st.st_mode & 0700);
    }
  }
}

} // namespace

std::string sqlite_path_of(const std::string& db_argument) {
  constexpr std::string_view prefix = "sqlite:";
  // "sqlite:accounts.db" gives "accounts.db". The bare prefix is 7 characters, not more than 7, so
  // it yields an empty path like any other unknown form.
  if (db_argument.size() > prefix.size() && db_argument.starts_with(prefix)) {
    return db_argument.substr(prefix.size());
  }
  return {};
}

SqliteStore::SqliteStore(const std::string& path) {
  // Must come before the open, or SQLite would create a missing file itself with wider
  // permissions.
  keep_private(path);
  // NOMUTEX turns off SQLite's own locking of the connection, so every method that uses db_ has to
  // hold mutex_.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still returns a handle that carries the message and must be closed; it
    // is null only when memory ran out.
    std::string text = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory");
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(text);
  }
  // The destructor does not run when a constructor throws, so the handler closes the handle. By
  // then version and tx are already destroyed, leaving no open statement in the way.
  try {
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    sqlite3_extended_result_codes(db_, 1);
    // WAL lets readers and the one writer of several processes go on side by side.
    exec(db_, "PRAGMA journal_mode = WAL");
    exec(db_, "PRAGMA synchronous = NORMAL");
    // Off by default for each connection, and ignored inside a transaction, so it has to stand
    // before tx.
    exec(db_, "PRAGMA foreign_keys = ON");
    // The write lock is taken before the version is read. Of two processes starting together, the
    // second waits and then sees the schema the first has finished.
    Transaction tx(db_);
    Statement version(db_, "PRAGMA user_version");
    const std::int64_t from = version.step() ? version.integer(0) : 0;
    // Runs the statement to its end; a read still open on this connection would make the DROP
    // TABLE in a migration fail as locked.
    while (version.step()) {
    }
    if (from > SCHEMA_VERSION) {
      throw StoreError("the database has schema version " + std::to_string(from) +
                       ", newer than this program's " + std::to_string(SCHEMA_VERSION));
    }
    // An empty file runs steps 0 and 1, a version 1 database only step 1, and a version 2 database
    // none.
    for (auto v = from; v < SCHEMA_VERSION; ++v) {
      exec(db_, MIGRATIONS[v]);
    }
    exec(db_, ("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    tx.commit();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStore::~SqliteStore() { sqlite3_close(db_); }

bool SqliteStore::add_session(const Session& s, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  // An expired session keeps its 'pending' state but no longer holds its code, so codes can repeat
  // in the table and a plain unique index would not fit.
  Statement taken(db_, "SELECT 1 FROM sessions WHERE code = ? AND state = 'pending' "
                       "AND expires_at > ?");
  if (taken.bind(s.code, now).step()) {
    return false;
  }
  // The state is written as 'pending' whatever s.state says, and user_id stays NULL until
  // settle_session fills it.
  Statement(db_, "INSERT INTO sessions (id, code, state, created_at, expires_at, auto_confirm_at) "
                 "VALUES (?, ?, 'pending', ?, ?, ?)")
      .bind(s.id, s.code, s.created_at, s.expires_at, s.auto_confirm_at)
      .run();
  tx.commit();
  return true;
}

// Returns the row in any state and even past its expiry, so the caller must compare expires_at
// with the clock.
std::optional<Session> SqliteStore::session(const std::string& id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, sql("SELECT ", SESSION_COLUMNS, " FROM sessions WHERE id = ?").c_str());
  if (!s.bind(id).step()) {
    return std::nullopt;
  }
  return read_session(s);
}

CodeMatch SqliteStore::match_code(const std::string& code, std::int64_t now, std::int64_t window,
                                  std::int64_t wrong_max) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_); // IMMEDIATE: one process at a time counts and looks up
  Statement wrong(db_, "SELECT count(*) FROM wrong_codes WHERE at > ?");
  // With now 1000, window 60 and wrong_max 10, rows from 941 on count; the tenth closes the lookup
  // until the oldest of them leaves the window.
  if (wrong.bind(now - window).step() && wrong.integer(0) >= wrong_max) {
    // Pushes refused here are not recorded, so they do not prolong the wait.
    return {CodeLookup::budget_spent, std::nullopt};
  }
  Statement s(db_, sql("SELECT ", SESSION_COLUMNS,
                       " FROM sessions WHERE code = ? AND state = 'pending' AND expires_at > ?")
                       .c_str());
  CodeMatch match;
  if (s.bind(code, now).step()) {
    // Finding a session does not claim it: it stays pending until settle_session, which may still
    // return false.
    match = {CodeLookup::found, read_session(s)};
  } else {
    Statement(db_, "INSERT INTO wrong_codes (at) VALUES (?)").bind(now).run();
  }
  // Without the commit the wrong code just recorded would be rolled back and the budget would
  // never fill.
  tx.commit();
  return match;
}

// The WHERE clause is both the check and the claim, so of several callers only the first changes
// the row. An unknown user_id breaks the foreign key and throws.
bool SqliteStore::settle_session(const std::string& id, const std::string& state,
                                 const std::string& user_id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement(db_, "UPDATE sessions SET state = ?, user_id = ? "
                 "WHERE id = ? AND state = 'pending' AND expires_at > ?")
      .bind(state, user_id, id, now)
      .run();
  // The count belongs to the connection's last change, so it must be read while mutex_ still keeps
  // other threads out.
  return sqlite3_changes(db_) == 1;
}

bool SqliteStore::deliver_session(const std::string& id, const std::string& token_hash,
                                  std::int64_t now, std::int64_t token_expires_at) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  // This state change is the gate: a second caller finds no 'confirmed' row and leaves without
  // storing a token.
  Statement(db_, "UPDATE sessions SET state = 'delivered' WHERE id = ? AND state = 'confirmed'")
      .bind(id)
      .run();
  if (sqlite3_changes(db_) != 1) {
    return false;
  }
  // The owner is taken from the session row itself. If the insert fails, the rollback also returns
  // the session to 'confirmed'.
  Statement(db_, "INSERT INTO tokens (hash, user_id, created_at, expires_at) "
                 "SELECT ?, user_id, ?, ? FROM sessions WHERE id = ?")
      .bind(token_hash, now, token_expires_at, id)
      .run();
  tx.commit();
  return true;
}

User SqliteStore::user_for_openid(const std::string& openid, const User& fresh) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  // For a known openid the insert does nothing and `fresh` is dropped, so a chosen nickname or a
  // block survives the next sign-in. The row is therefore read back rather than returning `fresh`.
  Statement(db_, "INSERT INTO users (id, openid, nickname, avatar_url, status, created_at) "
                 "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(openid) DO NOTHING")
      .bind(fresh.id, openid, fresh.nickname, fresh.avatar_url, fresh.status, fresh.created_at)
      .run();
  Statement s(db_, sql("SELECT ", USER_COLUMNS, " FROM users WHERE openid = ?").c_str());
  if (!s.bind(openid).step()) {
    throw StoreError("the user just written is missing");
  }
  User user = read_user(s);
  tx.commit();
  return user;
}

std::optional<User> SqliteStore::user(const std::string& id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, sql("SELECT ", USER_COLUMNS, " FROM users WHERE id = ?").c_str());
  if (!s.bind(id).step()) {
    return std::nullopt;
  }
  return read_user(s);
}

std::vector<User> SqliteStore::users() {
  std::lock_guard lock(mutex_);
  // The id breaks ties between users created in the same second, keeping the order stable.
  Statement s(db_, sql("SELECT ", USER_COLUMNS, " FROM users ORDER BY created_at, id").c_str());
  std::vector<User> out;
  while (s.step()) {
    out.push_back(read_user(s));
  }
  return out;
}

bool SqliteStore::set_status(const std::string& id, const std::string& status) {
  std::lock_guard lock(mutex_);
  Statement(db_, "UPDATE users SET status = ? WHERE id = ?").bind(status, id).run();
  // SQLite counts matched rows even when the value stays the same, so setting a status twice
  // returns true both times.
  return sqlite3_changes(db_) == 1;
}

std::optional<User> SqliteStore::set_nickname(const std::string& id, const std::string& nickname) {
  std::lock_guard lock(mutex_);
  Statement s(
      db_, sql("UPDATE users SET nickname = ? WHERE id = ? RETURNING ", USER_COLUMNS, "").c_str());
  if (!s.bind(nickname, id).step()) {
    return std::nullopt;
  }
  User user = read_user(s);
  // The update commits only when the statement ends. Stepping to the end makes a failed commit
  // throw here rather than vanish in the finalizer.
  while (s.step()) {
  }
  return user;
}

std::optional<TokenUse> SqliteStore::token_owner(const std::string& token_hash, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Expired and unknown hashes look alike to the caller; a revoked one is still returned with its
  // flag.
  Statement s(db_, "SELECT user_id, revoked FROM tokens WHERE hash = ? AND expires_at > ?");
  if (!s.bind(token_hash, now).step()) {
    return std::nullopt;
  }
  return TokenUse{s.text(0), s.integer(1) != 0};
}

std::optional<Revocation> SqliteStore::revoke_user(const std::string& user_id, bool block) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!Statement(db_, "SELECT 1 FROM users WHERE id = ?").bind(user_id).step()) {
    return std::nullopt;
  }
  if (block) {
    Statement(db_, "UPDATE users SET status = 'blocked' WHERE id = ?").bind(user_id).run();
  }
  Revocation done;
  // Rows already revoked are left out, so the count covers only tokens this call ended.
  Statement(db_, "UPDATE tokens SET revoked = 1 WHERE user_id = ? AND revoked = 0")
      .bind(user_id)
      .run();
  done.tokens = sqlite3_changes(db_);
  // Shares the transaction with the token update. A delivery that came first has its token revoked
  // above; one that comes later finds no 'confirmed' session.
  Statement(db_, "UPDATE sessions SET state = ? WHERE user_id = ? AND state = 'confirmed'")
      .bind(block ? "blocked" : "cancelled", user_id)
      .run();
  done.sessions = sqlite3_changes(db_);
  tx.commit();
  return done;
}

bool SqliteStore::remember_nonce(const std::string& nonce, std::int64_t now, std::int64_t keep) {
  std::lock_guard lock(mutex_);
  // A sighting older than `keep` counts as none and is replaced.
  Statement(db_, "INSERT INTO nonces (nonce, seen_at) VALUES (?, ?) ON CONFLICT(nonce) "
                 "DO UPDATE SET seen_at = excluded.seen_at WHERE nonces.seen_at < ?")
      .bind(nonce, now, now - keep)
      .run();
  // With now 1000 and keep 600, a sighting at 399 is replaced and counts as new, while one at 400
  // blocks the update, changes no row and returns false.
  return sqlite3_changes(db_) == 1;
}

std::int64_t SqliteStore::count_event(const std::string& key, std::int64_t window_start) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO counters (key, window_start, count) VALUES (?, ?, 1) "
                   "ON CONFLICT(key, window_start) DO UPDATE SET count = count + 1 "
                   "RETURNING count");
  // The first event in a window inserts 1 and later ones add to it, all in one statement, so two
  // processes cannot read the same count.
  std::int64_t count = s.bind(key, window_start).step() ? s.integer(0) : 0;
  while (s.step()) {
  }
  return count;
}

Purged SqliteStore::purge(const PurgeBefore& before) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  Purged out;
  // Each cut-off is exclusive: a row dated exactly at its moment stays.
  const auto remove = [this](const char* statement, std::int64_t moment) {
    Statement(db_, statement).bind(moment).run();
    return static_cast<std::int64_t>(sqlite3_changes(db_));
  };
  out.sessions = remove("DELETE FROM sessions WHERE expires_at < ?", before.sessions_expired);
  out.tokens = remove("DELETE FROM tokens WHERE expires_at < ?", before.tokens_expired);
  out.nonces = remove("DELETE FROM nonces WHERE seen_at < ?", before.nonces_seen);
  out.counters = remove("DELETE FROM counters WHERE window_start < ?", before.counter_windows);
  out.wrong_codes = remove("DELETE FROM wrong_codes WHERE at < ?", before.wrong_codes);
  // The five deletions take effect together or not at all, so the returned counts match what is
  // gone.
  tx.commit();
  return out;
}

} // namespace vornitel::accountd
