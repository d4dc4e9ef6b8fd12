// Command dispatch: name match, argument decoding and its two error forms, defaults, compact
// success JSON, and the runner's independence of calls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core_gate.h"
#include "core_test_util.h"
#include "lib/commands.h"
#include "support/fake_provider.h"

using namespace std::chrono_literals;
using namespace vornitel;
using namespace vornitel::testing;

namespace {

// Calls lib::run_command directly for decoding and routing, and lib::CommandRunner for calls that
// overlap. The argument tests use closed hosts: bad arguments must fail with their own text, and
// good ones get as far as a provider. The runner tests park a search at a fake with a Gate and
// collect outcomes through callbacks, guarding shared results with a mutex or an atomic. They
// depend on order: the gate must open before or while the runner is destroyed, because its
// destructor waits for outstanding calls, and results are read without a lock only after that.
constexpr const char* SUGGEST = "/api/suggest/get";
constexpr const char* LIST = "/api/qt/clist/get";

// Nothing listens anywhere: a call that got past decoding fails with a provider error.
api::Settings offline() { return settings_for(closed_port_host()); }

} // namespace

TEST(Commands, ArgumentErrorsReadExactly) {
  // The two forms, spelled out once.
  EXPECT_EQ(lib::run_command(offline(), "analyze_stock", "{}").payload,
            "command analyze_stock missing required key code");
  // The key is named as the caller wrote it, compareInterval, and the message ends with the type
  // that was expected.
  EXPECT_EQ(
      lib::run_command(offline(), "detect_track", R"({"code":"1","compareInterval":7.5})").payload,
      "invalid args `compareInterval` for command `detect_track`: invalid type: floating "
      "point `7.5`, expected i64");

  // Decoding follows the declared order (`code`, then `top`, then the level thresholds), so
  // the first bad key in that order is the one reported, whatever the order in the object.
  struct Row {
    std::string command;
    std::string args;
    std::string key;     // empty: the missing-key form for `missing`
    std::string message; // the decoder's message, or the missing key
  };
  // Whole numbers outside the range are invalid values, while other kinds of JSON are invalid
  // types. 9223372036854775808 is one above the largest i64, so it is a value error; 10.0 is a
  // type error although it has no fraction, and 1e20 is shown written out. The two rows with
  // levelL1 and top differ only in code: with it, top is reported although levelL1 comes first in
  // the text; without it, the missing code wins.
  const Row rows[] = {
      {"search_stocks", R"({"limit":3})",                                        "",                "keyword"                               },
      {"detect_track",  R"({"name":"x"})",                                       "",                "code"                                  },
      {"search_stocks", R"({"keyword":null})",                                   "keyword",         "invalid type: null, expected a string" },
      {"search_stocks", R"({"keyword":5})",                                      "keyword",
       "invalid type: integer `5`, expected a string"                                                                                       },
      {"search_stocks", R"({"keyword":"x","limit":-1})",                         "limit",
       "invalid value: integer `-1`, expected usize"                                                                                        },
      {"search_stocks", R"({"keyword":"x","limit":2.5})",                        "limit",
       "invalid type: floating point `2.5`, expected usize"                                                                                 },
      {"search_stocks", R"({"keyword":"x","limit":"3"})",                        "limit",
       "invalid type: string \"3\", expected usize"                                                                                         },
      {"detect_track",  R"({"code":"1","compareInterval":10.0})",                "compareInterval",
       "invalid type: floating point `10.0`, expected i64"                                                                                  },
      {"detect_track",  R"({"code":"1","compareInterval":9223372036854775808})", "compareInterval",
       "invalid value: integer `9223372036854775808`, expected i64"                                                                         },
      {"detect_track",  R"({"code":"1","scale":"Stock"})",                       "scale",
       "invalid value: unknown scale `Stock`, expected `fixed` or `stock`"                                                                  },
      {"detect_track",  R"({"code":"1","preset":3})",                            "preset",
       "invalid type: integer `3`, expected a string"                                                                                       },
      {"analyze_stock", R"({"code":"1","name":true})",                           "name",
       "invalid type: boolean `true`, expected a string"                                                                                    },
      {"analyze_stock", R"({"code":"1","scoreThreshold":"high"})",               "scoreThreshold",
       "invalid type: string \"high\", expected f64"                                                                                        },
      {"analyze_stock", R"({"levelL1":"x","top":-1,"code":"1"})",                "top",
       "invalid value: integer `-1`, expected usize"                                                                                        },
      {"analyze_stock", R"({"levelL1":"x","top":-1})",                           "",                "code"                                  },
      {"auto_pick",     R"({"pickTop":[1]})",                                    "pickTop",         "invalid type: sequence, expected usize"},
      {"auto_pick",     R"({"universeLimit":{}})",                               "universeLimit",
       "invalid type: map, expected usize"                                                                                                  },
      {"auto_pick",     R"({"confirmWindow":1e20})",                             "confirmWindow",
       "invalid type: floating point `100000000000000000000.0`, expected usize"                                                             },
  };
  for (const auto& r : rows) {
    // Cuts the arguments to 40 characters to keep the trace of a failing row short.
    SCOPED_TRACE(r.command + " " + r.args.substr(0, 40));
    const auto outcome = lib::run_command(offline(), r.command, r.args);
    EXPECT_FALSE(outcome.ok);
    // The expected text is put together from the row. With no key, the row's message holds the
    // name of the missing key; otherwise it holds the decoder's words, to which key and command
    // are added.
    if (r.key.empty()) {
      EXPECT_EQ(outcome.payload, "command " + r.command + " missing required key " + r.message);
    } else {
      EXPECT_EQ(outcome.payload,
                "invalid args `" + r.key + "` for command `" + r.command + "`: " + r.message);
    }
  }
}

