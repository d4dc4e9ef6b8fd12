// auto_pick: the most active stocks of the market list, each scored on its newest daily bar.
#include "api/kline.h"
#include "api/market_list.h"
#include "engine/auto_pick.h"
#include "engine/config.h"
#include "lib/command_bodies.h"
#include "lib/strategy_overrides.h"

namespace vornitel::lib {

namespace {

// Enough for the 60-bar slow average with room to spare, at half the analysis' request.
constexpr std::uint64_t PICK_BARS = 120;

} // namespace

Result<std::vector<models::AutoPickItem>> auto_pick_command(const api::Settings& s,
                                                            const AutoPickArgs& args) {
  const engine::EngineConfig config = engine::resolve_config(to_overrides(args.strategy));
  auto market = api::fetch_market_list(s, args.universe_limit);
  if (!market) {
    return fail(market.error());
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
  return engine::choose_picks(*market, std::move(scored), config, args.pick_top);
}

} // namespace vornitel::lib
