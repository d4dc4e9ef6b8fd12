// Minute data: running totals into per-minute bars, row and layout leniency, the trading day,
// and the request with its two failure texts against a loopback fake.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "api/minute.h"
#include "core_test_util.h"
#include "support/fake_provider.h"

namespace {

using nlohmann::json;
using vornitel::api::read_minute_answer;
using vornitel::models::MinuteBar;
using vornitel::testing::FakeProvider;
using vornitel::testing::FakeResponse;

// Feeds small JSON answers to `read_minute_answer` and compares the bars, date and previous close
// it returns, then runs `fetch_minute_data` against a loopback HTTPS server. The parsing tests
// hand over parsed text and check bars with `expect_bars`; the table-driven ones trace each case,
// so a failure shows which input broke. The `MinuteFetch` tests register an answer first, fetch
// next, and then inspect the requests the server recorded.
constexpr const char* MINUTE_PATH = "/appstock/app/minute/query";

// An answer for sh600519 whose minute array is `rows` (a JSON array text).
json answer_with_rows(const std::string& rows) {
  // The tail closes the four objects opened before the rows: inner `data`, the `sh600519` member,
  // outer `data` and the root. `rows` must be a complete JSON value, or `json::parse` throws.
  return json::parse(R"({"data":{"sh600519":{"data":{"data":)" + rows + "}}}}");
}

struct Bar {
  std::string time;
  double price;
  double volume;
  double amount;
};

std::vector<Bar> plain(const std::vector<MinuteBar>& bars) {
  std::vector<Bar> out;
  for (const auto& b : bars) {
    out.push_back({b.time, b.price, b.volume, b.amount});
  }
  return out;
}

// The size check has to be fatal: it leaves this helper before the loop could index past a shorter
// `got`. It does not end the calling test, which goes on with its next check. Doubles are compared
// within a few units in the last place, and infinity equals infinity.
void expect_bars(const std::vector<MinuteBar>& got, const std::vector<Bar>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].time, want[i].time);
    EXPECT_DOUBLE_EQ(got[i].price, want[i].price);
    EXPECT_DOUBLE_EQ(got[i].volume, want[i].volume);
    EXPECT_DOUBLE_EQ(got[i].amount, want[i].amount);
  }
}

TEST(MinuteAnswer, RunningTotalsBecomeMinuteBars) {
  const auto data = read_minute_answer(
      json::parse(vornitel::testing::read_fixture("tencent_minute_running_totals.json")), "600519");
  EXPECT_EQ(data.date, "20261214");
  expect_bars(data.bars, {
                             {"09:30", 12.34, 1000, 123400},
                             {"09:31", 12.35, 500,  6175  }
  });
}

TEST(MinuteAnswer, RowRules) {
  // `what` is the trace shown on failure, `rows` the JSON array text for `answer_with_rows`, and
  // `bars` the complete expected result in order.
  struct Row {
    const char* what;
    std::string rows;
    std::vector<Bar> bars;
  };
  // Rows carry running totals, so a bar is the difference from the last totals. In the first case
  // volume stays at 100 while turnover goes to 1500; no bar results, yet 09:32 gets 2000 - 1500 =
  // 500. In the second case the short row is ignored, so 09:32 gets 2000 - 1000 = 1000. In the
  // third, `x` resets the volume total to 0, so 09:32 gets 150 - 0 = 150.
  const Row rows[] = {
      {"an unchanged volume total gives no bar but moves the totals on",
       R"(["0930 10 100 1000","0931 10.1 100 1500","0932 10.2 150 2000"])",                             {{"09:30", 10, 100, 1000}, {"09:32", 10.2, 50, 500}}                        },
      {"a row of three fields is skipped and leaves the totals",
       R"(["0930 10 100 1000","0931 10.1 200","0932 10.2 150 2000"])",                                  {{"09:30", 10, 100, 1000}, {"09:32", 10.2, 50, 1000}}                       },
      {"an unreadable volume total reads as 0: no bar, and the next minute gets its whole total",
       R"(["0930 10 100 1000","0931 10.1 x 1500","0932 10.2 150 2000"])",                               {{"09:30", 10, 100, 1000}, {"09:32", 10.2, 150, 500}}                       },
      {"a falling turnover total gives amount 0",
       R"(["0930 10 100 1000","0931 10.1 150 900"])",                                                   {{"09:30", 10, 100, 1000}, {"09:31", 10.1, 50, 0}}                          },
      {"a falling volume total gives no bar",
       R"(["0930 10 100 1000","0931 10.1 90 1100"])",                                                   {{"09:30", 10, 100, 1000}}                                                  },
      {"times other than four bytes are kept as sent",
       R"(["930 10 100 1000","09:31 10 200 2000","09310 10 300 3000"])",                                {{"930", 10, 100, 1000}, {"09:31", 10, 100, 1000}, {"09310", 10, 100, 1000}}},
      {"a four-byte time is not cut inside a character",
       R"(["0é1 10 100 1000","é12 10 200 2000"])",                                                    {{"0é1", 10, 100, 1000}, {"é:12", 10, 100, 1000}}                         },
      {"runs of white space, tabs, ideographic spaces; extra fields ignored",
       R"(["  0930 \t 10   100 1000 extra 7 ","0931　10.5　200　3000"])",                            {{"09:30", 10, 100, 1000}, {"09:31", 10.5, 100, 2000}}                      },
      {"elements that are not texts are skipped",
       R"([null, 5, ["0930 10 100 1000"], {"a":1}, "0931 10 100 1000"])",                               {{"09:31", 10, 100, 1000}}                                                  },
      {"number forms: sign, exponent; an unreadable price is 0",
       R"(["0930 +1e1 1e2 1.5e3","0931 abc 2e2 2e3"])",                                                 {{"09:30", 10, 100, 1500}, {"09:31", 0, 100, 500}}                          },
      {"out-of-range numbers: overflow to infinity, underflow to zero",
       R"(["0930 1e-400 1e400 1000"])",                                                                 {{"09:30", 0, std::numeric_limits<double>::infinity(), 1000}}               },
      {"an empty array",                                                                          "[]", {}                                                                          },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The colon goes after the second byte of a four-byte time. In UTF-8 `é` takes two bytes, so
    // `0é1` and `é12` both have four; the split would fall inside `é` in the first, which stays
    // whole, and after it in the second, giving `é:12`.
    expect_bars(read_minute_answer(answer_with_rows(r.rows), "600519").bars, r.bars);
  }
}

