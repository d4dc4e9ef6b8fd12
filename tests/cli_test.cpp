// vornitel-cli through its contract: exit status and one line on stdout or stderr; serve mode
// answers in completion order and waits for calls in flight at end of input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "core_gate.h"
#include "core_test_util.h"
#include "lib/commands.h"
#include "support/fake_provider.h"
#include "support/subprocess.h"

using namespace std::chrono_literals;
using namespace vornitel::testing;

namespace {

// Runs the CLI binary as a child process and checks what a caller sees: exit status, stdout and
// stderr. One-shot tests start a process per table row, with provider hosts set through the
// environment. Serve tests keep one process open, write a JSON call per line and read a JSON
// answer per line, matched by id. A Gate held inside a fake's handler parks chosen calls, so the
// tests decide which calls are unfinished when they write more input, close stdin or count
// threads. The gate has to be opened before the process can be waited for.
constexpr const char* CLI = VORNITEL_CLI_PATH;
constexpr const char* SUGGEST = "/api/suggest/get";
constexpr const char* LIST = "/api/qt/clist/get";

// Both hosts are plain strings and easy to swap: the suggestion host comes first, the market list
// second. The CA bundle is needed only when the suggestion host is a live HTTPS fake.
EnvOverrides env_for(const std::string& search_host, const std::string& list_host,
                     const std::string& ca = "") {
  return {
      {"VORNITEL_EM_SEARCH_HOST", search_host},
      {"VORNITEL_EM_LIST_HOST",   list_host  },
      {"VORNITEL_CA_BUNDLE",      ca         }
  };
}

// Counts newline characters, so text without a final newline counts one line fewer: "a\n" gives 1
// and "a" gives 0.
int count_lines(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

} // namespace

TEST(Cli, OneShotExitCodesAndOutputs) {
  FakeProvider tls(FakeProvider::Scheme::Https);
  tls.on_json(SUGGEST, R"({"QuotationCodeTable":{"Data":[
      {"Code":"601318","Name":"中国平安","QuoteID":"1.601318"}]}})");
  FakeProvider list;
  list.on_json(LIST, read_fixture("list_for_search.json"));
  // The three environments walk through the search's fallback: suggestions available, suggestions
  // refused with the list still there, and both refused.
  const auto up = env_for(tls.host(), list.host(), tls.ca_bundle());
  const auto suggest_down = env_for(closed_port_host(), list.host());
  const auto all_down = env_for(closed_port_host(), closed_port_host());

  // A suggestion carries only code, name and quote id, so the price fields are zero in the result.
  // The newline belongs to the expected stdout.
  const std::string suggested =
      R"([{"code":"601318","name":"中国平安","price":0.0,"pct":0.0,"amount":0.0,"vol_ratio":0.0}])"
      "\n";
  // The list does carry quotes, so its non-zero price and turnover show that this answer came by
  // way of the fallback.
  const std::string from_list = R"([{"code":"000001","name":"平安银行","price":11.2,"pct":-0.5,)"
                                R"("amount":1000000000.0,"vol_ratio":1.1}])"
                                "\n";
  const std::string ping_an = R"({"keyword":"平安"})";
  const std::string one_ping_an = R"({"keyword":"平安","limit":1})";
  const std::string fractional = R"({"code":"1","compareInterval":7.5})";

  struct Row {
    const char* what;
    std::vector<std::string> args;
    EnvOverrides env;
    int exit_code;
    std::string out; // exact stdout
    std::string err_prefix;
  };
  const std::string missing = "command search_stocks missing required key keyword";
  const std::string bad_interval = "invalid args `compareInterval` for command `detect_track`: ";
  const std::string list_failed = "请求市场列表失败: ";
  // Status 1 means the command ran and was rejected, whether for its name, its arguments or a
  // provider failure. Status 2 means the program was called wrongly: too few or too many
  // arguments, or an argument text that is not a JSON object. Leaving the JSON out counts as an
  // empty object, so it ends in a missing key with status 1, not in a usage error.
  const Row rows[] = {
      {"suggestion",   {"search_stocks", ping_an},     up,           0, suggested, ""                      },
      {"fallback",     {"search_stocks", one_ping_an}, suggest_down, 0, from_list, ""                      },
      {"both down",    {"search_stocks", ping_an},     all_down,     1, "",        list_failed             },
      {"args omitted", {"search_stocks"},              up,           1, "",        missing                 },
      {"unknown",      {"nope", "{}"},                 up,           1, "",        "command nope not found"},
      {"bad type",     {"detect_track", fractional},   up,           1, "",        bad_interval            },
      {"array args",   {"search_stocks", "[1]"},       up,           2, "",        "vornitel-cli: "        },
      {"not json",     {"search_stocks", "{keyword"},  up,           2, "",        "vornitel-cli: "        },
      {"no command",   {},                             up,           2, "",        "usage: "               },
      {"too many",     {"search_stocks", "{}", "{}"},  up,           2, "",        "usage: "               },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto res = run_process(CLI, r.args, r.env);
    EXPECT_EQ(res.exit_code, r.exit_code) << res.err;
    EXPECT_EQ(res.out, r.out);
    EXPECT_TRUE(res.err.starts_with(r.err_prefix)) << res.err;
    if (r.exit_code == 1) {
      EXPECT_EQ(count_lines(res.err), 1) << res.err; // the rejection text on exactly one line
    }
    // The usage is searched for anywhere in stderr, because a line starting with the program name
    // and the reason may stand before it.
    if (r.exit_code == 2) {
      EXPECT_NE(res.err.find("usage: vornitel-cli COMMAND [ARGS_JSON]"), std::string::npos);
    }
  }
}

