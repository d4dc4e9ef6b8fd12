// Push to webhook targets: the request each robot kind gets (checked at a loopback receiver),
// the signatures, the address rule, the rate limit with its summary, retries, lanes that do not
// wait for each other, and the `push` command with its owner-only settings file.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "api/webhook.h"
#include "lib/commands.h"
#include "lib/push_config.h"
#include "lib/push_message.h"
#include "lib/push_service.h"
#include "support/fake_provider.h"

using namespace std::chrono_literals;
using namespace vornitel;
using namespace vornitel::testing;
using nlohmann::json;

namespace {

// Sends alerts and test messages through `PushService` or the `push` command to a loopback server,
// then checks the recorded requests and the reported outcome. Service tests build a target with
// `target_at`, send, and call `settle` on the returned ticket before they read the requests,
// because sending runs in the background. Short retry pauses from `quick_timing` keep failing
// sends quick. Command tests go through JSON arguments and a private settings directory, so they
// also cover storage, masking and the choice of targets.
lib::PushAlert sample_alert(std::string code = "600519") {
  lib::PushAlert a;
  a.code = std::move(code);
  a.name = "贵州茅台";
  a.level = "L3";
  a.level_label = "爆量";
  a.kinds = {"volume", "fast_up"};
  a.reasons = {"分钟量达到均量的 5.2 倍", "10 分钟内急拉 2.10%"};
  a.price = 1688.0;
  a.change_pct = 3.25;
  a.score = 82.5;
  a.time = "2026-12-14 10:32";
  return a;
}

lib::PushTarget target_at(const FakeProvider& fake, api::WebhookKind kind, std::string path,
                          std::string secret = {}) {
  lib::PushTarget t;
  // The id joins kind and path, so targets of one test stay apart as long as one of the two
  // differs. `service.status` is asked by this id.
  t.id = std::string(api::webhook_kind_name(kind)) + path;
  t.kind = kind;
  t.name = "交易群";
  t.url = fake.url(path);
  t.secret = std::move(secret);
  return t;
}

lib::PushTiming quick_timing() {
  lib::PushTiming t;
  // Three pauses mean up to three retries after the first attempt, so at most four requests and 60
  // ms of pausing for one message.
  t.retry_pauses = {20ms, 20ms, 20ms};
  return t;
}

// Waits up to 10 s for the final state. A ticket still unfinished at the deadline gives `Pending`,
// so a stuck send fails the comparison and does not hang the test. `detail` is optional and is
// overwritten on each call.
lib::PushState settle(const std::shared_ptr<lib::PushTicket>& ticket,
                      std::string* detail = nullptr) {
  std::string d;
  const auto s = ticket->wait_until(std::chrono::steady_clock::now() + 10s, d);
  if (detail != nullptr) {
    *detail = d;
  }
  return s;
}

// Waits until the receiver has seen `n` requests to `path` (or 10 s have passed).
std::vector<FakeRequest> wait_for_requests(const FakeProvider& fake, const std::string& path,
                                           std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto seen = fake.requests_to(path);
  while (seen.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    seen = fake.requests_to(path);
  }
  // This may hold fewer than `n` requests after a timeout, so callers check the size before they
  // index.
  return seen;
}

// Returns the value still percent-encoded. A missing key and an empty value both give an empty
// string.
std::string query_value(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    // For the last pair `find` returns `npos`, which `min` turns into the length. With
    // `a=1&sign=x` the ends are 3 and then 10; `pos` becomes 11, past the length, and the loop
    // stops.
    const std::size_t end = std::min(query.find('&', pos), query.size());
    const std::string pair = query.substr(pos, end - pos);
    // Matching at position 0 of the pair keeps `sign` from being found inside a longer key that
    // merely ends in it.
    if (pair.rfind(key + "=", 0) == 0) {
      return pair.substr(key.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the `%`; a `%` closer to the end is copied as it is. A `+` is
    // also kept and not read as a space, which matters because base64 uses it.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own step passes the `%`.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The test's own HMAC-SHA256 + base64, to check what the receiver got.
std::string expected_sign(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // A 32-byte SHA-256 code becomes 44 base64 characters, and `EVP_EncodeBlock` writes a
  // terminating zero after them. The 64 bytes leave room for both, and the resize to the returned
  // length drops the rest.
  std::string out(64, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len))));
  return out;
}

} // namespace

