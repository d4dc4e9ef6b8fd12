// The shared GET: default headers, failure classes, certificate checks, time limit.
#include <gtest/gtest.h>

#include "api/http_client.h"
#include "core_test_util.h"
#include "support/fake_provider.h"

using namespace std::chrono_literals;
using namespace vornitel;
using namespace vornitel::testing;
using api::HttpFailureKind;

namespace {

api::Settings plain_settings() { return api::Settings{}; }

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
