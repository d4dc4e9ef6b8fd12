// The account service's rules over a real store (each test on SQLite and, under the throw-away
// cluster, on PostgreSQL), with the clock and the code generator in the test's hands.
#include "accountd/crypto.h"
#include "accountd/service.h"
#include "accountd/sqlite_store.h"
#include "accountd/wechat.h"
#include "test_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vornitel::accountd;
using vornitel::accountd::testing::back_ends;
using vornitel::accountd::testing::TempDatabase;

// Starting point, in seconds, of the test clock. now_ begins here and moves only when a test adds
// to it, so limits can be checked to the exact second without sleeping.
constexpr std::int64_t T0 = 1'800'000'000;
// Both sides of the push signature use this value: make_service() hands it to the service and
// PushChecks signs with it. If the two differed, the properly signed rows would come back as
// forged.
constexpr const char* TOKEN = "wechat-test-token";

// Gives each test its own database, store and service on the back end named by the test parameter.
// A test steers the service through now_ (the time it sees) and codes_ (the sign-in codes it
// draws), and reads what it reported from log_. Calls on service_ act as the page or the WeChat
// side, while calls on store_ change accounts behind the service's back, as an outside tool would.
class ServiceTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    db_ = std::make_unique<TempDatabase>(GetParam());
    store_ = db_->open();
    make_service({});
  }
  // Takes things down from user to used: the service works on the store, and the store is open on
  // the database. The database goes last because its destructor deletes the folder or drops the
  // database.
  void TearDown() override {
    service_.reset();
    store_.reset();
    db_.reset();
  }

  // Replaces the service but keeps the store, so a test can switch options halfway and its rows
  // stay. The callbacks capture the fixture and read now_ and codes_ at the moment of each call,
  // so a change made by the test takes effect at once. Passing nullopt leaves automatic
  // confirmation off.
  void make_service(std::optional<std::int64_t> auto_confirm) {
    ServiceOptions options;
    options.wechat_token = TOKEN;
    options.dev_auto_confirm = auto_confirm;
    service_ = std::make_unique<AccountService>(
        *store_, options,
        ServiceDeps{[this] { return now_; },
                    [this] {
                      // Scripted codes are used up first, in order, and random ones follow. A draw
                      // that the service rejects as a duplicate uses up its entry too.
                      if (codes_.empty()) {
                        return random_six_digits();
                      }
                      // Copied before the erase, which would leave a reference to the first
                      // element dangling.
                      auto c = codes_.front();
                      codes_.erase(codes_.begin());
                      return c;
                    },
                    [this](const std::string& line) { log_.push_back(line); }});
  }

  // Delivers a text message straight to handle_message() and returns the reply text. check_push()
  // is not involved, so these tests need no signature, timestamp or nonce.
  std::string send_code(const std::string& openid, const std::string& code) {
    PushMessage m;
    m.to_user = "gh_test";
    m.from_user = openid;
    m.msg_type = "text";
    m.content = code;
    return service_->handle_message(m);
  }

  // Declared ahead of store_ and service_, so plain member destruction, which runs in reverse
  // order, also ends with the database.
  std::unique_ptr<TempDatabase> db_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<AccountService> service_;
  std::int64_t now_ = T0;
  std::vector<std::string> codes_;
  std::vector<std::string> log_;
};

// Follows one sign-in through its states: waiting, confirmed by the message, then used. The token
// appears in the first poll after the confirmation, and a second poll gets an error instead of the
// same token.
TEST_P(ServiceTest, ConfirmedSessionHandsOutItsTokenOnce) {
  const auto s = service_->start_session("203.0.113.1");
  ASSERT_TRUE(s);
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  EXPECT_EQ(send_code("openid-alice", s->code), REPLY_SIGNED_IN);

  const auto first = service_->session_status(s->id);
  ASSERT_EQ(first.value("status", ""), "confirmed");
  const std::string token = first["token"];
  EXPECT_EQ(first["user"]["nickname"], DEFAULT_NICKNAME);
  EXPECT_EQ(first["user"]["status"], "active");
  EXPECT_FALSE(first["user"].contains("openid"));
  EXPECT_EQ(service_->session_status(s->id), one_member("error", "used"));

  const auto user = service_->user_for_token(token);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, first["user"]["id"]);
  EXPECT_FALSE(service_->user_for_token(token + "x"));
  EXPECT_FALSE(service_->user_for_token(""));

  // The same WeChat user signing in again is the same account.
  const auto again = service_->start_session("203.0.113.1");
  EXPECT_EQ(send_code("openid-alice", again->code), REPLY_SIGNED_IN);
  EXPECT_EQ(service_->session_status(again->id)["user"]["id"], first["user"]["id"]);
}