// None of these calls gets as far as a command's own keys: either the name is unknown, or the
// argument text as a whole cannot be used.
TEST(Commands, RoutingAndNonObjectArgumentsAreRejected) {
  // Arguments reach the runner from the command line too, not only through a call envelope.
  const std::string deep =
      R"({"keyword":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Row {
    std::string command;
    std::string args;
    std::string error;
  };
  // Names are compared exactly, including case and spaces. The second row has a trailing space in
  // the name, which is repeated unchanged in the error, hence the two spaces before "not found".
  // The last row is well-formed JSON with 100,000 levels and must end in an ordinary error at the
  // limit of 256.
  const Row rows[] = {
      {"Search_stocks",  R"({"keyword":"x"})", "command Search_stocks not found"         },
      {"search_stocks ", R"({"keyword":"x"})", "command search_stocks  not found"        },
      {"search_stocks",  "[]",
       "invalid args for command `search_stocks`: invalid type: sequence, expected a map"},
      {"search_stocks",  "not json",
       "invalid args for command `search_stocks`: the arguments are not valid JSON"      },
      {"search_stocks",  deep,
       "invalid args for command `search_stocks`: JSON nested deeper than 256 levels"    },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + " " + r.args.substr(0, 40));
    const auto outcome = lib::run_command(offline(), r.command, r.args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, r.error);
  }
}

TEST(Commands, NullAndMissingOptionalsAreAbsentAndUnknownKeysIgnored) {
  struct Row {
    std::string command;
    std::string args;
  };
  // A null is treated like an absent key for optionals only; for a required key it is an error, as
  // the exact-text test shows. Whole numbers are accepted where f64 is expected, as with 70 for
  // scoreThreshold.
  const Row rows[] = {
      {"detect_track",  R"({"code":"600519","compareInterval":null,"name":null})"          },
      {"detect_track",  R"({"code":"600519","compareInterval":-5})"                        }, // integers may be negative
      {"search_stocks", R"({"keyword":"  ","limit":-0})"                                   }, // a signed zero is a count
      {"analyze_stock", R"({"code":"600519","preset":null,"top":null,"levelL3":null})"     },
      {"analyze_stock", R"({"code":"600519","scoreThreshold":70,"levelL1":1.5,"extra":{}})"},
      {"auto_pick",     R"({"top":5,"universeLimit":null})"                                }, // `top` is not an auto_pick key
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + " " + r.args.substr(0, 40));
    // Whether the call succeeds is left open, because that differs by row: a blank keyword is
    // answered with an empty list without a provider, while other calls fail on the closed host.
    const auto outcome = lib::run_command(offline(), r.command, r.args);
    // Past decoding the body runs against an unreachable provider; whatever it answers, the
    // answer is not an argument or routing error.
    EXPECT_FALSE(outcome.payload.starts_with("invalid args")) << outcome.payload;
    // One prefix covers both an unknown command and a missing key, since both texts begin with the
    // word command and a space.
    EXPECT_FALSE(outcome.payload.starts_with("command ")) << outcome.payload;
  }
}

