// Market list: the exact request, the row rules and the two error prefixes.
#include <gtest/gtest.h>

#include "api/market_list.h"
#include "core_test_util.h"
#include "support/fake_provider.h"

using namespace vornitel;
using namespace vornitel::testing;

namespace {
constexpr const char* PATH = "/api/qt/clist/get";
}

// The whole target is compared as one string, so parameter order and the unescaped colons, plus
// signs and commas are part of the contract. Only pz follows the argument; pn stays 1 for 500 and
// for 50.
TEST(MarketList, RequestCarriesTheFixedQueryWithThePageSize) {
  FakeProvider fake;
  fake.on_json(PATH, R"({"data":{"diff":[]}})");
  const auto s = settings_for(fake.host());
  for (const std::uint64_t n : {500u, 50u}) {
    ASSERT_TRUE(api::fetch_market_list(s, n));
  }
  const auto seen = fake.requests_to(PATH);
  // Stops here on a wrong count, because seen[0] and seen[1] are read below in the order the loop
  // sent them.
  ASSERT_EQ(seen.size(), 2u);
  const std::string tail = "&po=1&np=1&ut=3e5a7c1f0b2d4e6a8c0e2a4c6e8a0c2e&fltt=2&invt=2&fid=f6"
                           "&fs=m:0+t:6,m:0+t:80,m:1+t:2,m:1+t:23&fields=f12,f14,f2,f3,f6,f8";
  EXPECT_EQ(seen[0].target, std::string(PATH) + "?pn=1&pz=500" + tail);
  EXPECT_EQ(seen[1].target, std::string(PATH) + "?pn=1&pz=50" + tail);
}

TEST(MarketList, RowsReadLenientlyAndSkippedWithoutCodeOrName) {
  FakeProvider fake;
  fake.on_json(PATH, read_fixture("list_rows_mixed.json"));
  auto rows = api::fetch_market_list(settings_for(fake.host()), 500);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.code, "600519"); // trimmed
  EXPECT_EQ(a.name, "贵州茅台");
  EXPECT_EQ(a.price, 1701.5);
  EXPECT_EQ(a.pct, -0.35);
  EXPECT_EQ(a.amount, 5123456789.0); // integer JSON number read as f64
  EXPECT_EQ(a.vol_ratio, 0.82);
  const auto& b = (*rows)[1];
  EXPECT_EQ(b.code, "000001");
  EXPECT_EQ(b.price, 0);  // "-"
  EXPECT_EQ(b.pct, 0);    // null
  EXPECT_EQ(b.amount, 0); // numeric text is not parsed
  // Each field falls back on its own: this ratio is still read although the three numbers before
  // it in the same row became 0.
  EXPECT_EQ(b.vol_ratio, 1);
  const auto& c = (*rows)[2];
  EXPECT_EQ(c.code, "830799"); // numbers missing entirely
  EXPECT_EQ(c.price + c.pct + c.amount + c.vol_ratio, 0);
}

TEST(MarketList, OtherShapesGiveNoRows) {
  // All of these parse as JSON but hold no usable row array, which counts as success with an empty
  // list; only text that fails to parse is an error.
  const char* bodies[] = {
      R"({"data":{"diff":{"0":{"f12":"600519","f14":"贵州茅台"}}}})", // diff as object
      R"({"data":null})",
      R"({"rc":102})",
      R"([])",
      R"({"data":{"diff":[]}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    FakeProvider fake;
    fake.on_json(PATH, body);
    auto rows = api::fetch_market_list(settings_for(fake.host()), 50);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty());
  }
}

TEST(MarketList, StatusIsIgnoredAndFailuresCarryTheirPrefix) {
  FakeProvider fake;
  // The body alone decides: a well-formed list sent with status 500 still yields its one row.
  fake.on(PATH, [](const FakeRequest&) {
    return FakeResponse::json(R"({"data":{"diff":[{"f12":"600000","f14":"浦发银行"}]}})", 500);
  });
  auto ok = api::fetch_market_list(settings_for(fake.host()), 50);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 1u);

  struct Row {
    FakeResponse response;
    std::string prefix;
  };
  // The prefix tells how far the call got. Once a response has begun, an HTML, empty or truncated
  // body is a parse failure; a connection closed without a response is a request failure.
  const Row rows[] = {
      {FakeResponse::html("<html>gateway</html>", 200), "解析市场列表JSON失败: "},
      {FakeResponse::json("",                                         200),                         "解析市场列表JSON失败: "},
      {FakeResponse::cut_short(R"({"data":{"diff":[]}})",         5),"解析市场列表JSON失败: "},
      {FakeResponse::close_connection(),                               "请求市场列表失败: "              },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.prefix);
    FakeProvider f;
    // The handler keeps its own copy of the response and returns a fresh copy for each request.
    f.on(PATH, [res = r.response](const FakeRequest&) { return res; });
    auto rows_or = api::fetch_market_list(settings_for(f.host()), 50);
    ASSERT_FALSE(rows_or);
    EXPECT_TRUE(rows_or.error().starts_with(r.prefix)) << rows_or.error();
    // starts_with would also accept the bare prefix, so the length must be strictly greater.
    EXPECT_GT(rows_or.error().size(), r.prefix.size()); // a cause follows the prefix
  }
  // With nothing listening, the error carries the same prefix as a dropped connection.
  auto refused = api::fetch_market_list(settings_for(closed_port_host()), 50);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("请求市场列表失败: ")) << refused.error();
}
