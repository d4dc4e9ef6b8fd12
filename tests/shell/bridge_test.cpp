// The bridge's message envelope: what a call must look like and how replies are written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace {

using vornitel::shell::parse_call;
using vornitel::shell::reply_error;
using vornitel::shell::reply_ok;

TEST(Bridge, CallMessagesAreSplitOrRefused) {
  struct Row {
    const char* message;
    bool ok;
    const char* cmd;  // when ok
    const char* args; // when ok: the text passed to the command runner
  };
  const Row rows[] = {
      {R"({"cmd":"search_stocks","args":{"keyword":"平安","limit":5}})", true,  "search_stocks",
       R"({"keyword":"平安","limit":5})"                                                             }, // key order and text kept
      {R"({"cmd":"auto_pick","args":null})",                               true,  "auto_pick",     "{}"},
      {R"({"cmd":"auto_pick"})",                                           true,  "auto_pick",     "{}"},
      {R"({"cmd":"detect_track","args":{"compareInterval":7.5}})",         true,  "detect_track",
       R"({"compareInterval":7.5})"                                                                    },
      {R"({"cmd":"search_stocks","args":[1]})",                            false, "",              ""  },
      {R"({"cmd":"search_stocks","args":"x"})",                            false, "",              ""  },
      {R"({"cmd":42,"args":{}})",                                          false, "",              ""  },
      {R"({"args":{}})",                                                   false, "",              ""  },
      {R"(["search_stocks",{}])",                                          false, "",              ""  },
      {"not json",                                                         false, "",              ""  },
      {"",                                                                 false, "",              ""  },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    std::string cmd, args, error;
    ASSERT_EQ(parse_call(r.message, cmd, args, error), r.ok);
    if (r.ok) {
      EXPECT_EQ(cmd, r.cmd);
      EXPECT_EQ(args, r.args);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(Bridge, RepliesAreOneJsonTextWithTheValueOrAPlainString) {
  EXPECT_EQ(reply_ok(R"([{"code":"600519"}])"), R"({"ok":true,"v":[{"code":"600519"}]})");
  EXPECT_EQ(reply_ok(""), R"({"ok":true,"v":null})");

  const auto e = nlohmann::json::parse(reply_error("请求市场列表失败: \"timeout\"\n"));
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["e"], "请求市场列表失败: \"timeout\"\n");

  // Invalid UTF-8 in an error text is replaced, never thrown on.
  const auto bad = nlohmann::json::parse(reply_error("x\xff"));
  EXPECT_TRUE(bad["e"].is_string());
}

} // namespace