// The limit is exclusive: a session still waits at SESSION_SECONDS - 1 and has expired at exactly
// SESSION_SECONDS. From then on its code is answered like one that never existed, while the page
// can still tell "expired" from "unknown".
TEST_P(ServiceTest, SessionsRunOutAfterFiveMinutes) {
  const auto s = service_->start_session("203.0.113.1");
  now_ += SESSION_SECONDS - 1;
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  now_ += 1;
  EXPECT_EQ(service_->session_status(s->id), one_member("error", "expired"));
  EXPECT_EQ(send_code("openid-alice", s->code), REPLY_UNKNOWN_CODE);
  EXPECT_EQ(service_->session_status("no-such-session"), one_member("error", "unknown"));
}

TEST_P(ServiceTest, CodesAreUniqueAmongPendingSessionsOnly) {
  // The first session takes entry one. The second draws entry two, is refused because that code is
  // pending, and takes 222222. The third draws entry four after the first session has run out.
  codes_ = {"111111", "111111", "222222", "111111"};
  const auto a = service_->start_session("203.0.113.1");
  const auto b = service_->start_session("203.0.113.1");
  EXPECT_EQ(a->code, "111111");
  EXPECT_EQ(b->code, "222222"); // the second draw of 111111 was refused
  now_ += SESSION_SECONDS;      // a has run out, so its code is free again
  const auto c = service_->start_session("203.0.113.1");
  EXPECT_EQ(c->code, "111111");
  // Two sessions now carry this code, the expired one and the new one. The message has to confirm
  // the one that is still pending.
  EXPECT_EQ(send_code("openid-bob", "111111"), REPLY_SIGNED_IN);
  EXPECT_EQ(service_->session_status(c->id).value("status", ""), "confirmed");
}

TEST_P(ServiceTest, BlockedUsersGetNoToken) {
  const auto s1 = service_->start_session("203.0.113.1");
  send_code("openid-carol", s1->code);
  const auto first = service_->session_status(s1->id);
  const std::string id = first["user"]["id"];
  const std::string token = first["token"];
  // set_status() changes the status alone. It revokes nothing, unlike revoke_user(id, true), which
  // also ends tokens and uncollected sign-ins.
  ASSERT_TRUE(store_->set_status(id, "blocked"));

  // The token stays valid so the page learns of the block from its profile check.
  const auto profile = service_->user_for_token(token);
  ASSERT_TRUE(profile);
  EXPECT_EQ(AccountService::user_json(*profile)["status"], "blocked");
  User changed;
  EXPECT_EQ(service_->change_nickname(token, "新名字", changed), NicknameChange::blocked);

  const auto s2 = service_->start_session("203.0.113.1");
  // The code is right, so the sender is told about the block rather than about an unknown code,
  // and the session takes on the blocked state for the page to see.
  EXPECT_EQ(send_code("openid-carol", s2->code), REPLY_BLOCKED);
  EXPECT_EQ(service_->session_status(s2->id), one_member("status", "blocked"));

  // Blocked after the confirmation but before the poll: still no token.
  ASSERT_TRUE(store_->set_status(id, "active"));
  const auto s3 = service_->start_session("203.0.113.1");
  send_code("openid-carol", s3->code);
  ASSERT_TRUE(store_->set_status(id, "blocked"));
  EXPECT_EQ(service_->session_status(s3->id), one_member("status", "blocked"));
}

TEST_P(ServiceTest, MessagesThatConfirmNothing) {
  const auto s = service_->start_session("203.0.113.1");
  // A code that no session holds. The real one is random and could itself be 000000, in which case
  // 000001 is used.
  const std::string wrong = s->code == "000000" ? "000001" : "000000";
  struct Row {
    std::string type;
    std::string content;
    std::string reply;
  };
  const Row rows[] = {
      {"text",  wrong,         REPLY_UNKNOWN_CODE},
      {"text",  "hello",       REPLY_HINT        },
      {"text",  s->code + "0", REPLY_HINT        }, // seven digits
      {"text",  "",            REPLY_HINT        },
      {"image", s->code,       ""                }, // only text messages carry codes
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type + " " + r.content);
    PushMessage m;
    m.from_user = "openid-dave";
    m.msg_type = r.type;
    m.content = r.content;
    EXPECT_EQ(service_->handle_message(m), r.reply);
  }
  // None of the rows may have touched the session, including the image message that carried the
  // right code. The padded code below then confirms this same session.
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  // Surrounding white space is forgiven.
  EXPECT_EQ(send_code("openid-dave", " " + s->code + "\n"), REPLY_SIGNED_IN);
}

