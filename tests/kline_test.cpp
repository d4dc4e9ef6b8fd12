// Daily K-line fetch: strict number texts, both providers' row shapes, the request targets,
// and the Eastmoney-then-Tencent order with its error texts.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/json_read.h"
#include "api/kline.h"
#include "core_test_util.h"
#include "support/fake_provider.h"

using namespace vornitel;
using namespace vornitel::testing;

namespace {

// The tests use these two paths both to register canned answers and to pick out recorded requests,
// so they have to equal the paths the fetch really asks for.
constexpr const char* EM_PATH = "/api/qt/stock/kline/get";
constexpr const char* TX_PATH = "/appstock/app/fqkline/get";
// Both one-row answers describe the same bar in the providers' column order: date, open, close,
// high, low, volume. Close comes before high and low. The Tencent answer files its row under
// "sh600519", so it only yields a bar when the test asks for code 600519.
constexpr const char* EM_ONE_ROW = R"({"data":{"klines":["2024-01-02,10,10.5,10.8,9.9,100"]}})";
constexpr const char* TX_ONE_ROW =
    R"({"data":{"sh600519":{"qfqday":[["2024-01-02","10","10.5","10.8","9.9","100"]]}}})";

// Eastmoney on plain HTTP, Tencent on HTTPS with its own test CA, as in production.
struct Providers {
  FakeProvider em;
  FakeProvider tx{FakeProvider::Scheme::Https};
  // Starts from the Eastmoney fake's settings and overrides only what Tencent needs. The CA bundle
  // must come from the HTTPS fake, because its certificate chains to no public root. The result is
  // a copy, so a test can redirect a host in it without touching the fakes, which must stay alive
  // during the fetch.
  api::Settings settings() const {
    api::Settings s = settings_for(em.host());
    s.tx_kline_host = tx.host();
    s.ca_bundle = tx.ca_bundle();
    return s;
  }
};

// The parameters follow the row order (open, close, high, low), not the usual open-high-low-close,
// so expected values can be copied straight from a row. Doubles are compared exactly, which works
// because the same decimal text and literal round to the same value. EXPECT rather than ASSERT
// lets one run show every wrong field.
void expect_bar(const models::OHLCV& bar, const std::string& date, double open, double close,
                double high, double low, double volume) {
  EXPECT_EQ(bar.date, date);
  EXPECT_EQ(bar.open, open);
  EXPECT_EQ(bar.close, close);
  EXPECT_EQ(bar.high, high);
  EXPECT_EQ(bar.low, low);
  EXPECT_EQ(bar.volume, volume);
}

} // namespace

// A rejected text and a real zero both give 0, so the caller cannot tell them apart by the result.
// A sign, leading zeros and an exponent are accepted, but digits are needed on both sides of a
// point and after "e".
TEST(ParseDecimalNumber, WholeTextMustBeADecimalNumber) {
  // Infinity is a legal result only through overflow: "1e999" is a well-formed number too large
  // for a double, while the word "inf" is not a number text and gives 0.
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* text;
    double value;
  };
  const Row rows[] = {
      {"12.5",     12.5 },
      {"-3",       -3   },
      {"+2.5",     2.5  },
      {"007",      7    },
      {"1e3",      1000 },
      {"1.5E-2",   0.015},
      {"1702.00",  1702 },
      {"0",        0    },
      {"1e999",    inf  },
      {"-1e999",   -inf },
      {"1e-999",   0    },
      {"",         0    },
      {" 1",       0    },
      {"1 ",       0    },
      {"inf",      0    },
      {"-inf",     0    },
      {"nan",      0    },
      {"Infinity", 0    },
      {"0x10",     0    },
      {"1,000",    0    },
      {"-",        0    },
      {"+",        0    },
      {"1.",       0    },
      {".5",       0    },
      {"1e",       0    },
      {"1e+",      0    },
      {"1.2.3",    0    },
      {"12abc",    0    },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // Plain equality also holds for infinities. It would never hold for NaN, so the "nan" row
    // passes only if the parser really returns 0.
    EXPECT_EQ(api::parse_decimal_number(r.text), r.value);
  }
}

