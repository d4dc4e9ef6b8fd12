// daily_bars and minute_bars, the two commands behind the page's charts: decoding through the
// dispatch, round trips against loopback providers, error texts shared with analyze_stock and
// detect_track, and vornitel-cli's contract.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/kline.h"
#include "core_test_util.h"
#include "daily_fake.h"
#include "lib/commands.h"
#include "support/fake_provider.h"
#include "support/subprocess.h"

using namespace vornitel;
using namespace vornitel::testing;
using nlohmann::json;

namespace {

// Drives the two chart commands through lib::run_command against loopback fakes or a closed port,
// and compares the answer with exact JSON or error text. A test registers a canned answer on a
// fake, builds a Settings with that fake's host (and its CA bundle when it speaks HTTPS), runs the
// command, then reads back the requests the fake recorded. Re-registering a path swaps the answer
// for the calls that follow, so one fake can serve several cases in a row. The last test repeats
// the trip through the CLI binary, where hosts are handed over in environment variables instead of
// a Settings.
constexpr const char* TX_MINUTE_PATH = "/appstock/app/minute/query";
constexpr const char* TX_KLINE_PATH = "/appstock/app/fqkline/get";

// Lets a test tell a decoding error from a fetch error without a real provider: a call whose
// arguments are accepted goes on to a refused connection and comes back with a provider error
// text.
api::Settings offline() { return settings_for(closed_port_host()); }

// A Tencent minute answer for a Shanghai `code` on `date` with the given rows (running totals).
std::string minute_answer(const std::string& date, const std::vector<std::string>& rows,
                          const std::string& code = "600519") {
  // Joins the rows as quoted JSON strings, with a comma before each one but the first: rows a and
  // b give "a","b". No rows leave the list blank, which makes the valid empty array [] in the
  // answer.
  std::string list;
  for (const auto& r : rows) {
    list += (list.empty() ? "\"" : ",\"") + r + "\"";
  }
  // The pieces are spliced in unescaped, so rows, date and code must not contain quotes or
  // backslashes. The key is always sh plus the code, so only codes that the command maps to
  // Shanghai find their data here.
  return R"({"code":0,"data":{"sh)" + code + R"(":{"data":{"data":[)" + list + R"(],"date":")" +
         date + R"("}}}})";
}

} // namespace

TEST(ChartCommands, ArgumentErrorsAndIgnoredKeys) {
  struct Row {
    const char* command;
    const char* args;
    const char* error; // nullptr: decoding passes and the (offline) fetch fails instead
  };
  // Both commands report a missing or null code differently: an absent key has its own sentence,
  // while null counts as a value of the wrong type. For count, -1 is an invalid value because it
  // is an integer outside usize, whereas 2.5 and "9" are invalid types.
  const Row rows[] = {
      {"daily_bars",  R"({})",                                     "command daily_bars missing required key code" },
      {"daily_bars",  R"({"code":null})",
       "invalid args `code` for command `daily_bars`: invalid type: null, expected a string"                      },
      {"daily_bars",  R"({"code":"600519","count":-1})",
       "invalid args `count` for command `daily_bars`: invalid value: integer `-1`, expected "
       "usize"                                                                                                    },
      {"daily_bars",  R"({"code":"600519","count":2.5})",
       "invalid args `count` for command `daily_bars`: invalid type: floating point `2.5`, "
       "expected usize"                                                                                           },
      {"daily_bars",  R"({"code":"600519","count":"9"})",
       "invalid args `count` for command `daily_bars`: invalid type: string \"9\", expected usize"                },
      {"minute_bars", R"({})",                                     "command minute_bars missing required key code"},
      {"minute_bars", R"({"code":600519})",
       "invalid args `code` for command `minute_bars`: invalid type: integer `600519`, expected a "
       "string"                                                                                                   },
 // Unknown keys and null optionals are no errors.
      {"daily_bars",  R"({"code":"600519","count":null,"top":3})", nullptr                                        },
      {"minute_bars", R"({"code":"600519","count":5,"name":1})",   nullptr                                        },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.command) + " " + r.args);
    const auto out = lib::run_command(offline(), r.command, r.args);
    EXPECT_FALSE(out.ok);
    // A null error marks arguments that must be accepted. The call still fails, since the host is
    // unreachable, so success of the decoding shows only in the wording of the failure.
    if (r.error != nullptr) {
      EXPECT_EQ(out.payload, r.error);
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test. Both commands
      // ask Tencent last or solely, which is why one shared prefix fits daily and minute calls
      // alike.
      EXPECT_EQ(out.payload.rfind("请求腾讯", 0), 0u) << out.payload; // the fetch ran
    }
  }
}