// ---- the client's POST ----

TEST(HttpClientPost, SendsTheBodyKeepsAnyStatusAndLeavesTheSharedGetsAlone) {
  FakeProvider fake;
  fake.keep_alive(true);
  fake.on_json("/hook", R"({"errmsg":"busy"})", 503);
  fake.on_json("/q", R"({"a":1})");
  api::HttpClient client(api::Settings{});
  ASSERT_TRUE(client.get(fake.url("/q"))); // leaves a kept-alive handle in the pool
  const std::string body = R"({"msgtype":"text","text":{"content":"中文"}})";
  auto res = client.post(fake.url("/hook?key=k"), body, "application/json; charset=utf-8");
  ASSERT_TRUE(res) << res.error().message;
  // For `post` a 503 is a result and not an error: status and body both reach the caller, who
  // needs the body for the receiver's own message.
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, R"({"errmsg":"busy"})");
  const auto posted = fake.requests_to("/hook").at(0);
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.body, body);
  EXPECT_EQ(posted.header("content-type"), "application/json; charset=utf-8");
  // An `Expect` header would make the sender wait for an interim reply before it sends the body.
  EXPECT_FALSE(posted.has_header("expect"));
  // The pooled handle still GETs.
  ASSERT_TRUE(client.get(fake.url("/q")));
  // If the POST had left its method or body on the reused handle, this request would show it.
  EXPECT_EQ(fake.requests_to("/q").back().method, "GET");
  EXPECT_EQ(fake.requests_to("/q").back().body, "");

  // With no listener there is no status to return, so this is where `post` gives an error.
  auto refused = client.post("http://" + closed_port_host() + "/x", "{}", "application/json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, api::HttpFailureKind::Request);
}

// ---- what each kind receives ----

