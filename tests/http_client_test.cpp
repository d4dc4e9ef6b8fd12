// The shared GET: default headers, failure classes, certificate checks, time limit, the cap on
// an answer's size, and kept-alive connections shared across clients and threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/kline.h"
#include "api/market_list.h"
#include "api/minute.h"
#include "core_test_util.h"
#include "support/fake_provider.h"

using namespace std::chrono_literals;
using namespace vornitel;
using namespace vornitel::testing;
using api::HttpFailureKind;

namespace {

api::Settings plain_settings() { return api::Settings{}; }

// Default settings that trust the fake's own CA when it speaks HTTPS.
api::Settings settings_trusting(const FakeProvider& fake) {
  api::Settings s;
  if (!fake.ca_bundle().empty()) {
    s.ca_bundle = fake.ca_bundle();
  }
  return s;
}

} // namespace

TEST(HttpClient, SendsExactlyTheDefaultHeadersAndKeepsStatusAndBody) {
  FakeProvider fake;
  fake.on_json("/x", R"({"err":"boom"})", 500);
  auto s = plain_settings();
  s.referer = "https://quote.example.test/";
  auto client = api::build_client(s);
  auto res = client.get(fake.url("/x?a=1&b=%E5%B9%B3"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 500); // passed through, never turned into a failure
  EXPECT_EQ(res->body, R"({"err":"boom"})");

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/x?a=1&b=%E5%B9%B3");
  EXPECT_EQ(seen[0].header("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  EXPECT_EQ(seen[0].header("referer"), "https://quote.example.test/");
  EXPECT_FALSE(seen[0].has_header("accept-encoding")); // no compression negotiated
}

TEST(HttpClient, FailuresBeforeTheAnswerAreRequestFailures) {
  FakeProvider fake;
  fake.on("/close", [](const FakeRequest&) { return FakeResponse::close_connection(); });
  const std::string urls[] = {
      "http://" + closed_port_host() + "/refused",
      fake.url("/close"),
      "http://[::1/not-a-url",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto client = api::build_client(plain_settings());
    auto res = client.get(url);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpFailureKind::Request);
    EXPECT_FALSE(res.error().message.empty());
  }
  // Only a reused connection is ever retried; this one was fresh.
  EXPECT_EQ(fake.requests_to("/close").size(), 1u);
}

TEST(HttpClient, AnswerCutShortIsAReadFailure) {
  FakeProvider fake;
  fake.on("/cut", [](const FakeRequest&) { return FakeResponse::cut_short(R"({"a":1})", 3); });
  auto client = api::build_client(plain_settings());
  auto res = client.get(fake.url("/cut"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpFailureKind::Read) << res.error().message;
}

TEST(HttpClient, HttpsVerifiedAgainstTheConfiguredRootsOnly) {
  FakeProvider tls(FakeProvider::Scheme::Https);
  FakeProvider other(FakeProvider::Scheme::Https); // a different throwaway CA
  tls.on_json("/q", R"({"ok":true})");

  auto trusted = plain_settings();
  trusted.ca_bundle = tls.ca_bundle();
  auto res = api::build_client(trusted).get(tls.url("/q"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, R"({"ok":true})");

  auto wrong_ca = plain_settings();
  wrong_ca.ca_bundle = other.ca_bundle();
  for (const auto& s : {wrong_ca, plain_settings() /* system roots */}) {
    auto failed = api::build_client(s).get(tls.url("/q"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpFailureKind::Request);
  }
  EXPECT_EQ(tls.requests().size(), 1u); // the refused handshakes never got to a request
}

// The two 10-second cases: the limit covers the wait for the headers and the whole body.
TEST(HttpClientTimeLimit, ServerThatNeverAnswersFailsAsRequest) {
  FakeProvider fake;
  fake.on("/hang", [](const FakeRequest&) { return FakeResponse::hang(60s); });
  auto res = api::build_client(plain_settings()).get(fake.url("/hang"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpFailureKind::Request) << res.error().message;
}

TEST(HttpClientTimeLimit, BodyTooSlowForTheLimitFailsAsRead) {
  FakeProvider fake;
  // 30 bytes at one byte per 500 ms cannot finish within 10 s, though bytes keep coming.
  fake.on("/slow",
          [](const FakeRequest&) { return FakeResponse::trickle(std::string(30, ' '), 500ms); });
  auto res = api::build_client(plain_settings()).get(fake.url("/slow"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpFailureKind::Read) << res.error().message;
}

// ---- answer size ----

TEST(HttpClientAnswerSize, CapHoldsWithAndWithoutAnAnnouncedLength) {
  struct Row {
    std::uint64_t length;
    bool chunked; // no Content-Length: only the bytes themselves can tell
    bool accepted;
  };
  const Row rows[] = {
      {api::MAX_ANSWER_BYTES,     false, true },
      {api::MAX_ANSWER_BYTES + 1, false, false},
      {api::MAX_ANSWER_BYTES,     true,  true },
      {api::MAX_ANSWER_BYTES + 1, true,  false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.length) + (r.chunked ? " chunked" : " with Content-Length"));
    FakeProvider fake;
    fake.on("/big",
            [r](const FakeRequest&) { return FakeResponse::generated(r.length, r.chunked); });
    auto res = api::build_client(plain_settings()).get(fake.url("/big"));
    if (r.accepted) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body.size(), r.length);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, HttpFailureKind::Read);
      EXPECT_NE(res.error().message.find("16 MiB"), std::string::npos) << res.error().message;
    }
  }
}

// A gigabyte answer and one that never ends, at each endpoint that can report them: refused
// with the endpoint's parse-failure prefix, and the call returns. The fake makes the bytes as
// it sends them and stops when the client hangs up.
TEST(HttpClientAnswerSize, HugeAndEndlessAnswersFailWithTheParsePrefix) {
  constexpr std::uint64_t ONE_GB = 1ull << 30;
  enum class Op { MarketList, DailyBars, Minute };
  using enum Op;
  struct Row {
    Op operation; // DailyBars: Eastmoney is refused too, so Tencent's text is the one reported
    bool endless;
    std::string prefix;
  };
  const Row rows[] = {
      {MarketList, false, "解析市场列表JSON失败: "},
      {MarketList, true,  "解析市场列表JSON失败: "},
      {DailyBars,  false, "解析腾讯日K失败: "      },
      {DailyBars,  true,  "解析腾讯日K失败: "      },
      {Minute,     false, "解析腾讯分时失败: "    },
      {Minute,     true,  "解析腾讯分时失败: "    },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.prefix + (r.endless ? "endless" : "1 GB"));
    FakeProvider em;                              // list and Eastmoney K-lines: plain HTTP
    FakeProvider tx(FakeProvider::Scheme::Https); // Tencent
    for (FakeProvider* fake : {&em, &tx}) {
      for (const char* path : {"/api/qt/clist/get", "/api/qt/stock/kline/get",
                               "/appstock/app/fqkline/get", "/appstock/app/minute/query"}) {
        fake->on(path, [&r](const FakeRequest&) {
          return r.endless ? FakeResponse::endless_chunks() : FakeResponse::generated(ONE_GB);
        });
      }
    }
    api::Settings s = settings_for(em.host());
    s.tx_kline_host = tx.host();
    s.tx_minute_host = tx.host();
    s.ca_bundle = tx.ca_bundle();

    std::string error;
    if (r.operation == MarketList) {
      auto out = api::fetch_market_list(s, 50);
      ASSERT_FALSE(out);
      error = out.error();
    } else if (r.operation == DailyBars) {
      auto out = api::fetch_ohlcv_by_code(s, "600519", 120);
      ASSERT_FALSE(out);
      error = out.error();
    } else {
      auto out = api::fetch_minute_data(s, "600519");
      ASSERT_FALSE(out);
      error = out.error();
    }
    EXPECT_EQ(error.rfind(r.prefix, 0), 0u) << error;
    EXPECT_NE(error.find("16 MiB"), std::string::npos) << error;
  }
}

// ---- reused connections ----

TEST(HttpClientReuse, SequentialRequestsToOneHostRideOneConnection) {
  struct Row {
    FakeProvider::Scheme scheme;
    bool reuse;
    std::size_t connections;
  };
  const Row rows[] = {
      {FakeProvider::Scheme::Http,  true,  1},
      {FakeProvider::Scheme::Https, true,  1},
      {FakeProvider::Scheme::Http,  false, 3}, // the measuring knob: a connection per request
      {FakeProvider::Scheme::Https, false, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.scheme == FakeProvider::Scheme::Https ? "https" : "http") +
                 (r.reuse ? " reused" : " not reused"));
    FakeProvider fake(r.scheme);
    fake.keep_alive(true);
    fake.on("/q", [](const FakeRequest& req) { return FakeResponse::json(req.query); });
    auto s = settings_trusting(fake);
    s.reuse_connections = r.reuse;
    // A client per request, as each provider operation builds its own.
    for (const std::string n : {"1", "2", "3"}) {
      auto res = api::build_client(s).get(fake.url("/q?n=" + n));
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body, "n=" + n);
    }
    EXPECT_EQ(fake.connections_accepted(), r.connections);
  }
}

