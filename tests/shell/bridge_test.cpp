// The bridge: only pages of the application's own origin may run commands, and every call is
// answered with the shared envelope.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace {

using vornitel::shell::Bridge;

// ORIGIN has no slash at the end, while PAGE has one. The bridge counts an address as its own page
// only when a slash follows the origin.
constexpr const char* ORIGIN = "vornitel://localhost";
// Has the same shape as the result of make_caller_key, 32 lower-case hex digits. It is fixed here
// so that the tests can spoil it one digit at a time.
constexpr const char* KEY = "0123456789abcdef0123456789abcdef";
constexpr const char* PAGE = "vornitel://localhost/";

// A message as the page script sends it: the caller key, a newline, the call.
std::string keyed(const std::string& call) { return std::string(KEY) + "\n" + call; }

// The one answer the bridge gives to `message` from `page_uri`, parsed.
nlohmann::json answer_to(Bridge& bridge, const std::string& page_uri, const std::string& message) {
  // The callback shares ownership of the promise, so an answer that arrives after the wait below
  // has timed out still finds a live object to write to.
  auto answered = std::make_shared<std::promise<std::string>>();
  auto answer = answered->get_future();
  // The future works whether the callback runs inside handle or later on another thread. A second
  // answer would make set_value throw, because a promise takes only one value.
  bridge.handle(page_uri, message, [answered](std::string text) { answered->set_value(text); });
  // The wait has a limit, so a call that is never answered shows up as a failed test and not as a
  // hanging run.
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    // Becomes a JSON null, so a caller that asserts is_object stops there.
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
  // Each message below carries the right key, which leaves the page address as the only thing that
  // decides.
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
      // The call said id 5, yet a refusal answers with a null id.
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
  // The key runs from 0 to f twice. "1" + key.substr(1) therefore changes the leading 0, and
  // key.substr(0, 31) + "0" changes the final f, each keeping the length at 32.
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
  // The key part of this message is empty and so equals the bridge's own key. A plain comparison
  // would accept it, so an empty key has to be refused in its own right.
  EXPECT_TRUE(answer_to(keyless, PAGE, "\n" + call)["id"].is_null());
}

TEST(Bridge, MalformedAndDeeplyNestedCallsAreAnsweredAtOnce) {
  Bridge bridge(vornitel::api::Settings{}, ORIGIN, KEY);
  // The brackets are balanced, so the second and third messages are well-formed JSON. They can
  // only be refused for their depth, which a recursive reader might pay for with its stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string messages[] = {
      "not json",
      R"({"id":)" + deep + R"(,"cmd":"search_stocks","args":{"keyword":"x"}})",
      R"({"id":3,"cmd":"search_stocks","args":{"keyword":)" + deep + "}}",
  };
  for (const auto& m : messages) {
    // Cut to 40 characters, because the nested messages are over 200,000 characters long.
    SCOPED_TRACE(m.substr(0, 40));
    const auto answer = answer_to(bridge, PAGE, keyed(m));
    ASSERT_TRUE(answer.is_object());
    // Holds for the third message too, although it carries a plain id of 3.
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
  // Two calls in a row must give different keys, or a page could be served with a key known from
  // elsewhere.
  const std::string a = vornitel::shell::make_caller_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, vornitel::shell::make_caller_key());
}

// ---- file calls: the user picks the file in the platform's dialog, the page never names one ----