TEST(PushWebhook, EachKindGetsItsOwnPayloadShape) {
  FakeProvider fake;
  for (const char* path : {"/wecom", "/ding", "/feishu", "/json"}) {
    // One answer serves all four kinds because it carries both success fields, `errcode` and
    // `code`.
    fake.on_json(path, R"({"errcode":0,"errmsg":"ok","code":0})");
  }
  lib::PushService service(api::Settings{}, quick_timing());
  const auto alert = sample_alert();
  EXPECT_EQ(settle(service.send_alert(target_at(fake, api::WebhookKind::WeCom, "/wecom"), alert)),
            lib::PushState::Delivered);
  EXPECT_EQ(settle(service.send_alert(target_at(fake, api::WebhookKind::DingTalk, "/ding"), alert)),
            lib::PushState::Delivered);
  EXPECT_EQ(settle(service.send_alert(target_at(fake, api::WebhookKind::Feishu, "/feishu"), alert)),
            lib::PushState::Delivered);
  EXPECT_EQ(settle(service.send_alert(target_at(fake, api::WebhookKind::Json, "/json"), alert)),
            lib::PushState::Delivered);

  // Usable without waiting, since all four tickets have settled by now. It insists on exactly one
  // request, so an unwanted retry would show here too.
  const auto body_of = [&](const char* path) {
    const auto seen = fake.requests_to(path);
    EXPECT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen.at(0).method, "POST");
    EXPECT_NE(seen.at(0).header("content-type").find("application/json"), std::string::npos);
    EXPECT_FALSE(seen.at(0).has_header("referer")) << "the quote referer stays with the quotes";
    return json::parse(seen.at(0).body);
  };
  // Everything a trader needs to act on, in every kind's text.
  const auto has_the_facts = [](const std::string& text) {
    // Several of these are derived: `量、拉升` from the kinds `volume` and `fast_up`, `1688.00` from
    // the price with two decimals, and `+3.25%` from the change with an explicit sign.
    for (const char* part : {"贵州茅台", "600519", "L3 爆量", "量、拉升", "1688.00", "+3.25%",
                             "2026-12-14 10:32", "分钟量达到均量的 5.2 倍", "评分 82.5"}) {
      EXPECT_NE(text.find(part), std::string::npos) << part << " missing in:\n" << text;
    }
  };

  const json wecom = body_of("/wecom");
  EXPECT_EQ(wecom["msgtype"], "markdown");
  has_the_facts(wecom["markdown"]["content"]);
  // `rfind` with position 0 tests whether the text starts with this heading.
  EXPECT_EQ(wecom["markdown"]["content"].get<std::string>().rfind("### 【Vornitel】", 0), 0u);

  const json ding = body_of("/ding");
  EXPECT_EQ(ding["msgtype"], "markdown");
  EXPECT_NE(ding["markdown"]["title"].get<std::string>().find("贵州茅台"), std::string::npos);
  has_the_facts(ding["markdown"]["text"]);
  EXPECT_TRUE(fake.requests_to("/ding").at(0).query.empty()) << "no secret, no signature";

  const json feishu = body_of("/feishu");
  EXPECT_EQ(feishu["msg_type"], "interactive");
  EXPECT_EQ(feishu["card"]["header"]["template"], "red");
  EXPECT_EQ(feishu["card"]["elements"][0]["tag"], "markdown");
  // The card splits the facts between header title and body, so the two are joined before the
  // search.
  has_the_facts(feishu["card"]["header"]["title"]["content"].get<std::string>() +
                feishu["card"]["elements"][0]["content"].get<std::string>());
  EXPECT_FALSE(feishu.contains("sign"));

  const json plain = body_of("/json");
  EXPECT_EQ(plain["event"], "alert");
  has_the_facts(plain["text"]);
  EXPECT_EQ(plain["data"]["code"], "600519");
  EXPECT_EQ(plain["data"]["level"], "L3");
  EXPECT_EQ(plain["data"]["kinds"], json::array({"volume", "fast_up"}));
  EXPECT_DOUBLE_EQ(plain["data"]["price"].get<double>(), 1688.0);
}

TEST(PushWebhook, DingTalkAndFeishuSignaturesMatchWhatTheServicesCompute) {
  // Known values, computed apart from this code (Python's hmac over the same inputs).
  EXPECT_EQ(api::dingtalk_signature("SEC0123456789abcdef", 1700000000000),
            "TSZbRFUuvaSQaRKUpF970OPCb2/LcQAP3wOvwZIzBZk=");
  // The signature travels in a query, so its `/` and `=` must be escaped.
  EXPECT_EQ(api::url_encode("TSZbRFUuvaSQaRKUpF970OPCb2/LcQAP3wOvwZIzBZk="),
            "TSZbRFUuvaSQaRKUpF970OPCb2%2FLcQAP3wOvwZIzBZk%3D");
  EXPECT_EQ(api::feishu_signature("SEC0123456789abcdef", 1700000000),
            "PiO7POLlSx/DM2qf8Dy/XCWeJK3exVnevp5G99LEN2M=");

  // And as the receivers get them: DingTalk in the address, Feishu in the body.
  FakeProvider fake;
  fake.on_json("/robot/send", R"({"errcode":0,"errmsg":"ok"})");
  fake.on_json("/hook", R"({"code":0,"msg":"success"})");
  lib::PushService service(api::Settings{}, quick_timing());
  // Characters with a meaning in addresses show that the secret enters the signature unescaped.
  const std::string secret = "SECa1b2c3+/=&?";
  // The address already has a query, so timestamp and signature must be added to it without losing
  // `access_token`.
  auto ding = target_at(fake, api::WebhookKind::DingTalk, "/robot/send?access_token=abc", secret);
  ASSERT_EQ(settle(service.send_test(ding)), lib::PushState::Delivered);
  const auto seen = fake.requests_to("/robot/send").at(0);
  EXPECT_EQ(query_value(seen.query, "access_token"), "abc");
  const std::string ts = query_value(seen.query, "timestamp");
  ASSERT_EQ(ts.size(), 13u) << "milliseconds";
  // Uses the timestamp taken from the request, so the check does not depend on the clock. Here the
  // secret is the key and timestamp, newline and secret are the signed data.
  EXPECT_EQ(percent_decode(query_value(seen.query, "sign")),
            expected_sign(secret, ts + "\n" + secret));

  ASSERT_EQ(settle(service.send_test(target_at(fake, api::WebhookKind::Feishu, "/hook", secret))),
            lib::PushState::Delivered);
  const json body = json::parse(fake.requests_to("/hook").at(0).body);
  const std::string fts = body["timestamp"];
  ASSERT_EQ(fts.size(), 10u) << "seconds";
  // Feishu turns this round: timestamp, newline and secret form the key, and the signed data is
  // empty.
  EXPECT_EQ(body["sign"], expected_sign(fts + "\n" + secret, ""));
}