TEST(DailyBars, EastmoneyRowShapes) {
  Providers p;
  p.em.on_json(EM_PATH, read_fixture("eastmoney_kline_row_shapes.json"));
  const auto bars = api::fetch_ohlcv_by_code(p.settings(), "600519", 260);
  ASSERT_TRUE(bars) << bars.error();
  // Stops the test here on a wrong count, since the indexing below would otherwise read past the
  // end. Skipped rows leave no gap: the bar after 2024-01-02 is 2024-01-04.
  ASSERT_EQ(bars->size(), 5u);
  expect_bar((*bars)[0], "2024-01-02", 10.0, 10.5, 10.8, 9.9, 12345);
  // four pieces: skipped; empty open: 0, row kept
  expect_bar((*bars)[1], "2024-01-04", 0, 10.6, 10.9, 10.3, 23456);
  // bad open, eight pieces: the first six count
  expect_bar((*bars)[2], "2024-01-05", 0, 10.7, 11.0, 10.5, 34567);
  // a JSON number instead of a text: skipped
  expect_bar((*bars)[3], "2024-01-08", 10.7, 10.8, 11.1, 10.6, 1000);
  // leading space, "inf", hex, "-" and an empty last piece all read as 0
  expect_bar((*bars)[4], "2024-01-09", 0, 0, 0, 0, 0);
  EXPECT_TRUE(p.tx.requests().empty()); // Eastmoney had rows: Tencent is not asked
}

TEST(DailyBars, TencentRowShapes) {
  Providers p;
  // A readable Eastmoney answer with an empty list counts as no rows, which is what sends the
  // fetch on to Tencent.
  p.em.on_json(EM_PATH, R"({"data":{"klines":[]}})");
  p.tx.on_json(TX_PATH, read_fixture("tencent_kline_row_shapes.json"));
  const auto bars = api::fetch_ohlcv_by_code(p.settings(), "600519", 260);
  ASSERT_TRUE(bars) << bars.error();
  ASSERT_EQ(bars->size(), 4u);
  expect_bar((*bars)[0], "2024-01-02", 10.0, 10.5, 10.8, 9.9, 12345);
  // JSON numbers are not read: 0
  expect_bar((*bars)[1], "2024-01-03", 0, 0, 0, 0, 0);
  // a date that is not a text is empty; elements after the sixth are ignored
  expect_bar((*bars)[2], "", 10.6, 10.7, 10.9, 10.5, 33333);
  // four elements and a plain text row: skipped; null, "nan" give 0
  expect_bar((*bars)[3], "2024-01-09", 0, 0, 1.5, -2, 100);
}

// Adjusted rows are read from "qfqday"; "day" only stands in when "qfqday" is absent, as in the
// answer for a first-day listing.
TEST(DailyBars, TencentDayRowsWhenNoAdjustedRows) {
  // Inline answers: which member wins.
  const std::string day_row = R"([["2026-12-14","12.80","18.43","18.43","12.80","412345.000"]])";
  // The two rows differ in every number, so the close alone tells which member was read: 2 comes
  // from "qfqday", 18.43 from "day".
  const std::string adjusted_row = R"([["2026-12-14","1","2","3","4","5"]])";
  auto answer = [](const std::string& members) {
    return R"({"data":{"sh603950":{)" + members + "}}}";
  };
  struct Row {
    const char* what;
    std::string answer;
    std::size_t bars;
    double close; // of the one bar
  };
  const Row rows[] = {
      {"both: qfqday wins", answer(R"("qfqday":)" + adjusted_row + R"(,"day":)" + day_row), 1, 2    },
      {"qfqday null",       answer(R"("qfqday":null,"day":)" + day_row),                    1, 18.43},
 // An adjusted answer that says "no rows" is believed, not second-guessed from "day".
      {"qfqday empty",      answer(R"("qfqday":[],"day":)" + day_row),                      0, 0    },
      {"neither",           answer(R"("qt":{})"),                                           0, 0    },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // New fakes for each row, so no answer or recorded request carries over from the row before.
    Providers p;
    p.em.on_json(EM_PATH, R"({"data":null})");
    p.tx.on_json(TX_PATH, r.answer);
    const auto bars = api::fetch_ohlcv_by_code(p.settings(), "603950", 120);
    // No bars is reported as an error, not as an empty list, so a zero count in the table means
    // the fetch must fail.
    if (r.bars == 0) {
      ASSERT_FALSE(bars);
      EXPECT_EQ(bars.error(), "未获取到股票日K数据: 603950");
      continue;
    }
    ASSERT_TRUE(bars) << bars.error();
    ASSERT_EQ(bars->size(), r.bars);
    EXPECT_EQ((*bars)[0].close, r.close);
  }
  // A first-day listing as the provider sends it, extra elements ({} and "") included.
  Providers p;
  p.em.on_json(EM_PATH, R"({"data":null})");
  p.tx.on_json(TX_PATH, read_fixture("tencent_kline_day_only.json"));
  const auto bars = api::fetch_ohlcv_by_code(p.settings(), "603950", 120);
  ASSERT_TRUE(bars) << bars.error();
  expect_bar((*bars)[0], "2026-12-14", 12.80, 18.43, 18.43, 12.80, 412345);
}