TEST(Cli, HelpAndVersionAnswerOnStdout) {
  const std::string version = std::string("vornitel-cli ") + VORNITEL_VERSION + "\n";
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    bool usage_on_stdout;
    std::string out; // exact stdout, unless the usage is expected there
  };
  // Help and version are accepted only as the sole argument. A second argument turns them into a
  // usage error with status 2 and nothing on stdout, even if that argument is itself a known
  // option.
  const Row rows[] = {
      {{"--help"},              0, true,  ""     },
      {{"-h"},                  0, true,  ""     },
      {{"--version"},           0, false, version},
      {{"--version", "{}"},     2, false, ""     }, // extra arguments are a usage error
      {{"--help", "--version"}, 2, false, ""     },
  };
  for (const auto& r : rows) {
    // Adds the argument count to the trace, since the first argument alone does not tell the rows
    // apart: "--version x1" succeeds and "--version x2" does not.
    SCOPED_TRACE(r.args.front() + " x" + std::to_string(r.args.size()));
    const auto res = run_process(CLI, r.args, {});
    EXPECT_EQ(res.exit_code, r.exit_code) << res.err;
    if (r.usage_on_stdout) {
      EXPECT_TRUE(res.out.starts_with("usage: vornitel-cli COMMAND [ARGS_JSON]\n")) << res.out;
      // The usage names every command the CLI accepts.
      for (const char* cmd : {"search_stocks", "analyze_stock", "detect_track", "auto_pick"}) {
        EXPECT_NE(res.out.find(cmd), std::string::npos) << cmd;
      }
      EXPECT_EQ(res.err, "");
    } else {
      EXPECT_EQ(res.out, r.out);
    }
  }
}