TEST(DailyBarsCommand, TheBarsAnalyzeStockUsesOldestFirst) {
  FakeProvider em;
  em.on_json(EM_KLINE_PATH, read_fixture("eastmoney_kline_600519_260_bars.json"));
  api::Settings s = settings_for(em.host());
  // With the Tencent host closed, the bars can come only from the Eastmoney fake, so a silent
  // switch to the fallback would show up as a failure.
  s.tx_kline_host = closed_port_host();

  const auto out = lib::run_command(s, "daily_bars", R"({"code":"600519"})");
  ASSERT_TRUE(out.ok) << out.payload;
  const json bars = json::parse(out.payload);
  // Fetches again directly with 260, the count the command is expected to use when none is given.
  // This is a second request to the fake and matters for the request numbering further down.
  const auto fetched = api::fetch_ohlcv_by_code(s, "600519", 260);
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_EQ(bars.size(), fetched->size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto& b = (*fetched)[i];
    // A parsed json object keeps its members sorted by key, so this comparison proves the values
    // but says nothing about the order in which they were written. The raw payload is checked for
    // that afterwards.
    EXPECT_EQ(bars[i], json({
                           {"date",   b.date  },
                           {"open",   b.open  },
                           {"close",  b.close },
                           {"high",   b.high  },
                           {"low",    b.low   },
                           {"volume", b.volume}
    }))
        << i;
  }
  // Members in the chart's order, as in the provider's row: date, open, close, high, low, volume.
  EXPECT_EQ(out.payload.rfind(R"([{"date":"2023-05-04","open":1644.54,"close":1622.92,)"
                              R"("high":1645.94,"low":1607.86,"volume":27297.0},)",
                              0),
            0u)
      << out.payload.substr(0, 120);
  // Dates in year-month-day form with leading zeros sort as text in calendar order, so a plain
  // string comparison is enough to show that the oldest bar comes first.
  EXPECT_LT(bars.front()["date"].get<std::string>(), bars.back()["date"].get<std::string>());

  const auto few = lib::run_command(s, "daily_bars", R"({"code":"600519","count":30})");
  ASSERT_TRUE(few.ok) << few.payload;
  // Three requests are expected in call order: the default command, the direct fetch, and the
  // command with count 30. Index 1 belongs to the direct fetch and is not inspected.
  const auto seen = em.requests_to(EM_KLINE_PATH);
  ASSERT_EQ(seen.size(), 3u);
  // The ampersands on both sides pin the whole number; without the closing one, a limit of 2600
  // would match too.
  EXPECT_NE(seen[0].query.find("&lmt=260&"), std::string::npos) << seen[0].query;
  EXPECT_NE(seen[2].query.find("&lmt=30&"), std::string::npos) << seen[2].query;
}

TEST(DailyBarsCommand, TencentFallbackAndErrorTexts) {
  FakeProvider em;
  // Eastmoney answers properly here but has no data. That must lead to the fallback just as an
  // unreachable host does.
  em.on_json(EM_KLINE_PATH, R"({"rc":0,"data":null})");
  FakeProvider tx(FakeProvider::Scheme::Https);
  // The columns are date, open, close, high, low, volume, with close ahead of high and low. One
  // volume has decimals and the other has none; both must come out as floating point, 12345.0 and
  // 22222.0.
  tx.on_json(TX_KLINE_PATH, R"({"data":{"sh600519":{"qfqday":[)"
                            R"(["2024-01-02","10.00","10.50","10.80","9.90","12345.000"],)"
                            R"(["2024-01-03","10.50","10.40","10.70","10.20","22222"]]}}})");
  api::Settings s = settings_for(em.host());
  s.tx_kline_host = tx.host();
  s.ca_bundle = tx.ca_bundle();
  const auto out = lib::run_command(s, "daily_bars", R"({"code":"600519","count":2})");
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload,
            R"([{"date":"2024-01-02","open":10.0,"close":10.5,"high":10.8,"low":9.9,)"
            R"("volume":12345.0},{"date":"2024-01-03","open":10.5,"close":10.4,"high":10.7,)"
            R"("low":10.2,"volume":22222.0}])");
  ASSERT_EQ(tx.requests_to(TX_KLINE_PATH).size(), 1u);
  // The requested count must survive the switch of provider: the 2 from the arguments appears in
  // Tencent's param, next to the code with its market prefix.
  EXPECT_EQ(tx.requests_to(TX_KLINE_PATH)[0].query, "param=sh600519,day,,,2,qfq");

  // From here both providers answer without bars. No request has failed, so the command reports
  // that nothing was found and names the code, instead of giving a transport error.
  tx.on_json(TX_KLINE_PATH, R"({"data":{}})");
  const auto none = lib::run_command(s, "daily_bars", R"({"code":"600519"})");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.payload, "未获取到股票日K数据: 600519");

  const auto down = lib::run_command(offline(), "daily_bars", R"({"code":"600519"})");
  EXPECT_FALSE(down.ok);
  // When neither host can be reached, the text comes from the Tencent request, the last one tried.
  // Only the prefix is compared because the cause after it depends on the transport.
  EXPECT_EQ(down.payload.rfind("请求腾讯日K失败: ", 0), 0u) << down.payload;
}