// One sender gets ten wrong codes; after that even the right one is refused and leaves the session
// waiting.
TEST_P(ServiceTest, GuessingCodesIsCappedPerSender) {
  const auto s = service_->start_session("203.0.113.1");
  const std::string wrong = s->code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(send_code("openid-mallory", wrong), REPLY_UNKNOWN_CODE);
  }
  // The ten wrong codes have also used up the budget shared by all senders, which alone would give
  // REPLY_TRY_LATER. Getting REPLY_TOO_MANY shows that the sender's own limit takes precedence.
  EXPECT_EQ(send_code("openid-mallory", s->code), REPLY_TOO_MANY);
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  // A minute later the shared budget is back, mallory's own limit is not.
  now_ += WRONG_CODE_WINDOW_SECONDS;
  EXPECT_EQ(send_code("openid-mallory", s->code), REPLY_TOO_MANY);
  // Needs the wrong-code window to be shorter than SESSION_SECONDS, or the session would have
  // expired by now and the right code would be unknown.
  EXPECT_EQ(send_code("openid-erin", s->code), REPLY_SIGNED_IN);
}

// The clock stands still during the loop, so 20 sessions at the same second are allowed and the
// 21st gives an empty result. Another client has its own count, and 60 s later the first client
// may start again.
TEST_P(ServiceTest, QrRequestsAreRateLimitedPerClient) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(service_->start_session("203.0.113.9"));
  }
  EXPECT_FALSE(service_->start_session("203.0.113.9"));
  EXPECT_TRUE(service_->start_session("203.0.113.10"));
  now_ += 60;
  EXPECT_TRUE(service_->start_session("203.0.113.9"));
}

TEST_P(ServiceTest, PushChecks) {
  const auto stamp = [](std::int64_t t) { return std::to_string(t); };
  // Signs with the service's own token, so a row built with it is refused for its timestamp or
  // nonce and not for a wrong token.
  const auto sig = [](const std::string& ts, const std::string& nonce) {
    return push_signature(TOKEN, ts, nonce);
  };
  struct Row {
    std::string what;
    std::string signature;
    std::string timestamp;
    std::string nonce;
    PushCheck expected;
  };
  // The rows share one service and depend on their order. The second is a replay only because the
  // first was accepted, and the last passes only because the earlier push with nonce n6 was
  // refused. The age limit is inclusive: 300 s off is accepted, 301 s is stale in either
  // direction. A correct signature does not rescue an unreadable timestamp, which counts as stale,
  // or an empty nonce, which counts as forged.
  const Row rows[] = {
      {"fresh",                    sig(stamp(T0),       "n1"),         stamp(T0),                      "n1",              PushCheck::ok      },
      {"same nonce again",         sig(stamp(T0),       "n1"),         stamp(T0),                      "n1",              PushCheck::replayed},
      {"300 s behind",             sig(stamp(T0 - 300), "n2"),         stamp(T0 - 300),                "n2",              PushCheck::ok      },
      {"301 s behind",             sig(stamp(T0 - 301), "n3"),         stamp(T0 - 301),                "n3",              PushCheck::stale   },
      {"301 s ahead",              sig(stamp(T0 + 301), "n4"),         stamp(T0 + 301),                "n4",              PushCheck::stale   },
      {"signed for another nonce", sig(stamp(T0),       "n5"),         stamp(T0),                      "n6",              PushCheck::forged  },
      {"other token",              push_signature("x",  stamp(T0),     "n7"),                          stamp(T0),         "n7",                PushCheck::forged},
      {"not a number",                          sig("12ab",                                "n8"),          "12ab",    "n8",      PushCheck::stale                 },
      {"no nonce",                          sig(stamp(T0),                                    ""),           stamp(T0),   "", PushCheck::forged},
 // A refused push leaves its nonce unused.
      {"n5 properly signed",                          sig(stamp(T0),                          "n6"), stamp(T0), "n6",         PushCheck::ok                         },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(service_->check_push(r.signature, r.timestamp, r.nonce), r.expected);
  }
}