TEST(Cli, ServeAnswersInCompletionOrderAndRejectsBadLines) {
  // Declared before the fake, whose handler refers to it; locals are destroyed in reverse order,
  // so the gate is still there while the fake shuts down.
  Gate slow_gate;
  FakeProvider tls(FakeProvider::Scheme::Https);
  tls.on(SUGGEST, [&](const FakeRequest& req) {
    // Only the keyword slow parks. Other searches pass straight through the same handler, so both
    // kinds of call can share one provider.
    if (req.query.starts_with("input=slow")) {
      slow_gate.wait();
    }
    return FakeResponse::json(R"({"QuotationCodeTable":{"Data":[
        {"Code":"600000","Name":"浦发银行","QuoteID":"1.600000"}]}})");
  });
  ChildProcess serve(CLI, {"serve"}, env_for(tls.host(), closed_port_host(), tls.ca_bundle()));
  const std::string item =
      R"([{"code":"600000","name":"浦发银行","price":0.0,"pct":0.0,"amount":0.0,"vol_ratio":0.0}])";

  ASSERT_TRUE(serve.write_line(R"({"id":1,"cmd":"search_stocks","args":{"keyword":"slow"}})"));
  ASSERT_TRUE(serve.write_line(R"({"id":"b","cmd":"search_stocks","args":{"keyword":"fast"}})"));
  // The second call is answered first although the first was written earlier. Its id comes back as
  // the string it was, while the slow call's id stays a number.
  EXPECT_EQ(serve.read_line(), R"({"id":"b","ok":)" + item + "}");

  // Bad lines are answered at once, in input order, while the slow call is still parked.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string too_deep =
      R"({"id":null,"error":"the call is refused: JSON nested deeper than 256 levels"})";
  // The id is echoed as sent, even when it is an object, as long as the line could be read. Text
  // that is not JSON, an array, and a line nested too deeply are answered with id null. The last
  // case shows this: its id 10 is harmless, yet it is lost because the nesting in its args makes
  // the whole line refused.
  const std::pair<std::string, std::string> bad[] = {
      {"not json",                                                               R"({"id":null,"error":)"                      },
      {"[1,2]",                                                                  R"({"id":null,"error":)"                      },
      {R"({"id":{"k":[1,"x"]},"args":{}})",                                      R"({"id":{"k":[1,"x"]},"error":)"             },
      {R"({"id":7,"cmd":"search_stocks","args":[1]})",                           R"({"id":7,"error":)"                         },
      {R"({"id":8,"cmd":"nope"})",                                               R"({"id":8,"error":"command nope not found"})"},
      {R"({"id":9,"cmd":"search_stocks"})",
       R"({"id":9,"error":"command search_stocks missing required key keyword"})"                                              },
 // 100,000 levels once crashed the process while the id was written back.
      {R"({"id":)" + deep + R"(,"cmd":"search_stocks","args":{"keyword":"x"}})", too_deep                                      },
      {R"({"id":10,"cmd":"search_stocks","args":{"keyword":)" + deep + "}}",     too_deep                                      },
  };
  for (const auto& [line, expected_prefix] : bad) {
    // Shortens the trace, as two of the lines are more than 200,000 characters long.
    SCOPED_TRACE(line.substr(0, 60));
    ASSERT_TRUE(serve.write_line(line));
    // One answer is read for each line before the next is written. That ties each error to its own
    // line, and also shows that a bad line does not end the process.
    const auto answer = serve.read_line();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(expected_prefix)) << *answer;
  }

  slow_gate.open();
  EXPECT_EQ(serve.read_line(), R"({"id":1,"ok":)" + item + "}");
  serve.close_stdin();
  // Once stdin is closed and the last call is answered, the output ends with no extra line. The
  // exit status is 0 in spite of the rejected lines.
  EXPECT_EQ(serve.read_line(), std::nullopt);
  EXPECT_EQ(serve.wait(), 0);
}

TEST(Cli, ServeFinishesCallsInFlightAfterEndOfInput) {
  Gate gate;
  FakeProvider tls(FakeProvider::Scheme::Https);
  tls.on(SUGGEST, [&](const FakeRequest&) {
    gate.wait();
    return FakeResponse::json(R"({"QuotationCodeTable":{"Data":[
        {"Code":"600000","Name":"浦发银行","QuoteID":"1.600000"}]}})");
  });
  ChildProcess serve(CLI, {"serve"}, env_for(tls.host(), closed_port_host(), tls.ca_bundle()));
  ASSERT_TRUE(serve.write_line(R"({"id":[1],"cmd":"search_stocks","args":{"keyword":"x"}})"));
  // The call cannot have been answered yet, because its handler is waiting at the closed gate. A
  // process that quit at end of input would lose it.
  serve.close_stdin();
  // Open the gate only once the call reached the provider, i.e. after input has ended.
  for (int i = 0; i < 400 && tls.requests_to(SUGGEST).empty(); ++i) {
    // At most 400 rounds of 25 ms, about 10 seconds, and the loop ends as soon as the request is
    // seen.
    std::this_thread::sleep_for(25ms);
  }
  gate.open();
  const auto answer = serve.read_line();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"({"id":[1],"ok":[{"code":"600000")")) << *answer;
  EXPECT_EQ(serve.wait(), 0);
}

