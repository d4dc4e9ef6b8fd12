// analyze_stock: one year of daily bars, then signal detection and its summary.
#include "api/errors.h"
#include "api/kline.h"
#include "engine/analysis.h"
#include "lib/command.h"

namespace vornitel::lib {

namespace {

// About one trading year.
constexpr std::uint64_t ANALYSIS_BARS = 260;
// How many of the newest signals the answer lists.
constexpr std::uint64_t DEFAULT_TOP = 10;

struct Args {
  std::string code;
  std::string name; // the code when absent
  engine::StrategyOverrides strategy;
  std::uint64_t top = DEFAULT_TOP;
};

Args decode(ArgDecoder& d) {
  Args a;
  a.code = d.required_string("code");
  const auto name = d.optional_string("name");
  d.strategy_thresholds(a.strategy);
  a.top = d.count("top").value_or(DEFAULT_TOP);
  d.strategy_levels(a.strategy);
  a.name = name.value_or(a.code);
  return a;
}

Result<models::AnalysisResult> run(const api::Settings& s, const Args& a) {
  const engine::EngineConfig config = engine::resolve_config(a.strategy);
  auto bars = api::fetch_ohlcv_by_code(s, a.code, ANALYSIS_BARS);
  if (!bars) {
    return fail(bars.error()); // already carries its prefix
  }
  if (bars->empty()) {
    return fail(api::errors::no_bars(a.code));
  }
  return engine::analyze_bars(a.code, a.name, *bars, config, a.top);
}

} // namespace

extern const Command ANALYZE_STOCK_COMMAND = make_command<decode, run>("analyze_stock");

} // namespace vornitel::lib
