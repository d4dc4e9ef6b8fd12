// The bridge: only pages of the application's own origin may run commands, and every call is
// answered with the shared envelope.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace {

using vornitel::shell::Bridge;

constexpr const char* ORIGIN = "vornitel://localhost";
constexpr const char* KEY = "0123456789abcdef0123456789abcdef";
constexpr const char* PAGE = "vornitel://localhost/";

// A message as the page script sends it: the caller key, a newline, the call.
std::string keyed(const std::string& call) { return std::string(KEY) + "\n" + call; }

// The one answer the bridge gives to `message` from `page_uri`, parsed.
nlohmann::json answer_to(Bridge& bridge, const std::string& page_uri, const std::string& message) {
  auto answered = std::make_shared<std::promise<std::string>>();
  auto answer = answered->get_future();
  bridge.handle(page_uri, message, [answered](std::string text) { answered->set_value(text); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return nullptr;
  }
  return nlohmann::json::parse(answer.get());
}

TEST(Bridge, OnlyPagesOfTheOwnOriginRunCommands) {
  // An unknown command is answered by the command table itself, without any network, so an
  // answer naming it shows the call got past the origin check.
  const std::string call = R"({"id":5,"cmd":"no_such_command","args":{}})";
  struct Row {
    const char* page_uri;
    bool runs;
  };
  const Row rows[] = {
      {"vornitel://localhost/",               true },
      {"vornitel://localhost/index.html?x=1", true },
      {"vornitel://localhost",                false}, // no path: not a page of the origin
      {"vornitel://localhost.evil/",          false},
      {"vornitel://localhostx/",              false},
      {"vornitel://127.0.0.1/",               false},
      {"http://localhost/",                   false},
      {"https://vornitel://localhost/",       false},
      {"",                                    false},
  };
  Bridge bridge(vornitel::api::Settings{}, ORIGIN, KEY);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.page_uri);
    const auto answer = answer_to(bridge, r.page_uri, keyed(call));
    ASSERT_TRUE(answer.is_object());
    ASSERT_TRUE(answer["error"].is_string());
    const std::string error = answer["error"].get<std::string>();
    if (r.runs) {
      EXPECT_EQ(answer["id"], 5);
      EXPECT_EQ(error, "command no_such_command not found");
    } else {
      EXPECT_TRUE(answer["id"].is_null());
      EXPECT_EQ(error, "bridge: commands are only available to the application's own page");
    }
  }
}

TEST(Bridge, OnlyCallsCarryingTheKeyRunCommands) {
  // A frame inside our page shares the window's address but never saw the key.
  const std::string call = R"({"id":5,"cmd":"no_such_command","args":{}})";
  struct Row {
    std::string message;
    bool runs;
  };
  const std::string key = KEY;
  const Row rows[] = {
      {key + "\n" + call, true             },
      {call,              false            }, // no key at all
      {"\n" + call,       false            },
      {key + call,        false            }, // no separator
      {key + " " + call,  false            },
      {key.substr(0,      31) + "\n" + call, false}, // one digit short
      {"1" + key.substr(1) + "\n" + call,                 false }, // first digit wrong
      {key.substr(0,                 31) + "0\n" + call,                      false}, // last digit wrong
      {key + "0\n" + call,            false       }, // one digit too many
      {key, false          },
      {"",            false                  },
  };
  Bridge bridge(vornitel::api::Settings{}, ORIGIN, KEY);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    const auto answer = answer_to(bridge, PAGE, r.message);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["id"], r.runs ? nlohmann::json(5) : nlohmann::json(nullptr));
    EXPECT_EQ(answer["error"], r.runs ? "command no_such_command not found"
                                      : "bridge: commands are only available to the "
                                        "application's own page");
  }
  // Without a key the bridge answers nobody.
  Bridge keyless(vornitel::api::Settings{}, ORIGIN, "");
  EXPECT_TRUE(answer_to(keyless, PAGE, "\n" + call)["id"].is_null());
}

TEST(Bridge, MalformedAndDeeplyNestedCallsAreAnsweredAtOnce) {
  Bridge bridge(vornitel::api::Settings{}, ORIGIN, KEY);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string messages[] = {
      "not json",
      R"({"id":)" + deep + R"(,"cmd":"search_stocks","args":{"keyword":"x"}})",
      R"({"id":3,"cmd":"search_stocks","args":{"keyword":)" + deep + "}}",
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.substr(0, 40));
    const auto answer = answer_to(bridge, PAGE, keyed(m));
    ASSERT_TRUE(answer.is_object());
    EXPECT_TRUE(answer["id"].is_null());
    EXPECT_TRUE(answer["error"].is_string());
  }
  EXPECT_EQ(answer_to(bridge, PAGE, keyed(messages[1]))["error"],
            "the call is refused: JSON nested deeper than 256 levels");
}

TEST(Bridge, PageScriptCarriesTheChannelAndTheKey) {
  const std::string script = vornitel::shell::page_script("chan", KEY);
  EXPECT_NE(script.find(R"(handlers["chan"])"), std::string::npos);
  EXPECT_NE(script.find(std::string("\"") + KEY + "\""), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos); // no marker left
  const std::string a = vornitel::shell::make_caller_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, vornitel::shell::make_caller_key());
}

} // namespace