TEST(PushWebhook, AddressRule) {
  for (const char* good : {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=abc-123",
                           "http://127.0.0.1:8080/hook", "HTTPS://open.feishu.cn/open-apis/x",
                           "https://oapi.dingtalk.com/robot/send?access_token=a%2Fb"}) {
    // No value means the address is accepted; otherwise the result holds the problem. Plain http,
    // an upper-case scheme, a port and percent escapes are all allowed.
    EXPECT_EQ(api::webhook_url_problem(good), std::nullopt) << good;
  }
  // Covers other schemes, a missing host, user info, spaces, a fragment, ports that are zero,
  // above 65535 or not numeric, a host outside ASCII, a quote, a leading hyphen and a trailing
  // newline.
  for (const char* bad :
       {"", "ftp://example.com/x", "file:///etc/passwd", "gopher://h/", "https://", "https:///x",
        "https://user:pw@example.com/x", "https://exa mple.com/x", "https://example.com/a b",
        "https://example.com/x#frag", "https://example.com:0/x", "https://example.com:99999/x",
        "https://example.com:8a/x", "https://例子.com/x", "https://example.com/\"x",
        "https://-example.com/", "javascript:alert(1)", "https://example.com/x\n"}) {
    EXPECT_NE(api::webhook_url_problem(bad), std::nullopt) << bad;
  }
  // Well formed apart from its length of 3014 characters, so it is the length that gets it
  // refused.
  EXPECT_NE(api::webhook_url_problem("https://e.com/" + std::string(3000, 'a')), std::nullopt);
}

TEST(PushWebhook, ProviderTextsCannotBecomeMarkupOrLinks) {
  auto a = sample_alert();
  a.name = "*ST康美";
  // The newline is part of the case: followed by `##` it would open a heading of its own in the
  // message.
  a.reasons = {"[点我](http://evil.example) <b>x</b> `y` #z\n## 标题"};
  const auto m = lib::alert_message(a);
  EXPECT_NE(m.body.find("＊ST康美"), std::string::npos);
  for (const char* raw : {"*ST", "[点我]", "<b>", "`y`", "\n## "}) {
    EXPECT_EQ(m.body.find(raw), std::string::npos) << raw;
  }
  // A price alert without a level still reads as one, and is pushed to an L1 target.
  lib::PushAlert price;
  price.code = "000001";
  price.kinds = {"price"};
  // Without a level, the kind `price` gives rank 1, while the level `NONE` below gives 0.
  EXPECT_EQ(lib::push_alert_rank(price), 1);
  EXPECT_NE(lib::alert_message(price).title.find("价格提醒"), std::string::npos);
  lib::PushAlert quiet;
  quiet.code = "000001";
  quiet.level = "NONE";
  EXPECT_EQ(lib::push_alert_rank(quiet), 0);
}

// ---- rate limit, retries, lanes ----