TEST(Cli, ServeKeepsAFixedThreadCountWithThousandsOfCallsInFlight) {
  // Every call reaches the (plain HTTP) market list through the search's fallback and parks
  // there until the gate opens; the suggestion host finds nothing. (A suggestion host that
  // refused would be backed off: thousands of refusals would then take hours.)
  Gate gate;
  FakeProvider suggest(FakeProvider::Scheme::Https);
  suggest.keep_alive(true);
  // An answer with null data is a successful request without suggestions, which sends the search
  // on to the market list.
  suggest.on_json(SUGGEST, R"({"QuotationCodeTable":{"Data":null}})");
  const std::string rows = read_fixture("list_for_search.json"); // outlives the fake's threads
  FakeProvider list;
  list.on(LIST, [&](const FakeRequest&) {
    gate.wait(std::chrono::seconds(120));
    return FakeResponse::json(rows);
  });
  ChildProcess serve(CLI, {"serve"}, env_for(suggest.host(), list.host(), suggest.ca_bundle()));
  constexpr int CALLS = 3000;
  for (int i = 0; i < CALLS; ++i) {
    // No answer is read while the 3000 calls are written. The process must therefore keep taking
    // lines from stdin and queue them, even when every worker is busy.
    ASSERT_TRUE(serve.write_line(R"({"id":)" + std::to_string(i) +
                                 R"(,"cmd":"search_stocks","args":{"keyword":"平安"}})"));
  }
  // Wait until the pool is full, i.e. every worker is parked at the provider.
  for (int i = 0; i < 1200 && list.requests_to(LIST).size() < vornitel::lib::COMMAND_WORKERS; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  // The handler holds each request, so the number received equals the number of workers parked
  // there. The loop before it gives up after about 30 seconds, and a smaller count fails here.
  ASSERT_EQ(list.requests_to(LIST).size(), vornitel::lib::COMMAND_WORKERS);
  // On Linux this directory has one entry per thread of the process, so counting entries counts
  // threads. The directory iterator leaves out the dot entries.
  const auto task_dir = "/proc/" + std::to_string(serve.pid()) + "/task";
  const auto threads = std::distance(std::filesystem::directory_iterator(task_dir),
                                     std::filesystem::directory_iterator());
  // The main thread reading input, the workers, and a little slack for a library's helper.
  EXPECT_LE(threads, static_cast<long>(vornitel::lib::COMMAND_WORKERS) + 2)
      << threads << " threads";
  // No call beyond the pool reached the provider while the workers were busy.
  EXPECT_EQ(list.requests_to(LIST).size(), vornitel::lib::COMMAND_WORKERS);

  gate.open();
  std::set<std::string> answered;
  for (int i = 0; i < CALLS; ++i) {
    const auto line = serve.read_line();
    ASSERT_TRUE(line) << "answers so far: " << answered.size();
    // Splits an answer at its first comma: {"id":17 goes into the set, and the seven characters
    // from the comma on must open a successful array result. The ids are plain numbers, so no
    // comma can occur inside them.
    const auto comma = line->find(',');
    ASSERT_NE(comma, std::string::npos) << *line;
    EXPECT_EQ(line->substr(comma, 7), R"(,"ok":[)") << *line;
    answered.insert(line->substr(0, comma));
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(CALLS)); // each id exactly once
  serve.close_stdin();
  // After 3000 answers with 3000 different ids, a further line would be a duplicate or a stray
  // one.
  EXPECT_EQ(serve.read_line(), std::nullopt);
  EXPECT_EQ(serve.wait(), 0);
}