TEST(MinuteBarsCommand, PerMinuteBarsAndTheTradingDay) {
  FakeProvider tx(FakeProvider::Scheme::Https);
  api::Settings s = settings_for(tx.host());
  s.ca_bundle = tx.ca_bundle();
  struct Row {
    const char* what;
    std::string answer;
    std::string expected;
  };
  // The rows carry totals since the open, and each bar is the difference from the row before. In
  // the second case volumes 100, 100, 150 give 100, then 0 (the minute is dropped), then 50;
  // turnover 1000, 1000, 900 ends in -100, which is reported as 0. A date of eight digits gains
  // dashes, 20261215 becoming 2026-12-15; a missing or differently shaped one becomes an empty
  // string, and the command still succeeds.
  const Row rows[] = {
      {"running totals become each minute's own",
       read_fixture("tencent_minute_running_totals.json"),
       R"({"date":"2026-12-14","bars":[{"time":"09:30","price":12.34,"volume":1000.0,)"
       R"("amount":123400.0},{"time":"09:31","price":12.35,"volume":500.0,"amount":6175.0}]})"                                                             },
      {"a minute without volume gives no bar; a falling turnover total gives amount 0",
       minute_answer("20261215",
       {"0930 10.00 100 1000", "0931 10.01 100 1000", "0932 10.02 150 900"}),
       R"({"date":"2026-12-15","bars":[{"time":"09:30","price":10.0,"volume":100.0,)"
       R"("amount":1000.0},{"time":"09:32","price":10.02,"volume":50.0,"amount":0.0}]})"},
      {"no trading day in the answer",
       R"({"code":0,"data":{"sh600519":{"data":{"data":["0930 10.00 100 1000"]}}}})",                   R"({"date":"","bars":[{"time":"09:30","price":10.0,"volume":100.0,"amount":1000.0}]})"                                                                       },
      {"a day of another form is not passed on",                                                                               minute_answer("14.12.2026",         {}),
       R"({"date":"","bars":[]})"},
      {"an unknown code or a day without data",                                                      R"({"code":0,"data":{}})",
       R"({"date":"","bars":[]})"                                                                                },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Replaces the previous case's answer on the same fake, so this has to happen before the
    // command runs.
    tx.on_json(TX_MINUTE_PATH, r.answer);
    const auto out = lib::run_command(s, "minute_bars", R"({"code":"600519"})");
    ASSERT_TRUE(out.ok) << out.payload;
    EXPECT_EQ(out.payload, r.expected);
  }
  // The caller passes the bare code and the command adds the market prefix itself. Looking at the
  // first request is enough, as each case sends the same arguments.
  EXPECT_EQ(tx.requests_to(TX_MINUTE_PATH).at(0).query, "code=sh600519");
}

TEST(MinuteBarsCommand, ErrorTextsOfDetectTrack) {
  FakeProvider tx(FakeProvider::Scheme::Https);
  // The request itself gets an answer, but the body is not JSON, so the failure arises in parsing
  // and not in the connection.
  tx.on(TX_MINUTE_PATH, [](const FakeRequest&) { return FakeResponse::html("<html>busy</html>"); });
  api::Settings s = settings_for(tx.host());
  s.ca_bundle = tx.ca_bundle();
  // The first pass meets the HTML page and the second a closed port, which covers the parse error
  // and the request error with the same checks.
  for (const auto& settings : {s, offline()}) {
    const auto bars = lib::run_command(settings, "minute_bars", R"({"code":"600519"})");
    const auto track = lib::run_command(settings, "detect_track", R"({"code":"600519"})");
    EXPECT_FALSE(bars.ok);
    EXPECT_FALSE(track.ok);
    // The same prefix as detect_track's; the cause after it is the transport's own text.
    const std::string prefix = bars.payload.substr(0, bars.payload.find(": ") + 2);
    EXPECT_TRUE(prefix == "请求腾讯分时失败: " || prefix == "解析腾讯分时失败: ") << bars.payload;
    // The prefix, cut after the first colon and space, is taken from the minute_bars answer, so
    // the two commands are held to each other's wording as well as to the two known texts.
    EXPECT_EQ(track.payload.rfind(prefix, 0), 0u) << track.payload;
  }
}