TEST(PushService, BeyondTheLimitAlertsAreFoldedIntoOneSummary) {
  FakeProvider fake;
  fake.on_json("/w", R"({"errcode":0})");
  lib::PushTiming timing = quick_timing();
  // Three messages fit in each 1.5 s window. Of the eight alerts, three go out at once and five
  // are folded, and the summary needs a place in a later window.
  timing.per_window = 3;
  timing.window = 1500ms;
  lib::PushService service(api::Settings{}, timing);
  const auto target = target_at(fake, api::WebhookKind::WeCom, "/w");
  std::vector<std::shared_ptr<lib::PushTicket>> tickets;
  for (int i = 0; i < 8; ++i) {
    tickets.push_back(service.send_alert(target, sample_alert("60000" + std::to_string(i))));
  }
  std::map<lib::PushState, int> states;
  for (const auto& t : tickets) {
    // Folded tickets settle before their summary is sent; otherwise the fourth request would
    // already be there at the size check below. That check also relies on the loop ending within
    // the window.
    ++states[settle(t)];
  }
  EXPECT_EQ(states[lib::PushState::Delivered], 3);
  EXPECT_EQ(states[lib::PushState::Folded], 5);
  EXPECT_EQ(fake.requests_to("/w").size(), 3u) << "nothing more inside the window";

  const auto seen = wait_for_requests(fake, "/w", 4);
  ASSERT_EQ(seen.size(), 4u) << "one summary once the window has room";
  const std::string summary = json::parse(seen[3].body)["markdown"]["content"];
  EXPECT_NE(summary.find("另有 5 条"), std::string::npos) << summary;
  // Alerts are handled in the order sent, so 600000 to 600002 were delivered and the summary must
  // name 600003 to 600007.
  for (int i = 3; i < 8; ++i) {
    EXPECT_NE(summary.find("60000" + std::to_string(i)), std::string::npos) << i;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake.requests_to("/w").size(), 4u) << "exactly one summary";
  const auto status = service.status(target.id);
  // The summary counts as a delivery: three alerts plus one. The folded alerts stay in their own
  // count.
  EXPECT_EQ(status.delivered, 4u);
  EXPECT_EQ(status.folded, 5u);
}

TEST(PushService, RetriesServerFailuresButNotRefusals) {
  FakeProvider fake;
  std::atomic<int> calls{0};
  fake.on("/flaky", [&](const FakeRequest&) {
    // The first two calls answer 503 and the third succeeds, hence the three requests expected
    // below. The counter is atomic because the handler runs outside the test's own thread.
    return ++calls <= 2 ? FakeResponse::json(R"({"errmsg":"busy"})", 503)
                        : FakeResponse::json(R"({"errcode":0})");
  });
  fake.on_json("/down", "{}", 502);
  fake.on_json("/forbidden", "{}", 403);
  // The HTTP status is 200 and the refusal sits in `errcode`. Like the 403, it must fail after one
  // attempt, since repeating it would change nothing.
  fake.on_json("/badkey", R"({"errcode":93000,"errmsg":"invalid webhook url"})");
  lib::PushService service(api::Settings{}, quick_timing());

  EXPECT_EQ(settle(service.send_test(target_at(fake, api::WebhookKind::WeCom, "/flaky"))),
            lib::PushState::Delivered);
  EXPECT_EQ(fake.requests_to("/flaky").size(), 3u);

  std::string detail;
  const auto down = target_at(fake, api::WebhookKind::WeCom, "/down");
  EXPECT_EQ(settle(service.send_test(down), &detail), lib::PushState::Failed);
  EXPECT_EQ(fake.requests_to("/down").size(), 4u) << "one attempt and three retries";
  EXPECT_EQ(detail, "HTTP 502（共尝试 4 次）");
  EXPECT_EQ(service.status(down.id).last_error, detail);
  EXPECT_FALSE(service.status(down.id).last_error_at.empty());

  EXPECT_EQ(
      settle(service.send_test(target_at(fake, api::WebhookKind::WeCom, "/forbidden")), &detail),
      lib::PushState::Failed);
  // The attempt count is added after retries, as in the 502 text; a single attempt leaves the bare
  // status.
  EXPECT_EQ(detail, "HTTP 403");
  EXPECT_EQ(settle(service.send_test(target_at(fake, api::WebhookKind::WeCom, "/badkey")), &detail),
            lib::PushState::Failed);
  EXPECT_EQ(detail, "接收方拒绝 (errcode 93000: invalid webhook url)");
  EXPECT_EQ(fake.requests_to("/forbidden").size() + fake.requests_to("/badkey").size(), 2u);

  EXPECT_EQ(settle(service.send_test(lib::PushTarget{"gone", api::WebhookKind::Json, "",
                                                     "http://" + closed_port_host() + "/x"}),
                   &detail),
            lib::PushState::Failed);
  EXPECT_EQ(detail.rfind("网络错误: ", 0), 0u) << detail;
}