TEST_P(ServiceTest, AutoConfirmOnlyWhenAskedFor) {
  // The option is a delay in seconds from the start of the session: at 2 s it still waits, at 3 s
  // the poll finds it confirmed although no message was sent.
  make_service(3);
  const auto s = service_->start_session("203.0.113.1");
  now_ += 2;
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  now_ += 1;
  const auto answer = service_->session_status(s->id);
  EXPECT_EQ(answer.value("status", ""), "confirmed");
  EXPECT_TRUE(service_->user_for_token(answer["token"]));
  // A fatal check, because back() on an empty vector is undefined.
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("dev-auto-confirm"), std::string::npos);

  make_service(std::nullopt);
  const auto manual = service_->start_session("203.0.113.1");
  // Far beyond the 3 s used above but still within the five minutes of a session, so the answer is
  // "waiting" and not "expired".
  now_ += 200;
  EXPECT_EQ(service_->session_status(manual->id), one_member("status", "waiting"));
}

TEST_P(ServiceTest, RevokedTokensNoLongerWork) {
  const auto s = service_->start_session("203.0.113.1");
  send_code("openid-frank", s->code);
  const auto answer = service_->session_status(s->id);
  const std::string token = answer["token"];
  // With false the user is not blocked, so the token simply stops working. For a blocked user the
  // old token would still yield the profile, as BlockRevokesTokensSoUnblockNeedsANewSignIn shows.
  const auto done = store_->revoke_user(answer["user"]["id"], false);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->tokens, 1);
  EXPECT_FALSE(service_->user_for_token(token));
}

TEST_P(ServiceTest, WrongCodesShareOneBudgetAcrossSenders) {
  const auto s = service_->start_session("203.0.113.1");
  const std::string wrong = s->code == "000000" ? "000001" : "000000";
  // Ten senders, one wrong code each: no sender comes near its own limit.
  for (int i = 0; i < 10; ++i) {
    // Each round uses a different openid, so only the shared count can reach ten.
    EXPECT_EQ(send_code("openid-guess-" + std::to_string(i), wrong), REPLY_UNKNOWN_CODE);
  }
  // The eleventh code is not even looked at, right or wrong, whoever sends it.
  EXPECT_EQ(send_code("openid-guess-10", wrong), REPLY_TRY_LATER);
  EXPECT_EQ(send_code("openid-alice", s->code), REPLY_TRY_LATER);
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  // The minute is rolling: 59 s after the first wrong code it still holds, at 60 s it is over.
  now_ += WRONG_CODE_WINDOW_SECONDS - 1;
  EXPECT_EQ(send_code("openid-alice", s->code), REPLY_TRY_LATER);
  now_ += 1;
  // The attempts refused in between did not restart the minute, which runs from the wrong codes
  // that were actually looked at.
  EXPECT_EQ(send_code("openid-alice", s->code), REPLY_SIGNED_IN);
}

// Thirty sign-ins at the same second are three times the shared budget of ten, so counting right
// codes would fail the eleventh. Each round also has its own client address, since a single one
// would hit the limit of 20 sessions.
TEST_P(ServiceTest, RightCodesNeverSpendTheBudget) {
  for (int i = 0; i < 30; ++i) {
    const auto s = service_->start_session("203.0.113." + std::to_string(i));
    ASSERT_EQ(send_code("openid-user-" + std::to_string(i), s->code), REPLY_SIGNED_IN) << i;
  }
}

TEST_P(ServiceTest, RevokeCancelsASignInWhoseTokenWasNotCollected) {
  const auto s = service_->start_session("203.0.113.1");
  ASSERT_EQ(send_code("openid-gina", s->code), REPLY_SIGNED_IN);
  // Read from the store because the page has not polled yet, and a poll would hand out the token
  // this test needs uncollected.
  const std::string id = store_->session(s->id)->user_id;
  const auto done = store_->revoke_user(id, false);
  ASSERT_TRUE(done);
  // The token comes into being with the poll that collects it, so there is none to revoke yet.
  // What the revocation ends is the confirmed session.
  EXPECT_EQ(done->tokens, 0);
  EXPECT_EQ(done->sessions, 1);
  // The page polls after the revocation: no token.
  EXPECT_EQ(service_->session_status(s->id), one_member("error", "cancelled"));
  // An unknown user gives an empty result, which is different from a known user with nothing to
  // revoke.
  EXPECT_FALSE(store_->revoke_user("u-nobody", false));
  // Signing in again afterwards works.
  const auto again = service_->start_session("203.0.113.1");
  ASSERT_EQ(send_code("openid-gina", again->code), REPLY_SIGNED_IN);
  EXPECT_EQ(service_->session_status(again->id).value("status", ""), "confirmed");
}