// Neither provider returns rows here, so one fetch has to ask both, and both request targets can
// be checked for each code.
TEST(DailyBars, RequestTargetsPerCode) {
  struct Row {
    std::string code;
    std::string em_query;
    std::string tx_query;
  };
  // Everything after secid is the same for each code. The lmt value is the count passed to the
  // fetch, 120, which also appears in Tencent's param.
  const std::string em_tail =
      "&klt=101&fqt=1&lmt=120&end=20500101&fields1=f1,f2,f3,f4,f5,f6&fields2=f51,f52,f53,f54,f55,"
      "f56";
  // The first digit alone does not decide the market: 920001 gets secid prefix 0 and "bj", while
  // 900901 gets 1 and "sh". Both providers' prefixes have to agree on the exchange.
  const Row rows[] = {
      {"600519", "secid=1.600519",     "param=sh600519,day,,,120,qfq"    },
      {"000001", "secid=0.000001",     "param=sz000001,day,,,120,qfq"    },
      {"830799", "secid=0.830799",     "param=bj830799,day,,,120,qfq"    },
      {"430047", "secid=0.430047",     "param=bj430047,day,,,120,qfq"    },
      {"920001", "secid=0.920001",     "param=bj920001,day,,,120,qfq"    }, // Beijing's new 92 range
      {"900901", "secid=1.900901",     "param=sh900901,day,,,120,qfq"    }, // Shanghai B share
  // A code that would add its own query parameters is encoded; real codes never change.
      {"60&x=1", "secid=1.60%26x%3D1", "param=sh60%26x%3D1,day,,,120,qfq"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    Providers p;
    p.em.on_json(EM_PATH, R"({"data":null})");
    p.tx.on_json(TX_PATH, "{}");
    const auto bars = api::fetch_ohlcv_by_code(p.settings(), r.code, 120);
    ASSERT_FALSE(bars);
    // The error text carries the code as it was given, not the encoded form sent in the query.
    EXPECT_EQ(bars.error(), "未获取到股票日K数据: " + r.code);
    const auto em = p.em.requests_to(EM_PATH);
    const auto tx = p.tx.requests_to(TX_PATH);
    // Exactly one request each: an empty answer is not retried.
    ASSERT_EQ(em.size(), 1u);
    ASSERT_EQ(tx.size(), 1u);
    // The whole query is compared in its encoded form, so the order of parameters counts too.
    EXPECT_EQ(em[0].query, r.em_query + em_tail);
    EXPECT_EQ(tx[0].query, r.tx_query);
  }
}

// Encoding belongs to the request only. The query carries "sh60%26x%3D1", but the rows are looked
// up in the answer under "sh60&x=1". The date "d" comes through unchanged, so date texts are not
// validated.
TEST(DailyBars, TencentMemberNameUsesTheCodeAsGiven) {
  Providers p;
  p.em.on_json(EM_PATH, "{}");
  p.tx.on_json(TX_PATH, R"({"data":{"sh60&x=1":{"qfqday":[["d","1","2","3","4","5"]]}}})");
  const auto bars = api::fetch_ohlcv_by_code(p.settings(), "60&x=1", 10);
  ASSERT_TRUE(bars) << bars.error();
  ASSERT_EQ(bars->size(), 1u);
  expect_bar((*bars)[0], "d", 1, 2, 3, 4, 5);
}

// What one provider does in a fallback row.
enum class Answer {
  Unreachable,
  Rows,
  RowsStatus500,
  Html,
  NoRows,
  MalformedRows,
  CutShort,
  RowsUnderOtherMember,
  RowsNotAnArray
};

// Sets up one provider's behaviour. Call it after taking the settings and before the fetch,
// because Unreachable changes the host in `s` while the other cases register an answer on the
// fake.
void arrange(Providers& p, api::Settings& s, bool eastmoney, Answer answer) {
  FakeProvider& fake = eastmoney ? p.em : p.tx;
  const std::string path = eastmoney ? EM_PATH : TX_PATH;
  const std::string rows = eastmoney ? EM_ONE_ROW : TX_ONE_ROW;
  switch (answer) {
  case Answer::Unreachable:
    (eastmoney ? s.em_kline_host : s.tx_kline_host) = closed_port_host();
    break;
  case Answer::Rows:
    fake.on_json(path, rows);
    break;
  case Answer::RowsStatus500:
    fake.on_json(path, rows, 500);
    break;
  case Answer::Html:
    fake.on(path, [](const FakeRequest&) { return FakeResponse::html("<html></html>"); });
    break;
  case Answer::NoRows:
    fake.on_json(path, eastmoney ? R"({"data":{"klines":[]}})" : R"({"data":null})");
    break;
  case Answer::MalformedRows:
    // Valid JSON without one usable row: "a,b,c,d,e" has five pieces where six are needed, and the
    // others are not texts. For Tencent the array is too short and the rest are not arrays.
    // Parsing succeeds, so the outcome is "no rows" rather than a parse failure.
    fake.on_json(path, eastmoney ? R"({"data":{"klines":["a,b,c,d,e",7,null]}})"
                                 : R"({"data":{"sh600519":{"qfqday":[["d"],"x",null]}}})");
    break;
  case Answer::CutShort:
    // The handler runs during the later fetch, after this function has returned, so it captures
    // `rows` by value.
    fake.on(path, [rows](const FakeRequest&) { return FakeResponse::cut_short(rows, 10); });
    break;
  case Answer::RowsUnderOtherMember:
    // This case and the next use Tencent's shape whichever provider is chosen. Here only the
    // market prefix differs, "sz" instead of "sh", so the lookup for 600519 finds nothing.
    fake.on_json(path, R"({"data":{"sz600519":{"qfqday":[["d","1","2","3","4","5"]]}}})");
    break;
  case Answer::RowsNotAnArray:
    fake.on_json(path, R"({"data":{"sh600519":{"qfqday":{"0":[]}}}})");
    break;
  }
}

// Any Eastmoney failure just leads to Tencent, and its cause is not reported. The final error
// therefore describes Tencent's request, its parsing, or the lack of rows.
TEST(DailyBars, FallbackAndErrorTexts) {
  using enum Answer;
  const std::string ok;
  const std::string request = "请求腾讯日K失败: ";
  const std::string parse = "解析腾讯日K失败: ";
  const std::string none = "未获取到股票日K数据: 600519";
  struct Row {
    const char* what;
    Answer em;
    Answer tx;
    std::string error_prefix; // ok: one bar expected
    // Requests that reached the Tencent fake. Zero can mean that Tencent was not asked or that its
    // host pointed at a closed port.
    std::size_t tx_requests;
  };
  // In the second row Tencent is unreachable, so success proves the status 500 body itself was
  // used. A body cut short gives the parse text, not the request text, because a connection was
  // made and part of an answer arrived.
  const Row rows[] = {
      {"Eastmoney rows: Tencent not asked",        Rows,          Rows,                 ok,      0},
      {"status 500 with JSON rows is used",        RowsStatus500, Unreachable,          ok,      0},
      {"Eastmoney unreachable",                    Unreachable,   Rows,                 ok,      1},
      {"Eastmoney HTML",                           Html,          Rows,                 ok,      1},
      {"Eastmoney body cut short",                 CutShort,      Rows,                 ok,      1},
      {"Eastmoney rows all malformed",             MalformedRows, Rows,                 ok,      1},
      {"Tencent status 500 with JSON rows",        NoRows,        RowsStatus500,        ok,      1},
      {"both unreachable: Tencent's request text", Unreachable,   Unreachable,          request, 0},
      {"Tencent HTML: its parse text",             NoRows,        Html,                 parse,   1},
      {"Tencent body cut short: its parse text",   Unreachable,   CutShort,             parse,   1},
      {"no rows anywhere",                         NoRows,        NoRows,               none,    1},
      {"Tencent rows all malformed",               Html,          MalformedRows,        none,    1},
      {"Tencent rows under another member",        NoRows,        RowsUnderOtherMember, none,    1},
      {"Tencent qfqday not an array",              NoRows,        RowsNotAnArray,       none,    1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Providers p;
    api::Settings s = p.settings();
    arrange(p, s, true, r.em);
    arrange(p, s, false, r.tx);
    const auto bars = api::fetch_ohlcv_by_code(s, "600519", 260);
    if (r.error_prefix.empty()) {
      ASSERT_TRUE(bars) << bars.error();
      EXPECT_EQ(bars->size(), 1u);
    } else {
      ASSERT_FALSE(bars);
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // The detail after the prefix is left open.
      EXPECT_EQ(bars.error().rfind(r.error_prefix, 0), 0u) << bars.error();
    }
    EXPECT_EQ(p.tx.requests_to(TX_PATH).size(), r.tx_requests);
  }
}
