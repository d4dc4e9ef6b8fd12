// The call envelope shared by the bridge and vornitel-cli serve: what a call must look like and
// how answers are written.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lib/call_envelope.h"

namespace {

using vornitel::lib::CommandOutcome;
using vornitel::lib::read_call;
using vornitel::lib::write_answer;

TEST(CallEnvelope, CallMessagesAreSplitOrAnswered) {
  struct Row {
    const char* message;
    bool ok;
    const char* id;   // the id echoed, in a call or in the refusal's answer
    const char* cmd;  // when ok
    const char* args; // when ok: the arguments handed to the command runner, as JSON text
  };
  const Row rows[] = {
      {R"({"id":1,"cmd":"a","args":{"k":"平安","n":5}})", true,  "1",                  "a", R"({"k":"平安","n":5})"},
      {R"({"cmd":"b","args":null,"id":{"y":1,"x":[2]}})",   true,  R"({"y":1,"x":[2]})", "b", "{}"                     },
      {R"({"cmd":"c"})",                                    true,  "null",               "c", "{}"                     },
      {R"({"id":"x","cmd":"d","args":{"n":7.5}})",          true,  R"("x")",             "d", R"({"n":7.5})"           },
      {R"({"id":7,"cmd":"a","args":[1]})",                  false, "7",                  "",  ""                       },
      {R"({"id":8,"cmd":"a","args":"x"})",                  false, "8",                  "",  ""                       },
      {R"({"id":9,"cmd":42,"args":{}})",                    false, "9",                  "",  ""                       },
      {R"({"args":{}})",                                    false, "null",               "",  ""                       },
      {R"(["a",{}])",                                       false, "null",               "",  ""                       },
      {"not json",                                          false, "null",               "",  ""                       },
      {"",                                                  false, "null",               "",  ""                       },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    const auto call = read_call(r.message);
    ASSERT_EQ(call.has_value(), r.ok);
    if (r.ok) {
      EXPECT_EQ(call->id, r.id);
      EXPECT_EQ(call->cmd, r.cmd);
      EXPECT_TRUE(call->args.is_object());
      EXPECT_EQ(call->args, nlohmann::json::parse(r.args));
    } else {
      const auto answer = nlohmann::ordered_json::parse(call.error());
      EXPECT_EQ(answer["id"].dump(), r.id);
      ASSERT_TRUE(answer["error"].is_string());
      EXPECT_FALSE(answer["error"].get<std::string>().empty());
    }
  }
  // The refusal of bad arguments names the command, like every argument error.
  const auto bad_args = read_call(R"({"cmd":"search_stocks","args":5})");
  ASSERT_FALSE(bad_args);
  EXPECT_NE(bad_args.error().find("`search_stocks`"), std::string::npos) << bad_args.error();
}

TEST(CallEnvelope, DeeplyNestedCallsAreRefusedWithoutEchoingTheId) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const std::string deep = nested(100000);
  const std::string refused[] = {
      R"({"id":)" + deep + R"(,"cmd":"search_stocks","args":{}})",
      R"({"id":1,"cmd":"search_stocks","args":{"keyword":)" + deep + "}}",
      R"({"id":2,"cmd":"search_stocks","args":{"keyword":"x"},"extra":)" + deep + "}",
      // The envelope is level 1, so an id of 256 levels takes the whole to 257.
      R"({"id":)" + nested(256) + R"(,"cmd":"search_stocks"})",
  };
  for (const auto& message : refused) {
    SCOPED_TRACE(message.substr(0, 60));
    const auto call = read_call(message);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(),
              R"({"id":null,"error":"the call is refused: JSON nested deeper than 256 levels"})");
  }
  // At the limit the id comes back whole.
  const auto at_limit = read_call(R"({"id":)" + nested(255) + R"(,"cmd":"search_stocks"})");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->id, nested(255));
}

TEST(CallEnvelope, AnswersAreOneJsonTextWithTheValueOrAPlainString) {
  EXPECT_EQ(write_answer("3", CommandOutcome{true, R"([{"code":"600519"}])"}),
            R"({"id":3,"ok":[{"code":"600519"}]})");

  const auto e = nlohmann::json::parse(
      write_answer("null", CommandOutcome{false, "请求市场列表失败: \"timeout\"\n"}));
  EXPECT_TRUE(e["id"].is_null());
  EXPECT_EQ(e["error"], "请求市场列表失败: \"timeout\"\n");

  // Invalid UTF-8 in an error text is replaced, never thrown on.
  const auto bad = nlohmann::json::parse(write_answer("1", CommandOutcome{false, "x\xff"}));
  EXPECT_TRUE(bad["error"].is_string());
}

} // namespace
