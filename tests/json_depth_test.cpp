// Nesting depth of JSON from outside: the scan itself, and a provider answer nested too deeply
// failing like any unreadable answer, with its endpoint's parse-failure prefix.
#include <gtest/gtest.h>

#include <string>

#include "api/errors.h"
#include "api/market_list.h"
#include "core_test_util.h"
#include "models/json_depth.h"
#include "support/fake_provider.h"

using namespace vornitel;
using namespace vornitel::testing;

namespace {

// `depth` arrays, one inside the other, around `inner`.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

} // namespace

TEST(JsonDepth, CountsContainersOutsideStringsOnly) {
  struct Row {
    std::string what;
    std::string text;
    std::size_t limit;
    bool within;
  };
  const std::string at_limit = nested(256);
  const std::string past_limit = nested(257);
  const std::string hostile = nested(100000);
  const std::string in_string = "\"" + std::string(100000, '[') + "\"";
  const Row rows[] = {
      {"scalar",                  "42",                        0,   true },
      {"one level at limit 1",    "[1,{}]",                    1,   false}, // {} sits at level 2
      {"siblings do not add up",  "[[1],[2],{\"a\":[3]}]",     3,   true },
      {"exactly at the limit",    at_limit,                    256, true },
      {"one past the limit",      past_limit,                  256, false},
      {"objects count too",       "{\"a\":{\"b\":{\"c\":1}}}", 2,   false},
      {"brackets in a string",    "[\"[[[[{{{{\"]",            1,   true },
      {"escaped quote in string", R"(["\"[[[[", "\\"])",       1,   true },
      {"escaped backslash",       R"(["\\",[1]])",             1,   false}, // \\ then the quote ends it
      {"stray closers",           "]]]][[1]]",                 2,   true },
      {"hostile depth",           hostile,                     256, false},
      {"deep inside a string",    in_string,                   256, true },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(models::nesting_within(r.text, r.limit), r.within);
  }
  EXPECT_EQ(models::too_deep_cause(), "JSON nested deeper than 256 levels");
}

TEST(JsonDepth, DeepProviderAnswerFailsWithTheParsePrefix) {
  FakeProvider fake;
  const std::string deep = R"({"data":{"diff":)" + nested(100000) + "}}";
  fake.on_json("/api/qt/clist/get", deep);
  auto rows = api::fetch_market_list(settings_for(fake.host()), 50);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().starts_with(api::errors::MARKET_LIST.parse)) << rows.error();
  EXPECT_NE(rows.error().find(models::too_deep_cause()), std::string::npos) << rows.error();

  // Just inside the limit the same answer is read (leniently: no usable rows).
  FakeProvider shallow;
  shallow.on_json("/api/qt/clist/get", R"({"data":{"diff":)" + nested(254) + "}}");
  auto read = api::fetch_market_list(settings_for(shallow.host()), 50);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->empty());
}
