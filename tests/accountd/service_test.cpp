// The account service's rules over a real SQLite file, with the clock and the code generator in
// the test's hands.
#include "accountd/crypto.h"
#include "accountd/service.h"
#include "accountd/sqlite_store.h"
#include "accountd/wechat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vornitel::accountd;

constexpr std::int64_t T0 = 1'800'000'000;
constexpr const char* TOKEN = "wechat-test-token";

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("accountd-test-" + random_hex(6));
    std::filesystem::create_directories(dir_);
    store_ = std::make_unique<SqliteStore>((dir_ / "accounts.db").string());
    make_service({});
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void make_service(std::optional<std::int64_t> auto_confirm) {
    ServiceOptions options;
    options.wechat_token = TOKEN;
    options.dev_auto_confirm = auto_confirm;
    service_ = std::make_unique<AccountService>(
        *store_, options,
        ServiceDeps{[this] { return now_; },
                    [this] {
                      if (codes_.empty()) {
                        return random_six_digits();
                      }
                      auto c = codes_.front();
                      codes_.erase(codes_.begin());
                      return c;
                    },
                    [this](const std::string& line) { log_.push_back(line); }});
  }

  std::string send_code(const std::string& openid, const std::string& code) {
    PushMessage m;
    m.to_user = "gh_test";
    m.from_user = openid;
    m.msg_type = "text";
    m.content = code;
    return service_->handle_message(m);
  }

  std::filesystem::path dir_;
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<AccountService> service_;
  std::int64_t now_ = T0;
  std::vector<std::string> codes_;
  std::vector<std::string> log_;
};

TEST_F(ServiceTest, ConfirmedSessionHandsOutItsTokenOnce) {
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

TEST_F(ServiceTest, SessionsRunOutAfterFiveMinutes) {
  const auto s = service_->start_session("203.0.113.1");
  now_ += SESSION_SECONDS - 1;
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  now_ += 1;
  EXPECT_EQ(service_->session_status(s->id), one_member("error", "expired"));
  EXPECT_EQ(send_code("openid-alice", s->code), REPLY_UNKNOWN_CODE);
  EXPECT_EQ(service_->session_status("no-such-session"), one_member("error", "unknown"));
}

TEST_F(ServiceTest, CodesAreUniqueAmongPendingSessionsOnly) {
  codes_ = {"111111", "111111", "222222", "111111"};
  const auto a = service_->start_session("203.0.113.1");
  const auto b = service_->start_session("203.0.113.1");
  EXPECT_EQ(a->code, "111111");
  EXPECT_EQ(b->code, "222222"); // the second draw of 111111 was refused
  now_ += SESSION_SECONDS;      // a has run out, so its code is free again
  const auto c = service_->start_session("203.0.113.1");
  EXPECT_EQ(c->code, "111111");
  EXPECT_EQ(send_code("openid-bob", "111111"), REPLY_SIGNED_IN);
  EXPECT_EQ(service_->session_status(c->id).value("status", ""), "confirmed");
}

TEST_F(ServiceTest, BlockedUsersGetNoToken) {
  const auto s1 = service_->start_session("203.0.113.1");
  send_code("openid-carol", s1->code);
  const auto first = service_->session_status(s1->id);
  const std::string id = first["user"]["id"];
  const std::string token = first["token"];
  ASSERT_TRUE(store_->set_status(id, "blocked"));

  // The token stays valid so the page learns of the block from its profile check.
  const auto profile = service_->user_for_token(token);
  ASSERT_TRUE(profile);
  EXPECT_EQ(AccountService::user_json(*profile)["status"], "blocked");
  User changed;
  EXPECT_EQ(service_->change_nickname(token, "新名字", changed), NicknameChange::blocked);

  const auto s2 = service_->start_session("203.0.113.1");
  EXPECT_EQ(send_code("openid-carol", s2->code), REPLY_BLOCKED);
  EXPECT_EQ(service_->session_status(s2->id), one_member("status", "blocked"));

  // Blocked after the confirmation but before the poll: still no token.
  ASSERT_TRUE(store_->set_status(id, "active"));
  const auto s3 = service_->start_session("203.0.113.1");
  send_code("openid-carol", s3->code);
  ASSERT_TRUE(store_->set_status(id, "blocked"));
  EXPECT_EQ(service_->session_status(s3->id), one_member("status", "blocked"));
}

TEST_F(ServiceTest, MessagesThatConfirmNothing) {
  const auto s = service_->start_session("203.0.113.1");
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
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  // Surrounding white space is forgiven.
  EXPECT_EQ(send_code("openid-dave", " " + s->code + "\n"), REPLY_SIGNED_IN);
}

TEST_F(ServiceTest, GuessingCodesIsCappedPerSender) {
  const auto s = service_->start_session("203.0.113.1");
  const std::string wrong = s->code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(send_code("openid-mallory", wrong), REPLY_UNKNOWN_CODE);
  }
  EXPECT_EQ(send_code("openid-mallory", s->code), REPLY_TOO_MANY);
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  EXPECT_EQ(send_code("openid-erin", s->code), REPLY_SIGNED_IN);
}

TEST_F(ServiceTest, QrRequestsAreRateLimitedPerClient) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(service_->start_session("203.0.113.9"));
  }
  EXPECT_FALSE(service_->start_session("203.0.113.9"));
  EXPECT_TRUE(service_->start_session("203.0.113.10"));
  now_ += 60;
  EXPECT_TRUE(service_->start_session("203.0.113.9"));
}

TEST_F(ServiceTest, PushChecks) {
  const auto stamp = [](std::int64_t t) { return std::to_string(t); };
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

TEST_F(ServiceTest, AutoConfirmOnlyWhenAskedFor) {
  make_service(3);
  const auto s = service_->start_session("203.0.113.1");
  now_ += 2;
  EXPECT_EQ(service_->session_status(s->id), one_member("status", "waiting"));
  now_ += 1;
  const auto answer = service_->session_status(s->id);
  EXPECT_EQ(answer.value("status", ""), "confirmed");
  EXPECT_TRUE(service_->user_for_token(answer["token"]));
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("dev-auto-confirm"), std::string::npos);

  make_service(std::nullopt);
  const auto manual = service_->start_session("203.0.113.1");
  now_ += 200;
  EXPECT_EQ(service_->session_status(manual->id), one_member("status", "waiting"));
}

TEST_F(ServiceTest, RevokedTokensNoLongerWork) {
  const auto s = service_->start_session("203.0.113.1");
  send_code("openid-frank", s->code);
  const auto answer = service_->session_status(s->id);
  const std::string token = answer["token"];
  EXPECT_EQ(store_->revoke_tokens(answer["user"]["id"]), 1);
  EXPECT_FALSE(service_->user_for_token(token));
}

TEST(Nickname, TrimmedAndBounded) {
  struct Row {
    std::string in;
    std::optional<std::string> out;
  };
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
  to.from_user = "o]]>x";
  const std::string xml = text_reply(to, REPLY_SIGNED_IN, T0);
  const auto back = parse_push_message(xml);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_user, "o]]>x");
  EXPECT_EQ(back->from_user, "gh_1");
  EXPECT_EQ(back->content, REPLY_SIGNED_IN);
}

TEST(PushSignature, SortsBeforeHashing) {
  // The three parts sorted byte-wise, then joined.
  EXPECT_EQ(push_signature("nonce", "1800000000", "abc123"), sha1_hex("1800000000abc123nonce"));
  EXPECT_EQ(push_signature("tok", "1", "n"), push_signature("n", "tok", "1"));
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
