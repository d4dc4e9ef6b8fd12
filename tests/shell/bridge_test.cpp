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
  Bridge bridge(vornitel::api::Settings{}, ORIGIN);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.page_uri);
    const auto answer = answer_to(bridge, r.page_uri, call);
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

TEST(Bridge, MalformedCallIsAnsweredAtOnce) {
  Bridge bridge(vornitel::api::Settings{}, ORIGIN);
  const auto answer = answer_to(bridge, "vornitel://localhost/", "not json");
  ASSERT_TRUE(answer.is_object());
  EXPECT_TRUE(answer["id"].is_null());
  EXPECT_TRUE(answer["error"].is_string());
}

} // namespace
