// Stock search: the suggestion request, its entry rules, the fallback and its matching.
#include <gtest/gtest.h>

#include "api/search.h"
#include "api/unicode_text.h"
#include "core_test_util.h"
#include "support/fake_provider.h"

using namespace vornitel;
using namespace vornitel::testing;

namespace {

// Checks stock search end to end against local fake providers, plus the two text helpers that
// clean up and case-fold text. A search trims the keyword, asks the suggestion endpoint over HTTPS
// and keeps the usable entries; when none remain or the call fails, it reads the market list and
// matches rows itself. The tests register canned replies first, then search, then inspect both the
// result and the requests the fakes recorded. That record is how they prove which source answered,
// and that a blank keyword reaches neither.
constexpr const char* SUGGEST = "/api/suggest/get";
constexpr const char* LIST = "/api/qt/clist/get";

// Keeps the order and any duplicates, so comparing the returned vector also checks ranking and
// repeated entries.
std::vector<std::string> codes(const std::vector<models::StockItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(i.code);
  }
  return out;
}

// Suggestion endpoint over HTTPS with its test CA, market list over plain HTTP.
struct Providers {
  FakeProvider suggest{FakeProvider::Scheme::Https};
  FakeProvider list;
  // Takes the hosts from the running fakes, so the Providers object has to outlive each search
  // made with these settings. The CA bundle is needed for the HTTPS suggestion call; the plain
  // HTTP list does without it.
  api::Settings settings() const {
    api::Settings s;
    s.em_search_host = suggest.host();
    s.em_list_host = list.host();
    s.ca_bundle = suggest.ca_bundle();
    return s;
  }
};

// Builds n entries with consecutive codes: n = 2 gives 600000 and 600001, named N0 and N1. Keep n
// at 10 or below, since i = 10 would produce a seven-digit code.
std::string suggestion_of(int n) {
  std::string data;
  for (int i = 0; i < n; ++i) {
    const std::string code = "60000" + std::to_string(i);
    data += std::string(i ? "," : "") + R"({"Code":")" + code + R"(","Name":"N)" +
            std::to_string(i) + R"(","QuoteID":"1.)" + code + R"("})";
  }
  return R"({"QuotationCodeTable":{"Data":[)" + data + "]}}";
}

} // namespace

TEST(UnicodeText, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string in;
    std::string out;
  };
  // The truncated row holds the first two of the three UTF-8 bytes of the ideographic space, so a
  // byte-wise trimmer could mistake it for white space or look for the missing third byte.
  const Row rows[] = {
      {"  平安 ",                   "平安"      },
      {"\t\n\v\f\r600519\r\n",        "600519"      },
      {"\u3000平安\u3000",          "平安"      }, // ideographic space
      {"\u00a0\u2003a b\u202f\u205f", "a b"         }, // NBSP, em space, narrow NBSP
      {"\u200b平安",                "\u200b平安"}, // zero-width space is not white space
      {"   ",                         ""            },
      {"",                            ""            },
      {"\xe3\x80",                    "\xe3\x80"    }, // truncated UTF-8 is kept, never read past the end
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(api::trim_unicode(r.in), r.out);
  }
}

TEST(UnicodeText, UpperCaseCoversLatinGreekCyrillicAndFullWidth) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Upper-casing may change the byte length: the two-byte ı becomes the one-byte I. Text without
  // case, such as Chinese characters, passes through unchanged.
  const Row rows[] = {
      {"pingan 600519",      "PINGAN 600519"    },
      {"straße",            "STRASSE"          }, // one-to-many mapping
      {"àéîõüÿ",       "ÀÉÎÕÜŸ"     },
      {"āčęłńőšžı", "ĀČĘŁŃŐŠŽI"},
      {"αλφα ς άώ",   "ΑΛΦΑ Σ ΆΏ" },
      {"ёлка щи",      "ЁЛКА ЩИ"    },
      {"ａｂｃ",          "ＡＢＣ"        },
      {"平安银行ST",     "平安银行ST"   },
      {"µ",                 "Μ"               },
      {"a\xff",              "A\xff"            }, // invalid byte copied through
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(api::to_upper_unicode(r.in), r.out);
  }
}

