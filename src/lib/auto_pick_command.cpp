// auto_pick: the most active stocks of the market list, each scored on its newest daily bar.
#include "api/kline.h"
#include "api/market_list.h"
#include "engine/auto_pick.h"
#include "lib/command.h"

namespace vornitel::lib {

namespace {

// Enough for the 60-bar slow average with room to spare, at half the analysis' request.
constexpr std::uint64_t PICK_BARS = 120;

// The defaults of a pick, for a caller that leaves the arguments out.
constexpr std::uint64_t DEFAULT_UNIVERSE_LIMIT = 50;
constexpr std::uint64_t DEFAULT_PICK_TOP = 8;

struct Args {
  engine::StrategyOverrides strategy;
  std::uint64_t universe_limit = DEFAULT_UNIVERSE_LIMIT;
  std::uint64_t pick_top = DEFAULT_PICK_TOP;
};

Args decode(ArgDecoder& d) {
  Args a;
  d.strategy_thresholds(a.strategy);
  a.universe_limit = d.count("universeLimit").value_or(DEFAULT_UNIVERSE_LIMIT);
  a.pick_top = d.count("pickTop").value_or(DEFAULT_PICK_TOP);
  d.strategy_levels(a.strategy);
  return a;
}

Result<std::vector<models::AutoPickItem>> run(const api::Settings& s, const Args& a) {
  const engine::EngineConfig config = engine::resolve_config(a.strategy);
  auto market = api::fetch_market_list(s, a.universe_limit);
  if (!market) {
    return fail(market.error());
  }
  // The provider decides how many rows it sends, whatever was asked; each row costs one or two
  // daily-bar requests, so only the rows asked for are ever looked at.
  if (market->size() > a.universe_limit) {
    market->resize(a.universe_limit);
  }
  // One stock after another: the providers are public services, and a burst of fifty parallel
  // requests is the kind of traffic that gets a client blocked.
  std::vector<models::AutoPickItem> scored;
  for (const auto& row : *market) {
    const auto bars = api::fetch_ohlcv_by_code(s, row.code, PICK_BARS);
    if (!bars) {
      continue; // one stock without bars never fails the whole pick
    }
    if (auto item = engine::score_candidate(row, *bars, config)) {
      scored.push_back(std::move(*item));
    }
  }
  return engine::choose_picks(*market, std::move(scored), config, a.pick_top);
}

} // namespace

extern const Command AUTO_PICK_COMMAND = make_command<decode, run>("auto_pick");

} // namespace vornitel::lib
