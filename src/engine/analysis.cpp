// Assembly of an AnalysisResult from a daily series.
#include "engine/analysis.h"

#include "engine/rounding.h"
#include "engine/signals.h"

namespace vornitel::engine {

models::AnalysisSummary summarize_signals(const std::vector<models::Signal>& signals) {
  models::AnalysisSummary summary;
  summary.total_signals = signals.size();
  for (const auto& s : signals) {
    if (s.hit) {
      ++summary.hit_signals;
    }
  }
  if (summary.total_signals > 0) {
    // Percent first, then two decimals: 2 of 3 is 66.67.
    summary.hit_rate = round2(static_cast<double>(summary.hit_signals) * 100.0 /
                              static_cast<double>(summary.total_signals));
  }
  return summary;
}

models::AnalysisResult analyze_bars(const std::string& code, const std::string& name,
                                    const std::vector<models::OHLCV>& bars,
                                    const EngineConfig& config, std::uint64_t top) {
  models::AnalysisResult result;
  result.stock.code = code;
  result.stock.name = name.empty() ? code : name;

  const std::vector<models::Signal> signals = detect_signals(bars, config);
  result.summary = summarize_signals(signals);

  // Matched by date rather than by index: the date is the bar's identity for the page, and a
  // provider repeating a date makes the newest signal of that date count.
  const std::string newest_date = bars.empty() ? std::string() : bars.back().date;
  result.latest.date = newest_date;
  for (auto it = signals.rbegin(); it != signals.rend(); ++it) {
    if (it->date == newest_date) {
      result.latest.triggered = true;
      result.latest.score = it->score;
      result.latest.vol_ratio = it->vol_ratio;
      result.latest.level = it->level;
      result.latest.level_label = it->level_label;
      result.latest.reasons = it->reasons;
      break;
    }
  }

  for (auto it = signals.rbegin(); it != signals.rend() && result.recent.size() < top; ++it) {
    result.recent.push_back(models::RecentAlertItem{it->date, it->score, it->vol_ratio, it->level,
                                                    it->level_label, it->hit, it->reasons});
  }
  return result;
}

} // namespace vornitel::engine