TEST_P(ServiceTest, RevokeRacingATokenHandOutLeavesNoWorkingToken) {
  // The poll that hands out the token and the revocation run at the same moment, many times:
  // whichever wins, no token works afterwards and neither side fails.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto s = service_->start_session("203.0.113.1");
    ASSERT_EQ(send_code("openid-race-" + std::to_string(round), s->code), REPLY_SIGNED_IN);
    const std::string id = store_->session(s->id)->user_id;
    nlohmann::json answer;
    std::optional<Revocation> done;
    // Each thread writes only its own variable, and both are read after the joins, so the test
    // adds no data race of its own.
    std::thread poll([&] { answer = service_->session_status(s->id); });
    std::thread revoke([&] { done = store_->revoke_user(id, false); });
    // Both threads are joined before any check that can leave the test, because destroying a
    // std::thread that is still joinable ends the program.
    poll.join();
    revoke.join();
    ASSERT_TRUE(done);
    // The poll won: the session was already delivered, so the revocation found no sign-in to
    // cancel but had to catch the new token.
    if (answer.value("status", "") == "confirmed") {
      EXPECT_FALSE(service_->user_for_token(answer["token"]));
      EXPECT_EQ(done->sessions, 0);
    } else {
      // "cancelled", or "used" when the poll read the session just before the revocation.
      EXPECT_TRUE(answer.contains("error")) << answer;
      EXPECT_FALSE(answer.contains("token"));
      EXPECT_EQ(done->sessions, 1);
    }
  }
}

TEST_P(ServiceTest, BlockRevokesTokensSoUnblockNeedsANewSignIn) {
  const auto s1 = service_->start_session("203.0.113.1");
  send_code("openid-hal", s1->code);
  const auto first = service_->session_status(s1->id);
  const std::string id = first["user"]["id"];
  const std::string token = first["token"];
  const auto s2 = service_->start_session("203.0.113.1");
  send_code("openid-hal", s2->code); // confirmed, token not collected yet

  // With true it also blocks the user. It counts the collected token from the first session and
  // the uncollected sign-in from the second.
  const auto done = store_->revoke_user(id, true);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->tokens, 1);
  EXPECT_EQ(done->sessions, 1);
  EXPECT_EQ(store_->user(id)->status, "blocked");
  // The same cancelled sign-in reads as "blocked" here and not as "cancelled", because the user's
  // status is blocked.
  EXPECT_EQ(service_->session_status(s2->id), one_member("status", "blocked"));
  // While blocked the old token only tells its holder so (the page locks itself)...
  const auto seen = service_->user_for_token(token);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, "blocked");
  User changed;
  EXPECT_EQ(service_->change_nickname(token, "x", changed), NicknameChange::blocked);
  // ...and after the unblock it is dead: only a new sign-in lets the user in.
  ASSERT_TRUE(store_->set_status(id, "active"));
  EXPECT_FALSE(service_->user_for_token(token));
  const auto s3 = service_->start_session("203.0.113.1");
  ASSERT_EQ(send_code("openid-hal", s3->code), REPLY_SIGNED_IN);
  const auto fresh = service_->session_status(s3->id);
  EXPECT_TRUE(service_->user_for_token(fresh["token"]));
}