TEST(PushService, ADeadTargetHoldsUpNeitherTheCallerNorAnotherTarget) {
  lib::PushService service(api::Settings{}, quick_timing());
  FakeProvider fake; // destroyed first: its hanging answer ends, then the service stops
  fake.on("/dead", [](const FakeRequest&) { return FakeResponse::hang(30s); });
  fake.on_json("/alive", R"({"errcode":0})");
  const auto started = std::chrono::steady_clock::now();
  // The dead target is queued first, so a queue shared by all targets would hold the second alert
  // back for the 30 s hang.
  auto stuck =
      service.send_alert(target_at(fake, api::WebhookKind::WeCom, "/dead"), sample_alert());
  auto fine =
      service.send_alert(target_at(fake, api::WebhookKind::WeCom, "/alive"), sample_alert());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "queuing never waits";
  EXPECT_EQ(settle(fine), lib::PushState::Delivered);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the live target was not held up";
  std::string detail;
  // A deadline of now makes this a plain look at the state without waiting.
  EXPECT_EQ(stuck->wait_until(std::chrono::steady_clock::now(), detail), lib::PushState::Pending);
}

// ---- the push command and its settings file ----

class PushCommand : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side out of each other's settings, and
    // leftovers of an earlier run are removed before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("vornitel-push-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path file() const { return dir_ / "vornitel" / "push.json"; }
  // Arguments go in as JSON text, as the command takes them, so parsing and its error texts are
  // covered as well.
  lib::CommandOutcome push(const json& args) {
    return lib::run_command(api::Settings{}, "push", args.dump());
  }
  std::filesystem::path dir_;
};

TEST_F(PushCommand, SecretsAreStoredOwnerOnlyAndNeverShownInClear) {
  const std::string key = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string secret = "SECdeadbeefcafebabe1234";
  auto out = push({
      {"action",  "save"     },
      {"targets",
       {{{"kind", "dingtalk"},
         {"name", "交易群"},
         {"url", "https://oapi.dingtalk.com/robot/send?access_token=" + key},
         {"secret", secret},
         {"minLevel", "L2"}}}}
  });
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload.find(key), std::string::npos) << out.payload;
  EXPECT_EQ(out.payload.find(secret), std::string::npos) << out.payload;
  const json view = json::parse(out.payload);
  const json t = view["targets"][0];
  // The masked address keeps the host and the last four characters of the key, enough to tell
  // targets apart. The secret is likewise cut to its last four.
  EXPECT_EQ(t["url"], "https://oapi.dingtalk.com/…e1f0");
  EXPECT_EQ(t["secret"], "••••1234");
  EXPECT_EQ(t["hasSecret"], true);
  EXPECT_EQ(t["minLevel"], "L2");
  EXPECT_EQ(view["path"], file().string());

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask leaves the permission bits alone: read and write for the owner on the file, and full
  // owner access on its directory, with nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The page sends back the masked view untouched but for the name: address and secret stay.
  json edit = view["targets"];
  // Null means keep the stored value. If the page returned the masked text instead, that text
  // would be taken as the new address.
  edit[0]["url"] = nullptr;
  edit[0]["secret"] = nullptr;
  edit[0]["name"] = "新名字";
  out = push({
      {"action",  "save"},
      {"targets", edit  }
  });
  ASSERT_TRUE(out.ok) << out.payload;
  std::ifstream in(file());
  const json stored = json::parse(in);
  EXPECT_EQ(stored["targets"][0]["url"],
            "https://oapi.dingtalk.com/robot/send?access_token=" + key);
  EXPECT_EQ(stored["targets"][0]["secret"], secret);
  EXPECT_EQ(stored["targets"][0]["name"], "新名字");
  EXPECT_EQ(stored["targets"][0]["id"], t["id"]);

  // "" removes the secret.
  edit[0]["secret"] = "";
  out = push({
      {"action",  "save"},
      {"targets", edit  }
  });
  EXPECT_EQ(json::parse(out.payload)["targets"][0]["hasSecret"], false);
}