TEST(MinuteAnswer, OtherLayoutsGiveNoBars) {
  // Each text is valid JSON that lacks an array at `data.sh600519.data.data`. Such layouts must
  // give an empty result and not an exception, including where `data` or the root is an array and
  // has no members to look up.
  const char* answers[] = {
      R"({})",
      R"({"code":-1,"msg":"param error"})",
      R"({"data":{"sz600519":{"data":{"data":["0930 10 100 1000"]}}}})", // wrong prefix
      R"({"data":{"sh600519":{"data":{"data":"0930 10 100 1000"}}}})",   // not an array
      R"({"data":{"sh600519":{"data":[]}}})",
      R"({"data":[]})",
      R"([1,2])",
  };
  for (const char* a : answers) {
    SCOPED_TRACE(a);
    const auto data = read_minute_answer(json::parse(a), "600519");
    EXPECT_TRUE(data.bars.empty());
    EXPECT_EQ(data.date, "");
  }
}

TEST(MinuteAnswer, MemberUsesThePrefixOfTheCode) {
  // Two members with different prices show which one was read: 10 belongs to `bj920001`, 11 to
  // `sz000001`. Code 920001 must lead to the `bj` member.
  const auto data = read_minute_answer(
      json::parse(R"({"data":{"bj920001":{"data":{"date":"20261214","data":["0930 10 100 1000"]}},)"
                  R"("sz000001":{"data":{"data":["0930 11 100 1000"]}}}})"),
      "920001");
  expect_bars(data.bars, {
                             {"09:30", 10, 100, 1000}
  });
  EXPECT_EQ(data.date, "20261214");
  // The same reader must pick `sz` for 000001. Here the date is a JSON number, which costs the
  // date but not the bars.
  const auto sz = read_minute_answer(
      json::parse(
          R"({"data":{"sz000001":{"data":{"data":["0930 11 100 1000"],"date":20261214}}}})"),
      "000001");
  expect_bars(sz.bars, {
                           {"09:30", 11, 100, 1000}
  });
  EXPECT_EQ(sz.date, ""); // a date that is not text is not a date
}

TEST(MinuteAnswer, PreviousCloseFromTheQuote) {
  // The quote beside the minutes: market, name, code, price, previous close, ...
  struct Row {
    // JSON text for the `qt` member, spliced in beside the minute rows.
    std::string qt;
    // Expected result, where 0 stands for no usable previous close.
    double prev_close;
  };
  // The previous close is the element at index 4, so five elements are enough and three are not.
  // It must be text holding a number above zero: `0.00`, `-3`, `-` and the bare number 1500 all
  // end as 0.
  const Row rows[] = {
      {R"({"sh600519":["1","贵州茅台","600519","1523.50","1500.00","1501.00"]})", 1500.0},
      {R"({"sh600519":["1","贵州茅台","600519","1523.50","1500.00"]})",           1500.0},
      {R"({"sh600519":["1","贵州茅台","600519"]})",                               0     }, // too short
      {R"({"sh600519":["1","贵州茅台","600519","1523.50","-"]})",                 0     }, // no number
      {R"({"sh600519":["1","贵州茅台","600519","1523.50","0.00"]})",              0     },
      {R"({"sh600519":["1","贵州茅台","600519","1523.50","-3"]})",                0     },
      {R"({"sh600519":["1","贵州茅台","600519","1523.50",1500]})",                0     }, // not text
      {R"({"sz600519":["1","贵州茅台","600519","1523.50","1500.00"]})",           0     }, // other code
      {R"([])",                                                                       0     },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.qt);
    const auto data = read_minute_answer(
        json::parse(R"({"data":{"sh600519":{"data":{"data":["0930 1523.5 100 1000"]},"qt":)" +
                    r.qt + "}}}"),
        "600519");
    EXPECT_DOUBLE_EQ(data.prev_close, r.prev_close);
    // The minute row is the same in each case, so a bad quote must not cost the bar.
    EXPECT_EQ(data.bars.size(), 1u);
  }
}