class BridgeFiles : public ::testing::Test {
protected:
  // The process id and the test name in the folder name keep test processes that run side by side
  // from touching each other's files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vornitel-bridge-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The fake dialog finishes at once: it records the request and hands back pick_ before it
    // returns. A test therefore sets pick_ first and looks at shown_ afterwards.
    bridge_.set_file_dialogs([this](const vornitel::shell::FileDialogRequest& request,
                                    vornitel::shell::FileDialogDone done) {
      shown_.push_back(request);
      done(pick_);
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::optional<std::string> pick_; // what the "user" chooses; nullopt: cancel
  std::vector<vornitel::shell::FileDialogRequest> shown_;
  // Declared last and so destroyed first, while pick_ and shown_, which the dialog callback
  // reaches through `this`, still exist.
  Bridge bridge_{vornitel::api::Settings{}, ORIGIN, KEY};
};

TEST_F(BridgeFiles, OpenReadsThePickedFileAsItsBytes) {
  // These bytes are not valid UTF-8, so they could not travel inside a JSON string. The answer
  // carries them as base64: 17 bytes give 24 characters, the last one a pad.
  const std::string gbk = "\xb9\xf3\xd6\xdd\xc3\xa9\xcc\xa8,600519\r\n"; // 贵州茅台 in GBK
  const auto file = dir_ / "自选股.csv";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the bridge reads it.
  std::ofstream(file, std::ios::binary) << gbk;
  pick_ = file.string();
  const auto answer =
      answer_to(bridge_, PAGE, keyed(R"({"id":1,"cmd":"pick_open_file","args":{"title":"导入"}})"));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["cancelled"], false);
  EXPECT_EQ(answer["ok"]["name"], "自选股.csv");
  EXPECT_EQ(answer["ok"]["size"], gbk.size());
  EXPECT_EQ(answer["ok"]["base64"], "ufPW3cOpzKgsNjAwNTE5DQo=");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_FALSE(shown_[0].save);
  EXPECT_EQ(shown_[0].title, "导入");

  // Cancelling is a normal outcome and no error. The whole object is compared, so no name or size
  // may come with it.
  pick_ = std::nullopt;
  EXPECT_EQ(answer_to(bridge_, PAGE, keyed(R"({"id":2,"cmd":"pick_open_file","args":{}})")),
            nlohmann::json::parse(R"({"id":2,"ok":{"cancelled":true}})"));
  pick_ = (dir_ / "missing.csv").string();
  const auto missing =
      answer_to(bridge_, PAGE, keyed(R"({"id":3,"cmd":"pick_open_file","args":{}})"));
  // The message gives the file's name without its folder.
  EXPECT_EQ(missing["error"], "读取文件失败: missing.csv: No such file or directory");
}

TEST_F(BridgeFiles, SaveWritesTheTextWhereTheUserChose) {
  pick_ = (dir_ / "out.csv").string();
  // The byte order mark and the CRLF line ends must reach the disk unchanged, which is why the
  // file is read back in binary mode.
  const std::string text = "\xEF\xBB\xBF代码,名称\r\n600519,贵州茅台\r\n";
  const nlohmann::json call = {
      {"id",   7                       },
      {"cmd",  "pick_save_file"        },
      {"args",
       {{"suggestedName", "../../etc/自选股.csv"},
        {"text", text},
        {"path", "/tmp/elsewhere.csv"}}}
  };
  const auto answer = answer_to(bridge_, PAGE, keyed(call.dump()));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["name"], "out.csv");
  std::ifstream in(dir_ / "out.csv", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), text);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].save);
  // "../../etc/" comes out as "_.._etc_", which fits slashes turned into underscores and leading
  // dots dropped.
  EXPECT_EQ(shown_[0].suggested_name, "_.._etc_自选股.csv") << "a plain name, no folders";
  EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere.csv")) << "the page names no path";

  // pick_ still names a file here, so the error comes from the missing argument alone.
  const auto no_text =
      answer_to(bridge_, PAGE, keyed(R"({"id":8,"cmd":"pick_save_file","args":{}})"));
  EXPECT_EQ(no_text["error"], "invalid args for command `pick_save_file`: missing string `text`");
}

TEST_F(BridgeFiles, RefusedWithoutADialogOrFromAnotherPage) {
  const std::string call = R"({"id":1,"cmd":"pick_open_file","args":{}})";
  EXPECT_EQ(answer_to(bridge_, "vornitel://localhost.evil/", keyed(call))["error"],
            "bridge: commands are only available to the application's own page");
  // The refusal comes before the dialog: a foreign page cannot even make one appear.
  EXPECT_TRUE(shown_.empty());
  Bridge bare(vornitel::api::Settings{}, ORIGIN, KEY);
  EXPECT_EQ(answer_to(bare, PAGE, keyed(call))["error"], "bridge: 此窗口没有文件对话框");

  // One dialog at a time: a second call while the first is open is refused.
  vornitel::shell::FileDialogDone held;
  // Keeps the completion callback without calling it, which leaves the dialog open until the test
  // calls `held`.
  bare.set_file_dialogs([&](const vornitel::shell::FileDialogRequest&,
                            vornitel::shell::FileDialogDone done) { held = std::move(done); });
  std::string first;
  // answer_to would wait its full 20 seconds here, since this call gets no answer before `held` is
  // called.
  bare.handle(PAGE, keyed(call), [&](std::string text) { first = text; });
  EXPECT_EQ(answer_to(bare, PAGE, keyed(call))["error"], "已有一个文件对话框打开");
  // Must deliver the first call's answer before it returns, because `first` is parsed on the next
  // line.
  held(std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(first)["ok"]["cancelled"], true);
}

} // namespace