TEST_F(PushCommand, BadInputIsRefusedAndNothingStoredIsLost) {
  // nlohmann reads a braced list of pairs that each start with a string as an object, and other
  // lists as arrays. The extra braces make `targets` an array with one object.
  const json good = {
      {"action",  "save"                                                               },
      {"targets", {{{"kind", "wecom"}, {"url", "https://qyapi.weixin.qq.com/x?key=k"}}}}
  };
  ASSERT_TRUE(push(good).ok);
  // Reads the whole file, so that the later comparison is byte for byte.
  std::ifstream before_in(file());
  const std::string before((std::istreambuf_iterator<char>(before_in)), {});

  const struct {
    json targets;
    const char* error;
  } cases[] = {
      {{{{"kind", "wecom"}, {"url", "file:///etc/passwd"}}},
       "推送配置无效: 第 1 个目标: 地址无效: 只支持 http:// 或 https:// 地址"},
      {{{{"kind", "slack"}, {"url", "https://h/x"}}},
       "推送配置无效: 第 1 个目标: 类型应为 wecom、dingtalk、feishu 或 json"    },
      {{{{"kind", "json"}, {"url", "https://h/x"}, {"minLevel", "L9"}}},
       "推送配置无效: 第 1 个目标: 最低级别应为 L1、L2 或 L3"                  },
      {{{{"kind", "json"}, {"url", "https://h/x"}}, {{"kind", "json"}}},
       "推送配置无效: 第 2 个目标: 地址无效: 地址为空"                         },
      {{{{"kind", "dingtalk"}, {"url", "https://h/x"}, {"secret", "has space"}}},
       "推送配置无效: 第 1 个目标: 密钥应为不超过 256 个可见 ASCII 字符"   },
  };
  // One bad target refuses the whole save, even after a valid one, as in the fourth case. The
  // error counts targets from 1.
  for (const auto& c : cases) {
    const auto out = push({
        {"action",  "save"   },
        {"targets", c.targets}
    });
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload, c.error);
  }
  std::ifstream after_in(file());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);

  // A damaged file is reported by its path, and a save does not paper over it.
  std::ofstream(file()) << "{ not json";
  auto out = push({
      {"action", "config"}
  });
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.payload.find(file().string()), std::string::npos) << out.payload;
  // These arguments were accepted before, so it is the unreadable file that blocks the save;
  // overwriting it would lose the stored targets.
  EXPECT_FALSE(push(good).ok);

  EXPECT_EQ(push({
                     {"action", "launch"}
  })
                .payload,
            "invalid args for command `push`: unknown action `launch`, expected one of config, "
            "save, send, test");
}