TEST(HttpClientReuse, ProviderOperationsShareTheConnection) {
  FakeProvider tx(FakeProvider::Scheme::Https);
  tx.keep_alive(true);
  tx.on_json("/appstock/app/minute/query",
             R"({"data":{"sh600519":{"data":{"data":["0930 10 100 1000"],"date":"20261214"}}}})");
  api::Settings s = settings_for(closed_port_host());
  s.tx_minute_host = tx.host();
  s.ca_bundle = tx.ca_bundle();
  for (int k = 0; k < 3; ++k) {
    auto out = api::fetch_minute_data(s, "600519");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->bars.size(), 1u);
  }
  EXPECT_EQ(tx.connections_accepted(), 1u);
}

TEST(HttpClientReuse, KeptConnectionClosedByTheProvider) {
  const std::string body = R"({"ok":true})";
  const FakeResponse closed = FakeResponse::close_connection();
  const FakeResponse headers_only = FakeResponse::cut_short(body, 0);
  const FakeResponse part_of_body = FakeResponse::cut_short(body, 4);
  enum class Outcome { Answer, RequestFailure, ReadFailure };
  using enum Outcome;
  struct Row {
    const char* what;
    // What the provider does with each request after the first on a kept connection, and
    // whether it does the same on every later connection too.
    const FakeResponse& later;
    bool on_new_connections_too;
    Outcome outcome;
    std::size_t requests;
    std::size_t connections;
  };
  const Row rows[] = {
  // Nothing of the answer arrived: asked again, once, on a new connection.
      {"closed before any byte",        closed,       false, Answer,         3, 2},
      {"closed again on the retry",     closed,       true,  RequestFailure, 3, 2},
 // Part of the answer arrived: the failure stands.
      {"closed after the headers",      headers_only, false, ReadFailure,    2, 1},
      {"closed after part of the body", part_of_body, false, ReadFailure,    2, 1},
  };
  for (const auto scheme : {FakeProvider::Scheme::Http, FakeProvider::Scheme::Https}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) +
                   (scheme == FakeProvider::Scheme::Https ? ", https" : ", http"));
      FakeProvider fake(scheme);
      fake.keep_alive(true);
      fake.on("/q", [&](const FakeRequest& req) {
        const bool later =
            req.nth_on_connection > 1 || (r.on_new_connections_too && req.connection > 1);
        return later ? r.later : FakeResponse::json(body);
      });
      const auto s = settings_trusting(fake);
      auto first = api::build_client(s).get(fake.url("/q"));
      ASSERT_TRUE(first) << first.error().message;
      auto second = api::build_client(s).get(fake.url("/q"));
      if (r.outcome == Answer) {
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(second->body, body);
      } else {
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind,
                  r.outcome == RequestFailure ? HttpFailureKind::Request : HttpFailureKind::Read)
            << second.error().message;
      }
      EXPECT_EQ(fake.requests().size(), r.requests);
      EXPECT_EQ(fake.connections_accepted(), r.connections);
    }
  }
}