TEST(Commands, SearchDefaultsAndCompactSuccess) {
  FakeProvider tls(FakeProvider::Scheme::Https);
  tls.on_json(SUGGEST, R"({"QuotationCodeTable":{"Data":[
      {"Code":"000001","Name":"平安银行","QuoteID":"0.000001"}]}})");
  auto s = settings_for(tls.host());
  s.ca_bundle = tls.ca_bundle();

  // Passes null for limit and adds an unknown key, so a correct result shows in one call that the
  // first falls back to the default and the second is ignored.
  const auto outcome =
      lib::run_command(s, "search_stocks", R"({"keyword":"平安","limit":null,"other":1})");
  ASSERT_TRUE(outcome.ok) << outcome.payload;
  EXPECT_EQ(
      outcome.payload,
      R"([{"code":"000001","name":"平安银行","price":0.0,"pct":0.0,"amount":0.0,"vol_ratio":0.0}])");
  // The recorded requests are copied before the blank search runs, so the count of one refers to
  // the first call alone.
  const auto seen = tls.requests_to(SUGGEST);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].query.ends_with("&count=20")) << seen[0].query; // default limit 20

  // A keyword of spaces only is not an error. It gives an empty array, which a caller can treat
  // like a search without matches.
  const auto blank = lib::run_command(s, "search_stocks", R"({"keyword":"  "})");
  ASSERT_TRUE(blank.ok);
  EXPECT_EQ(blank.payload, "[]");
}

TEST(Commands, CommandErrorIsThePlainProviderText) {
  const auto outcome = lib::run_command(offline(), "search_stocks", R"({"keyword":"平安"})");
  ASSERT_FALSE(outcome.ok);
  // With both hosts closed, the refused suggestion request is not mentioned. The search goes on to
  // the market list, and that failure is the one reported, with no command name in front.
  EXPECT_TRUE(outcome.payload.starts_with("请求市场列表失败: ")) << outcome.payload;
}

TEST(CommandRunner, FastCallIsNotHeldBackBySlowCall) {
  Gate slow_gate;
  FakeProvider tls(FakeProvider::Scheme::Https);
  tls.on(SUGGEST, [&](const FakeRequest& req) {
    // Parks only the search for slow; the one for fast is answered at once by the same fake.
    if (req.query.starts_with("input=slow")) {
      slow_gate.wait();
    }
    return FakeResponse::json(R"({"QuotationCodeTable":{"Data":[
        {"Code":"600000","Name":"浦发银行","QuoteID":"1.600000"}]}})");
  });
  auto s = settings_for(tls.host());
  s.ca_bundle = tls.ca_bundle();

  // The callbacks and this thread both use the vector, so access to it goes through this mutex
  // while the runner lives.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  auto record = [&](std::string tag) {
    // The tag is captured by copy because it is a parameter of record and is gone once record
    // returns, long before the callback runs. The mutex, the condition variable and the vector
    // outlive the runner and can be captured by reference.
    return [&, tag](lib::CommandOutcome outcome) {
      EXPECT_TRUE(outcome.ok) << outcome.payload;
      std::lock_guard lock(mu);
      order.push_back(tag);
      cv.notify_all();
    };
  };
  {
    lib::CommandRunner runner(s);
    runner.submit("search_stocks", R"({"keyword":"slow"})", record("slow"));
    runner.submit("search_stocks", R"({"keyword":"fast"})", record("fast"));
    {
      // The inner block releases the mutex before the gate opens. If the lock were held until the
      // runner is destroyed, the slow callback would wait for the mutex while the destructor waits
      // for the callback.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !order.empty(); }));
      EXPECT_EQ(order.front(), "fast"); // the slow call is still parked at the provider
    }
    // Has to come before the end of the block, where the destructor waits for the parked call.
    slow_gate.open();
  } // the runner's destructor waits for the slow call
  // The runner is gone, so no callback can still be writing and the vector is read without the
  // lock.
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST(CommandRunner, DestructorWaitsForCallsInFlight) {
  Gate gate;
  FakeProvider tls(FakeProvider::Scheme::Https);
  tls.on(SUGGEST, [&](const FakeRequest&) {
    gate.wait();
    return FakeResponse::json("{}");
  });
  // Starts with closed hosts and then opens only the suggestion host. The list stays unreachable,
  // so a search that finds no suggestion ends in an error.
  auto s = settings_for(closed_port_host());
  s.em_search_host = tls.host();
  s.ca_bundle = tls.ca_bundle();
  // Written in the callback and read by this thread; being atomic, it needs no mutex.
  std::atomic<bool> answered{false};
  std::thread opener;
  {
    lib::CommandRunner runner(s);
    runner.submit("search_stocks", R"({"keyword":"x"})", [&](lib::CommandOutcome o) {
      EXPECT_FALSE(o.ok); // suggestion empty, list unreachable
      answered = true;
    });
    // The gate needs a thread of its own, as this one is about to block in the runner's
    // destructor. The 200 ms pause makes it likely that the destructor is already waiting when the
    // gate opens.
    opener = std::thread([&] {
      std::this_thread::sleep_for(200ms);
      gate.open();
    });
  }
  // Checked straight after the block: a destructor that returned early would leave this false. The
  // opener thread is joined only afterwards, and must be, because destroying a joinable thread
  // ends the program.
  EXPECT_TRUE(answered);
  opener.join();
}