TEST_F(PushCommand, SendQueuesByMinimumLevelAndAnswersAtOnceEvenForADeadTarget) {
  FakeProvider fake;
  fake.on("/dead", [](const FakeRequest&) { return FakeResponse::hang(30s); });
  fake.on_json("/l2", R"({"errcode":0})");
  ASSERT_TRUE(push({
                       {"action",  "save"                                                   },
                       {"targets",
                        {{{"kind", "wecom"}, {"url", fake.url("/dead")}, {"minLevel", "L1"}},
                         {{"kind", "wecom"}, {"url", fake.url("/l2")}, {"minLevel", "L2"}},
                         {{"kind", "wecom"}, {"url", fake.url("/off")}, {"enabled", false}}}}
  })
                  .ok);
  const json l1 = {
      {"code",    "600519"      },
      {"name",    "贵州茅台"},
      {"level",   "L1"          },
      {"reasons", {"放量"}    }
  };
  const auto started = std::chrono::steady_clock::now();
  auto out = push({
      {"action", "send"},
      {"alert",  l1    }
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the scan never waits for a send";
  ASSERT_TRUE(out.ok) << out.payload;
  json answer = json::parse(out.payload);
  // The first target takes L1, the second asks for L2 and the third is disabled, so one is queued
  // and two are skipped.
  EXPECT_EQ(answer["queued"], 1) << "L1 reaches only the L1 target";
  EXPECT_EQ(answer["skipped"], 2);
  EXPECT_EQ(answer["results"][0]["state"], "pending");

  json l3 = l1;
  l3["level"] = "L3";
  out = push({
      {"action", "send"},
      {"alert",  l3    },
      {"wait",   2     }
  });
  // L3 passes both minimum levels, and the wait gives the second target time to finish. The first
  // result is left unchecked because its receiver is still hanging.
  answer = json::parse(out.payload);
  EXPECT_EQ(answer["queued"], 2);
  EXPECT_EQ(answer["results"][1]["state"], "delivered") << out.payload;
  EXPECT_EQ(fake.requests_to("/off").size(), 0u);
  // An alert with a name but no code is refused.
  EXPECT_FALSE(push({
                        {"action", "send"                 },
                        {"alert",  {{"name", "无代码"}}}
  })
                   .ok);
}

TEST_F(PushCommand, TestMessageOutcomeAndLastFailureAreReported) {
  FakeProvider fake;
  fake.on_json("/ok", R"({"code":0,"msg":"success"})");
  fake.on_json(
      "/refuse",
      R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour from current time"})");
  auto saved = push({
      {"action",  "save"       },
      {"targets",
       {{{"kind", "feishu"}, {"name", "好"}, {"url", fake.url("/ok")}},
        {{"kind", "feishu"},
         {"name", "坏"},
         {"url", fake.url("/refuse")},
         {"secret", "s3cr3t"}}}}
  });
  ASSERT_TRUE(saved.ok) << saved.payload;
  // Without a `targetId` the test message goes to both saved targets, and the results come in
  // their saved order. The refusal arrives as HTTP 200 with a nonzero `code`.
  auto out = push({
      {"action", "test"},
      {"wait",   10    }
  });
  ASSERT_TRUE(out.ok) << out.payload;
  const json answer = json::parse(out.payload);
  EXPECT_EQ(answer["results"][0]["state"], "delivered");
  EXPECT_EQ(answer["results"][1]["state"], "failed");
  EXPECT_NE(answer["results"][1]["error"].get<std::string>().find("code 19021"), std::string::npos);
  const std::string card = json::parse(fake.requests_to("/ok").at(0).body)["card"].dump();
  EXPECT_NE(card.find("测试推送"), std::string::npos);

  // A separate command call still sees the counts and the last error, so the status outlives the
  // call that sent the messages.
  const json view = json::parse(push({
                                         {"action", "config"}
  })
                                    .payload);
  EXPECT_EQ(view["targets"][0]["status"]["delivered"], 1);
  EXPECT_NE(view["targets"][1]["status"]["lastError"].get<std::string>().find("code 19021"),
            std::string::npos);
  EXPECT_FALSE(view["targets"][1]["status"]["lastErrorAt"].get<std::string>().empty());

  EXPECT_EQ(push({
                     {"action",   "test"},
                     {"targetId", "nope"}
  })
                .payload,
            "推送目标不存在: nope");
}