// Many threads through the one shared cache: every answer reaches the thread that asked for
// it, and no more connections are opened than requests were in flight at once.
TEST(HttpClientConcurrency, ThreadsShareKeptConnectionsSafely) {
  constexpr int THREADS = 6;
  constexpr int REQUESTS = 8;
  for (const auto scheme : {FakeProvider::Scheme::Http, FakeProvider::Scheme::Https}) {
    SCOPED_TRACE(scheme == FakeProvider::Scheme::Https ? "https" : "http");
    FakeProvider fake(scheme);
    fake.keep_alive(true);
    fake.on("/echo", [](const FakeRequest& req) { return FakeResponse::json(req.query); });
    const auto s = settings_trusting(fake);
    std::vector<std::vector<std::string>> errors(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < REQUESTS; ++k) {
          const std::string query = "t=" + std::to_string(t) + "&k=" + std::to_string(k);
          auto res = api::build_client(s).get(fake.url("/echo?" + query));
          if (!res) {
            errors[t].push_back(query + ": " + res.error().message);
          } else if (res->body != query) {
            errors[t].push_back(query + ": got " + res->body);
          }
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    for (int t = 0; t < THREADS; ++t) {
      EXPECT_TRUE(errors[t].empty()) << errors[t].front();
    }
    EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(THREADS * REQUESTS));
    EXPECT_LE(fake.connections_accepted(), static_cast<std::size_t>(THREADS));
  }
}
