// Market prefix, Eastmoney id and percent-encoding.
#include <gtest/gtest.h>

#include "api/security_code.h"

using namespace vornitel::api;

TEST(SecurityCode, PrefixAndSecidByLeadingCharacters) {
  struct Row {
    std::string code;
    std::string prefix;
    std::string secid;
  };
  const Row rows[] = {
      {"000001",  "sz", "0.000001" },
      {"100001",  "sz", "0.100001" },
      {"200001",  "sz", "0.200001" },
      {"300750",  "sz", "0.300750" },
      {"430047",  "bj", "0.430047" }, // bj by prefix, yet Eastmoney market number 0
      {"510300",  "sh", "1.510300" },
      {"600519",  "sh", "1.600519" },
      {"700001",  "sz", "0.700001" },
      {"830799",  "bj", "0.830799" },
      {"900901",  "sh", "1.900901" }, // Shanghai B share keeps the first-character rule
      {"920001",  "bj", "0.920001" }, // Beijing codes moved to 92xxxx
      {"92",      "bj", "0.92"     },
      {"9",       "sh", "1.9"      },
      {"",        "sz", "0."       }, // empty code falls to the default branch
      {"x1",      "sz", "0.x1"     },
      {" 600519", "sz", "0. 600519"}, // only the first character counts, no trimming
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(market_prefix(r.code), r.prefix);
    EXPECT_EQ(eastmoney_secid(r.code), r.secid);
  }
}

TEST(SecurityCode, PercentEncoding) {
  struct Row {
    std::string in;
    std::string out;
  };
  // clang-format 14 crashes aligning this table.
  // clang-format off
  const Row rows[] = {
      {"", ""},
      {"a b", "a%20b"},
      {"a+b/c", "a%2Bb%2Fc"},
      {"-._~AZaz09", "-._~AZaz09"},
      {"平安", "%E5%B9%B3%E5%AE%89"},
      {"60&x=1#?", "60%26x%3D1%23%3F"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  // clang-format on
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(urlencoding_encode(r.in), r.out);
  }
}
