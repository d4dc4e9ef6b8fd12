// JSON form of the bridge records: key order, every key present, nulls, compact numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/models.h"

using namespace vornitel::models;

// Builds records, turns them into JSON with `to_json` and compares the exact text from
// `dump_compact`, so key order, number form and defaults are all pinned. Where order does not
// matter, single members are checked instead. A change to a key or its place breaks these strings,
// and with them whatever reads the records.
TEST(Models, AnalysisResultWithoutSignalWritesEveryKeyInOrder) {
  AnalysisResult r;
  r.stock = {"600519", "600519"};
  r.latest.date = "2024-05-10";
  EXPECT_EQ(dump_compact(to_json(r)),
            R"({"stock":{"code":"600519","name":"600519"},)"
            R"("latest":{"triggered":false,"date":"2024-05-10","score":0.0,"vol_ratio":0.0,)"
            R"("level":"NONE","level_label":"","direction":null,"change_pct":null,)"
            R"("price_change":null,"drop_from_high":null,"reasons":[]},)"
            R"("summary":{"total_signals":0,"hit_signals":0,"hit_rate":0.0},"recent":[]})");
}

TEST(Models, NumbersAreShortestRoundTripAndNonFiniteIsNull) {
  // 0.1 + 0.2 is not the double nearest to 0.3, so its shortest text that reads back unchanged is
  // 0.30000000000000004, while 66.67 needs no more digits.
  RecentAlertItem item{"2024-05-10", 66.67, 0.1 + 0.2, "L2", "明显放量", true, {"量比放大"}};
  EXPECT_EQ(dump_compact(to_json(item)),
            R"({"date":"2024-05-10","score":66.67,"vol_ratio":0.30000000000000004,)"
            R"("level":"L2","level_label":"明显放量","hit":true,"reasons":["量比放大"]})");

  LatestSignal latest;
  latest.score = std::numeric_limits<double>::quiet_NaN();
  latest.vol_ratio = std::numeric_limits<double>::infinity();
  latest.direction = "UP";
  latest.change_pct = -std::numeric_limits<double>::infinity(); // present but not finite
  latest.price_change = 1.5;
  // JSON has no NaN or infinity, so both become null. A present but infinite `change_pct`
  // therefore looks the same as the unset `drop_from_high`.
  const auto j = to_json(latest);
  EXPECT_TRUE(j["score"].is_null());
  EXPECT_TRUE(j["vol_ratio"].is_null());
  EXPECT_EQ(j["direction"], "UP");
  EXPECT_TRUE(j["change_pct"].is_null());
  EXPECT_EQ(dump_compact(j["price_change"]), "1.5");
  EXPECT_TRUE(j["drop_from_high"].is_null());
}

TEST(Models, ListsOfItemsAndInvalidUtf8) {
  std::vector<StockItem> items{
      {"000001", "平安银行", 11.2, -0.5, 1e9, 1.1}
  };
  EXPECT_EQ(dump_compact(to_json(items)),
            R"([{"code":"000001","name":"平安银行","price":11.2,"pct":-0.5,)"
            R"("amount":1000000000.0,"vol_ratio":1.1}])");
  EXPECT_EQ(dump_compact(to_json(std::vector<AutoPickItem>{})), "[]");

  // The byte 0xff cannot occur in UTF-8. It must come out as the replacement character, bytes ef
  // bf bd, where nlohmann's default dump would throw.
  AutoPickItem pick{"600000", "bad\xff", 0, 0, {"候选监控池"}, ""};
  EXPECT_EQ(dump_compact(to_json(pick)),
            "{\"code\":\"600000\",\"name\":\"bad\xef\xbf\xbd\",\"score\":0.0,\"vol_ratio\":0.0,"
            "\"reasons\":[\"候选监控池\"],\"latest_date\":\"\"}");
}
