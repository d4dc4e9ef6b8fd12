// Cost of one search_stocks call through a running `vornitel-cli serve` (line in, line out)
// next to one bare HTTPS GET of the same suggestion URL from the same loopback fake, and the
// call run in-process, so the overhead of the command path shows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/http_client.h"
#include "api/security_code.h"
#include "lib/commands.h"
#include "support/fake_provider.h"
#include "support/subprocess.h"

namespace {

using namespace vornitel;
using namespace vornitel::testing;

// Measures one stock search along three paths that share a single loopback HTTPS fake and one set
// of settings. Each benchmark fetches that shared setup before its timed loop, so starting the
// fake is not counted. The first path sends the request directly, the second goes through the
// command layer in this process, and the third exchanges lines with a child process that is handed
// the same hosts and certificate through its environment. A failed request ends its benchmark with
// an error instead of a figure.
constexpr const char* SUGGEST = "/api/suggest/get";
constexpr const char* ANSWER = R"({"QuotationCodeTable":{"Data":[
  {"Code":"601318","Name":"中国平安","QuoteID":"1.601318"},
  {"Code":"000001","Name":"平安银行","QuoteID":"0.000001"}]}})";

// vornitel-cli is built next to this benchmark.
std::string cli_path() {
  // The link names the running executable, so the path does not depend on the working directory.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vornitel-cli").string();
}

struct Setup {
  FakeProvider fake{FakeProvider::Scheme::Https};
  api::Settings settings;
  std::string url;
  Setup() {
    fake.on_json(SUGGEST, ANSWER);
    settings.em_search_host = fake.host();
    // Nothing listens on this port, so a request to the list host is refused instead of leaving
    // the machine.
    settings.em_list_host = closed_port_host();
    settings.ca_bundle = fake.ca_bundle();
    url = "https://" + fake.host() + SUGGEST + "?input=" + api::urlencoding_encode("平安") +
          "&type=14&token=" + settings.em_search_token + "&count=20";
  }
};

Setup& setup() {
  // Built on the first call and kept until the process exits, so the fake outlives every benchmark
  // that uses it.
  static Setup s;
  return s;
}

void BM_BareHttpsGet(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // Built inside the loop, so each sample includes the client's construction.
    auto client = api::build_client(s.settings);
    auto res = client.get(s.url);
    if (!res) {
      state.SkipWithError(res.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
}
BENCHMARK(BM_BareHttpsGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SearchRunCommandInProcess(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto outcome = lib::run_command(s.settings, "search_stocks", R"({"keyword":"平安"})");
    if (!outcome.ok) {
      state.SkipWithError(outcome.payload.c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome.payload);
  }
}
BENCHMARK(BM_SearchRunCommandInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SearchThroughServe(benchmark::State& state) {
  auto& s = setup();
  // Started before the loop, so process launch is not timed.
  ChildProcess serve(cli_path(),
                     {
                         "serve"
  },
                     {{"VORNITEL_EM_SEARCH_HOST", s.settings.em_search_host},
                      {"VORNITEL_EM_LIST_HOST", s.settings.em_list_host},
                      {"VORNITEL_CA_BUNDLE", *s.settings.ca_bundle}});
  const std::string line = R"({"id":1,"cmd":"search_stocks","args":{"keyword":"平安"}})";
  for (auto _ : state) {
    serve.write_line(line);
    // Strictly one line out, then one line in: at most one request is pending.
    auto answer = serve.read_line();
    if (!answer || !answer->starts_with(R"({"id":1,"ok":)")) {
      state.SkipWithError(answer ? answer->c_str() : "serve ended");
      break;
    }
    benchmark::DoNotOptimize(*answer);
  }
}
BENCHMARK(BM_SearchThroughServe)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