TEST(CommandRunner, QueuedCallsStartInOrderWhileASlowCallHoldsOneWorker) {
  Gate slow_gate;
  FakeProvider tls(FakeProvider::Scheme::Https);
  tls.on(SUGGEST, [&](const FakeRequest&) {
    slow_gate.wait();
    return FakeResponse::json(R"({"QuotationCodeTable":{"Data":[]}})");
  });
  auto s = settings_for(closed_port_host());
  s.em_search_host = tls.host();
  s.ca_bundle = tls.ca_bundle();

  // Unknown commands are answered by the table at once, so their answers show the order in
  // which the one free worker took them from the queue.
  constexpr int QUICK = 20;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  auto record = [&](lib::CommandOutcome outcome) {
    std::lock_guard lock(mu);
    answers.push_back(outcome.payload);
    cv.notify_all();
  };
  std::vector<std::string> expected;
  {
    // Two workers are the point of the setup. The slow call takes one, and the other handles the
    // quick calls one after another, so their answers appear in queue order. With a third worker,
    // two quick calls could overtake each other.
    lib::CommandRunner runner(s, 2);
    // Submitted first so that it is the first to leave the queue and holds a worker while the
    // quick calls go through.
    runner.submit("search_stocks", R"({"keyword":"slow"})", record);
    for (int i = 0; i < QUICK; ++i) {
      runner.submit("q" + std::to_string(i), "{}", record);
      expected.push_back("command q" + std::to_string(i) + " not found");
    }
    {
      std::unique_lock lock(mu);
      // The slow call cannot add an answer before the gate opens, so the count reaches exactly 20
      // from the quick calls alone. The wait is limited to 20 seconds.
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return answers.size() == QUICK; }));
      EXPECT_EQ(answers, expected); // all of them while the slow call is still parked
    }
    // Queued behind a busy pool when the runner is destroyed: still answered.
    for (int i = 0; i < 3; ++i) {
      runner.submit("late" + std::to_string(i), "{}", record);
    }
    slow_gate.open();
  }
  // 20 quick answers, 3 late ones and the slow one make 24. A smaller number would mean that the
  // destructor dropped queued calls.
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(QUICK + 4));
  std::vector<std::string> late;
  int slow = 0;
  // Starts after the 20 answers already checked. The slow call may finish before, between or after
  // the late ones, so it is sorted out by its text and not by its position.
  for (std::size_t i = QUICK; i < answers.size(); ++i) {
    if (answers[i].starts_with("command late")) {
      late.push_back(answers[i]);
    } else {
      EXPECT_TRUE(answers[i].starts_with("请求市场列表失败: ")) << answers[i]; // list unreachable
      ++slow;
    }
  }
  // The slow call must be answered once, neither lost nor repeated. Its text is the list failure,
  // because the suggestion answer had an empty array and the list host is closed.
  EXPECT_EQ(slow, 1);
  EXPECT_EQ(late, (std::vector<std::string>{"command late0 not found", "command late1 not found",
                                            "command late2 not found"}));
}