TEST(MinuteBarsCommand, LeavesTheTrackingHistoryAlone) {
  std::vector<std::string> rows;
  // Builds 09:30 to 09:41 with totals 100, 200, up to 1200 and turnover ten times that. Each
  // minute trades 100, so no row is dropped and twelve bars result. The minute runs from 30 to 41
  // and needs no zero padding.
  for (int m = 0; m < 12; ++m) {
    const int total = 100 * (m + 1);
    rows.push_back("09" + std::to_string(30 + m) + " 10.00 " + std::to_string(total) + " " +
                   std::to_string(total * 10));
  }
  FakeProvider tx(FakeProvider::Scheme::Https);
  tx.on_json(TX_MINUTE_PATH, minute_answer("20261216", rows, "603999"));
  api::Settings s = settings_for(tx.host());
  s.ca_bundle = tx.ca_bundle();
  // A code of its own, so no other test's samples are in the process-wide history.
  for (int call = 0; call < 2; ++call) {
    const auto bars = lib::run_command(s, "minute_bars", R"({"code":"603999"})");
    ASSERT_TRUE(bars.ok) << bars.payload;
    EXPECT_EQ(json::parse(bars.payload)["bars"].size(), 12u);
  }
  // Had minute_bars stored a sample, this first tracking call would not be a first record.
  const auto track = lib::run_command(s, "detect_track", R"({"code":"603999"})");
  ASSERT_TRUE(track.ok) << track.payload;
  // The message names 09:41, the last generated row, and says that this is the first record. It
  // would read differently if either of the two earlier calls had left something behind for this
  // code.
  EXPECT_EQ(json::parse(track.payload)["latest"]["reasons"],
            json::parse(R"(["首次记录 09:41，等待下次对比"])"));
}

TEST(ChartCli, OneLineOnStdoutOrStderr) {
  FakeProvider em;
  em.on_json(EM_KLINE_PATH, read_fixture("eastmoney_kline_600519_260_bars.json"));
  FakeProvider tx(FakeProvider::Scheme::Https);
  tx.on_json(TX_MINUTE_PATH, read_fixture("tencent_minute_running_totals.json"));
  // The child process cannot share this test's Settings, so the fakes' addresses and the CA bundle
  // travel in its environment. The Tencent K-line host is closed to keep the daily bars on the
  // Eastmoney fixture.
  const EnvOverrides env = {
      {"VORNITEL_EM_KLINE_HOST",  em.host()         },
      {"VORNITEL_TX_KLINE_HOST",  closed_port_host()},
      {"VORNITEL_TX_MINUTE_HOST", tx.host()         },
      {"VORNITEL_CA_BUNDLE",      tx.ca_bundle()    },
  };
  const auto daily = run_process(VORNITEL_CLI_PATH, {"daily_bars", R"({"code":"600519"})"}, env);
  ASSERT_EQ(daily.exit_code, 0) << daily.err;
  EXPECT_EQ(daily.err, "");
  // A single newline means the whole array is printed compactly on one line, which a caller can
  // read with one line read.
  ASSERT_EQ(std::count(daily.out.begin(), daily.out.end(), '\n'), 1);
  EXPECT_EQ(json::parse(daily.out).size(), 260u);

  const auto minute = run_process(VORNITEL_CLI_PATH, {"minute_bars", R"({"code":"600519"})"}, env);
  ASSERT_EQ(minute.exit_code, 0) << minute.err;
  EXPECT_EQ(json::parse(minute.out)["date"], "2026-12-14");

  // The missing key is found before a request is made. The process ends with status 1, leaves
  // stdout empty and writes the command's error text to stderr, followed by a newline and no
  // program name.
  const auto missing = run_process(VORNITEL_CLI_PATH, {"minute_bars", "{}"}, env);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "command minute_bars missing required key code\n");
}