TEST(Search, SuggestionRequestAndEntryRules) {
  Providers p;
  p.suggest.on_json(SUGGEST, read_fixture("suggest_entries_mixed.json"));
  auto found = api::search_stocks(p.settings(), "\u3000平安 ", 20);
  ASSERT_TRUE(found) << found.error();
  // Entries stay in the order the suggestion reply gave them. The list fallback in the later tests
  // puts 000001 before 601318, so the order also shows which source answered.
  EXPECT_EQ(codes(*found), (std::vector<std::string>{"601318", "000001", "920001"}));
  EXPECT_EQ((*found)[0].name, "中国平安"); // trimmed
  // A suggestion supplies no market figures, so these four fields stay at zero.
  EXPECT_EQ((*found)[0].price + (*found)[0].pct + (*found)[0].amount + (*found)[0].vol_ratio, 0);

  const auto seen = p.suggest.requests_to(SUGGEST);
  ASSERT_EQ(seen.size(), 1u);
  // The keyword is trimmed before it is encoded: only the six UTF-8 bytes of 平安 appear, with no
  // trace of the surrounding spaces.
  EXPECT_EQ(seen[0].query,
            "input=%E5%B9%B3%E5%AE%89&type=14&token=A1B2C3D4E5F60718293A4B5C6D7E8F90&count=20");
  EXPECT_TRUE(p.list.requests().empty()); // no fallback after a usable suggestion
}

TEST(Search, LimitSetsTheRequestCountAndCutsTheResult) {
  struct Row {
    std::uint64_t limit;
    std::string count;
    std::size_t returned;
  };
  // The count sent is the larger of the limit and 5, while the result is cut to the limit itself.
  // With limit 3 the request says count=5, the fake returns all 7 entries regardless, and 3 come
  // back. Limit 0 still sends a request.
  const Row rows[] = {
      {20, "count=20", 7},
      {3,  "count=5",  3}, // below 5 still asks for 5
      {0,  "count=5",  0},
      {50, "count=50", 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.limit);
    Providers p;
    p.suggest.on_json(SUGGEST, suggestion_of(7));
    auto found = api::search_stocks(p.settings(), "n", r.limit);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->size(), r.returned);
    const auto seen = p.suggest.requests_to(SUGGEST);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].query.ends_with("&" + r.count)) << seen[0].query;
  }
}

TEST(Search, BlankKeywordSendsNothing) {
  Providers p;
  for (const char* kw : {"", "   ", "\u3000\t"}) {
    auto found = api::search_stocks(p.settings(), kw, 20);
    ASSERT_TRUE(found);
    // A blank keyword is a success with no matches, not an error.
    EXPECT_TRUE(found->empty());
  }
  EXPECT_TRUE(p.suggest.requests().empty());
  EXPECT_TRUE(p.list.requests().empty());
}

TEST(Search, EveryUnusableSuggestionFallsBackToTheList) {
  struct Row {
    const char* why;
    FakeResponse response;
  };
  const Row rows[] = {
      {"html",         FakeResponse::html("<html>busy</html>")                      },
      {"empty data",   FakeResponse::json(R"({"QuotationCodeTable":{"Data":[]}})")  },
      {"data null",    FakeResponse::json(R"({"QuotationCodeTable":{"Data":null}})")},
      {"no table",     FakeResponse::json(R"({"Status":0})")                        },
      {"all filtered", FakeResponse::json(R"({"QuotationCodeTable":{"Data":[
          {"Code":"00700","Name":"腾讯控股","QuoteID":"116.00700"},{"Code":"","Name":"x","QuoteID":"0.1"}]}})")       },
      {"closed",       FakeResponse::close_connection()                             },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    // Fresh fakes for each row keep the request counts separate, so the check for exactly one list
    // request holds every time.
    Providers p;
    p.suggest.on(SUGGEST, [res = r.response](const FakeRequest&) { return res; });
    p.list.on_json(LIST, read_fixture("list_for_search.json"));
    auto found = api::search_stocks(p.settings(), "平安", 20);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(codes(*found), (std::vector<std::string>{"000001", "601318"}));
    // A non-zero price can only have come from the list, as suggestion results leave it at zero.
    EXPECT_EQ((*found)[0].price, 11.2); // list rows carry all six fields
    const auto list_seen = p.list.requests_to(LIST);
    ASSERT_EQ(list_seen.size(), 1u);
    EXPECT_TRUE(list_seen[0].query.starts_with("pn=1&pz=500&")) << list_seen[0].query;
  }
}