TEST_P(ServiceTest, PurgeDropsOnlyWhatNobodyCanUse) {
  const auto old_session = service_->start_session("203.0.113.1");
  send_code("openid-ivy", old_session->code);
  const std::string old_token = service_->session_status(old_session->id)["token"];
  // Also far past the end of the first session, so both its row and its token are due for removal.
  now_ += TOKEN_SECONDS + 1; // the first token has run out now
  const auto live = service_->start_session("203.0.113.1");
  send_code("openid-ivy", live->code);
  const std::string live_token = service_->session_status(live->id)["token"];
  const auto waiting = service_->start_session("203.0.113.1");

  // Of three sessions only the first goes. The second has delivered its token but has not run out,
  // and the third still waits for its code.
  const Purged purged = service_->purge();
  EXPECT_EQ(purged.sessions, 1);
  EXPECT_EQ(purged.tokens, 1);
  EXPECT_FALSE(store_->session(old_session->id));
  EXPECT_TRUE(store_->session(live->id));
  EXPECT_EQ(service_->session_status(waiting->id), one_member("status", "waiting"));
  EXPECT_TRUE(service_->user_for_token(live_token));
  // Counts the rows directly, since user_for_token() could not tell an expired token from a
  // deleted one.
  EXPECT_EQ(db_->sql("SELECT count(*) FROM tokens"), "1");
  EXPECT_EQ(service_->purge().sessions, 0);
}

TEST_P(ServiceTest, ReopeningKeepsTheSchemaAndRefusesANewerOne) {
  const auto s = service_->start_session("203.0.113.1");
  service_.reset();
  store_.reset();
  store_ = db_->open(); // migrations already applied: nothing to do, nothing lost
  EXPECT_TRUE(store_->session(s->id));
  // Closed first, so the version is changed while no store is open and the next open() has to read
  // it anew.
  store_.reset();
  // The two back ends keep their version in different places: SQLite in a field of the database
  // file, PostgreSQL in a table.
  if (GetParam() == "sqlite") {
    db_->sql("PRAGMA user_version = 99");
  } else {
    db_->sql("UPDATE schema_version SET version = 99");
  }
  // Written out instead of using EXPECT_THROW because the message matters too: it has to name the
  // version that was found.
  try {
    db_->open();
    ADD_FAILURE() << "a newer schema was opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99"), std::string::npos) << e.what();
  }
}

// The back end becomes the last part of the test name, as in Stores/ServiceTest.PushChecks/sqlite.
// GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceTest, ::testing::ValuesIn(back_ends()),
                         [](const auto& info) { return info.param; });

// A database written by the first version of the service is brought up to date with its rows.
TEST(SqliteMigration, FirstVersionFileIsUpgraded) {
  TempDatabase db("sqlite");
  // Has to stay as version 1 had it, whatever later schemas look like. The CHECK on sessions.state
  // does not list 'cancelled', so the last step of this test would fail on tables that were not
  // upgraded.
  db.sql(R"sql(
CREATE TABLE users (id TEXT PRIMARY KEY, openid TEXT NOT NULL UNIQUE, nickname TEXT NOT NULL,
  avatar_url TEXT NOT NULL DEFAULT '', status TEXT NOT NULL CHECK (status IN ('active', 'blocked')),
  created_at INTEGER NOT NULL);
CREATE TABLE sessions (id TEXT PRIMARY KEY, code TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'confirmed', 'delivered', 'blocked')),
  user_id TEXT REFERENCES users(id), created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,
  auto_confirm_at INTEGER);
CREATE INDEX sessions_code ON sessions(code, state);
CREATE TABLE tokens (hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id),
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX tokens_user ON tokens(user_id);
CREATE TABLE nonces (nonce TEXT PRIMARY KEY, seen_at INTEGER NOT NULL);
CREATE TABLE counters (key TEXT NOT NULL, window_start INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (key, window_start));
INSERT INTO users VALUES ('u-1', 'o-1', 'n', '', 'active', 1);
INSERT INTO sessions VALUES ('s-1', '123456', 'confirmed', 'u-1', 1800000000, 1800000300, NULL);
PRAGMA user_version = 1;
)sql");
  const auto store = db.open();
  EXPECT_EQ(db.sql("PRAGMA user_version"), std::to_string(SCHEMA_VERSION));
  ASSERT_TRUE(store->session("s-1"));
  // Only the new schema can hold a cancelled sign-in.
  EXPECT_EQ(store->revoke_user("u-1", false)->sessions, 1);
  EXPECT_EQ(store->session("s-1")->state, "cancelled");
}