// Gives each test its own HTTPS server and matching settings. GoogleTest builds a new fixture
// object per test, so recorded requests and registered answers do not carry over.
class MinuteFetch : public ::testing::Test {
protected:
  FakeProvider fake{FakeProvider::Scheme::Https};
  vornitel::api::Settings settings() const {
    auto s = vornitel::testing::settings_for(fake.host());
    // The server's certificate authority has to be handed to the client, or certificate
    // verification on the loopback connection would have nothing to accept it by.
    s.ca_bundle = fake.ca_bundle();
    return s;
  }
};

TEST_F(MinuteFetch, SendsThePrefixedCodeAndReadsTheAnswer) {
  fake.on_json(MINUTE_PATH, vornitel::testing::read_fixture("tencent_minute_running_totals.json"));
  const auto got = vornitel::api::fetch_minute_data(settings(), "600519");
  // Fatal, because `got->` below needs a value; the error text is printed if there is none.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->date, "20261214");
  EXPECT_EQ(got->bars.size(), 2u);
  const auto seen = fake.requests_to(MINUTE_PATH);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].query, "code=sh600519");
}

TEST_F(MinuteFetch, CodeIsPercentEncodedInTheQuery) {
  // The member name is the prefixed code exactly as given, with `&`, `=` and `#` unescaped, since
  // the lookup in the answer does not use the encoded form.
  fake.on_json(MINUTE_PATH, R"({"data":{"sz1&x=2#":{"data":{"data":["0930 10 100 1000"]}}}})");
  const auto got = vornitel::api::fetch_minute_data(settings(), "1&x=2#");
  ASSERT_TRUE(got) << got.error();
  const auto seen = fake.requests_to(MINUTE_PATH);
  ASSERT_EQ(seen.size(), 1u);
  // Left raw, `&` would start a second parameter and `#` would end the query as a fragment.
  // Encoded, they become `%26` and `%23`, and `=` becomes `%3D`, so the whole code stays one
  // value.
  EXPECT_EQ(seen[0].query, "code=sz1%26x%3D2%23");
  EXPECT_EQ(got->bars.size(), 1u); // the member is still looked up with the raw code
}

TEST_F(MinuteFetch, ErrorStatusWithJsonIsReadNormally) {
  fake.on_json(MINUTE_PATH, vornitel::testing::read_fixture("tencent_minute_running_totals.json"),
               500);
  // The HTTP status does not decide the outcome here: a 500 whose body is a readable answer gives
  // the same two bars as a 200.
  const auto got = vornitel::api::fetch_minute_data(settings(), "600519");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bars.size(), 2u);
}

TEST_F(MinuteFetch, FailureTexts) {
  // A page that is not JSON arrives without a transport error, so it must be reported with the
  // parsing text.
  fake.on(MINUTE_PATH, [](const vornitel::testing::FakeRequest&) {
    return FakeResponse::html("<html>busy</html>");
  });
  const auto html = vornitel::api::fetch_minute_data(settings(), "600519");
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("解析腾讯分时失败: ")) << html.error();

  // A body that breaks off before its end also falls under the parsing text, not the request text,
  // although the transfer itself went wrong.
  fake.on(MINUTE_PATH, [](const vornitel::testing::FakeRequest&) {
    return FakeResponse::cut_short(R"({"data":{"sh600519":{}}})", 5);
  });
  const auto cut = vornitel::api::fetch_minute_data(settings(), "600519");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("解析腾讯分时失败: ")) << cut.error();

  // Nothing listens on this port, so the connection fails before any answer exists. This is the
  // case that gets the request text.
  auto refused = vornitel::testing::settings_for(vornitel::testing::closed_port_host());
  const auto down = vornitel::api::fetch_minute_data(refused, "600519");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("请求腾讯分时失败: ")) << down.error();
  // The message must be longer than its prefix, so that the cause follows it.
  EXPECT_GT(down.error().size(), std::string("请求腾讯分时失败: ").size());
}

} // namespace