TEST(Search, FallbackWhenSuggestionUnreachableOrUntrusted) {
  FakeProvider list;
  list.on_json(LIST, read_fixture("list_for_search.json"));
  FakeProvider untrusted(FakeProvider::Scheme::Https);
  untrusted.on_json(SUGGEST, suggestion_of(3));

  api::Settings refused;
  refused.em_search_host = closed_port_host();
  refused.em_list_host = list.host();
  // Copying keeps the working list host and the absence of a CA bundle, so only the suggestion
  // host differs between the two cases.
  api::Settings not_trusted = refused;
  not_trusted.em_search_host = untrusted.host(); // its CA is not in the system roots
  for (const auto& s : {refused, not_trusted}) {
    auto found = api::search_stocks(s, "平安", 20);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(codes(*found), (std::vector<std::string>{"000001", "601318"}));
  }
  // The TLS handshake fails before any HTTP request is sent, so the fake records nothing although
  // it was contacted.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST(Search, FallbackMatchesNameOrCodeIgnoringCase) {
  struct Row {
    std::string keyword;
    std::uint64_t limit;
    std::vector<std::string> codes;
  };
  // Keyword and name are both upper-cased before a substring match, so "st" finds both *ST康美 and
  // STRASSE TECH. Matches keep list order and stop at the limit, which is why limit 1 leaves only
  // 000001.
  const Row rows[] = {
      {"平安",    20, {"000001", "601318"}},
      {"平安",    1,  {"000001"}          },
      {"st",        20, {"600234", "688001"}}, // *ST康美, Straße Tech
      {"strasse",   20, {"688001"}          }, // ß upper-cases to SS
      {"αλφα",  20, {"830001"}          },
      {"ёлка",  20, {"830001"}          },
      {"ａｂｃ", 20, {"300001"}          },
      {"1318",      20, {"601318"}          }, // code substring
      {"00000",     20, {"000001"}          },
      {"abc",       20, {}                  }, // ASCII does not match full-width letters
      {"平安",    0,  {}                  },
  };
  Providers p; // the suggestion endpoint has no handler: 404 HTML, so always the fallback
  p.list.on_json(LIST, read_fixture("list_for_search.json"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.keyword + " limit " + std::to_string(r.limit));
    auto found = api::search_stocks(p.settings(), r.keyword, r.limit);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(codes(*found), r.codes);
  }
}

TEST(Search, BothSourcesDownGivesTheListError) {
  FakeProvider html_list;
  html_list.on(LIST, [](const FakeRequest&) { return FakeResponse::html("<html></html>", 502); });
  struct Row {
    std::string list_host;
    std::uint64_t limit;
    std::string prefix;
  };
  // An HTML reply counts as a parse failure even with status 502; the request error is for a list
  // host that can't be reached.
  const Row rows[] = {
      {closed_port_host(), 20, "请求市场列表失败: "    },
      {closed_port_host(), 0,  "请求市场列表失败: "    }, // limit 0 still reports the failure
      {html_list.host(),   20, "解析市场列表JSON失败: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.prefix);
    api::Settings s;
    s.em_search_host = closed_port_host();
    s.em_list_host = r.list_host;
    auto found = api::search_stocks(s, "平安", r.limit);
    ASSERT_FALSE(found);
    // Only the prefix is compared, because the rest of the message depends on the underlying
    // failure.
    EXPECT_TRUE(found.error().starts_with(r.prefix)) << found.error();
  }
}