TEST(SqliteFiles, DatabaseAndLogFilesAreOwnerOnly) {
  TempDatabase db("sqlite");
  // Has to stay open during the checks: SQLite normally removes the -wal and -shm files when the
  // last connection closes.
  const auto store = db.open();
  store->count_event("k", 0); // something written, so the WAL exists
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const auto perms = std::filesystem::status(db.path() + suffix).permissions();
    // Compares the whole mask, so any group, other or execute bit fails. A missing file fails as
    // well, as its permissions read as none.
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(Nickname, TrimmedAndBounded) {
  struct Row {
    std::string in;
    std::optional<std::string> out;
  };
  // Length is counted in characters, not bytes: 32 times 龙 is 96 bytes and passes, 33 is refused.
  // Outer white space is removed, inner spaces stay, and a name with nothing left is refused.
  // Control characters and malformed UTF-8 make the whole name invalid instead of being repaired.
  const Row rows[] = {
      {"  艾丽斯 ",                                                                                        "艾丽斯"                                                                                          },
      {"\xe3\x80\x80张三\xe3\x80\x80",                                                                      "张三"                                                                                             }, // ideographic spaces
      {"a b",                                                                                                 "a b"                                                                                                },
      {"",                                                                                                    std::nullopt                                                                                         },
      {"   ",                                                                                                 std::nullopt                                                                                         },
      {std::string(32,                                                                                        'a'),                                                                                                  std::string(32, 'a')},
      {std::string(33,                                                                                                 'a'),                                                                                                                                                                                                      std::nullopt},
      {"龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙", // 32 characters, 96
                                                                           // bytes
       "龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙"},
      {"龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙龙",    std::nullopt},
      {"a\nb", std::nullopt                                                                                      },
      {"\xc3\x28",                                                                                                std::nullopt                                                                                                                                                                                        }, // broken UTF-8
      {"\xc0\xaf",                                                                                            std::nullopt                                                                                     }, // overlong
      {"\xed\xa0\x80",                                                                                            std::nullopt                                                                                         }, // surrogate
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(AccountService::clean_nickname(r.in), r.out);
  }
}

TEST(PushMessage, ReadsTheMembersAndRefusesDoctypes) {
  const auto m = parse_push_message(
      "<xml><ToUserName><![CDATA[gh_1]]></ToUserName><FromUserName><![CDATA[o-abc]]>"
      "</FromUserName><CreateTime>1800000000</CreateTime><MsgType><![CDATA[text]]></MsgType>"
      "<Content><![CDATA[123456]]></Content><MsgId>42</MsgId></xml>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to_user, "gh_1");
  EXPECT_EQ(m->from_user, "o-abc");
  EXPECT_EQ(m->msg_type, "text");
  EXPECT_EQ(m->content, "123456");

  // Any DOCTYPE is refused, even one that declares no entities. The others fail for an undeclared
  // entity, a root element other than xml, a missing end tag and empty input.
  const char* refused[] = {
      "<!DOCTYPE xml [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<xml><Content>&e;</Content></xml>",
      "<!DOCTYPE xml SYSTEM \"http://127.0.0.1:9/x.dtd\"><xml><Content>1</Content></xml>",
      "<!DOCTYPE xml [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><xml>&b;</xml>",
      "<!DOCTYPE xml><xml></xml>",
      "<xml><Content>&undeclared;</Content></xml>",
      "<other><Content>1</Content></other>",
      "<xml><Content>1</Content>",
      "",
  };
  for (const char* xml : refused) {
    SCOPED_TRACE(xml);
    EXPECT_FALSE(parse_push_message(xml));
  }
}

TEST(PushMessage, ReplyQuotesWhatItEchoes) {
  PushMessage to;
  to.to_user = "gh_1";
  // "]]>" would end a CDATA section early, so copied unchanged it would break the reply. Parsing
  // the reply again shows that the name survives whole.
  to.from_user = "o]]>x";
  const std::string xml = text_reply(to, REPLY_SIGNED_IN, T0);
  const auto back = parse_push_message(xml);
  ASSERT_TRUE(back);
  // A reply goes back the way the message came, so sender and receiver have changed places.
  EXPECT_EQ(back->to_user, "o]]>x");
  EXPECT_EQ(back->from_user, "gh_1");
  EXPECT_EQ(back->content, REPLY_SIGNED_IN);
}

TEST(PushSignature, SortsBeforeHashing) {
  // The three parts sorted byte-wise, then joined.
  EXPECT_EQ(push_signature("nonce", "1800000000", "abc123"), sha1_hex("1800000000abc123nonce"));
  // Sorting makes the order of the arguments irrelevant: both calls hash "1ntok".
  EXPECT_EQ(push_signature("tok", "1", "n"), push_signature("n", "tok", "1"));
  // The published SHA-1 test value for "abc". The checks above only compare results of the same
  // hash function, so this one ties it to the standard.
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
