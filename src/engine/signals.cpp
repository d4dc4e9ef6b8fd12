// Moving average, alert levels and signal detection.
#include "engine/signals.h"

#include <cmath>

#include "engine/pre_volume.h"

namespace vornitel::engine {

std::vector<std::optional<double>> rolling_mean(const std::vector<double>& values,
                                                std::size_t window) {
  const std::size_t n = values.size();
  std::vector<std::optional<double>> out(n);
  if (window == 0 || window > n) {
    return out;
  }
  const double w = static_cast<double>(window);
  double sum = values[0];
  for (std::size_t k = 1; k < window; ++k) {
    sum += values[k];
  }
  out[window - 1] = sum / w;
  for (std::size_t t = window; t < n; ++t) {
    sum = sum + (values[t] - values[t - window]);
    out[t] = sum / w;
  }
  return out;
}

std::string get_alert_level(double ratio, const EngineConfig& config) {
  if (ratio >= config.level_l3) {
    return LEVEL_L3;
  }
  if (ratio >= config.level_l2) {
    return LEVEL_L2;
  }
  if (ratio >= config.level_l1) {
    return LEVEL_L1;
  }
  return LEVEL_NONE;
}

std::string get_level_label(std::string_view level) {
  if (level == LEVEL_L1) {
    return LABEL_L1;
  }
  if (level == LEVEL_L2) {
    return LABEL_L2;
  }
  if (level == LEVEL_L3) {
    return LABEL_L3;
  }
  return {};
}

std::vector<models::Signal> detect_signals(const std::vector<models::OHLCV>& bars,
                                           const EngineConfig& config) {
  std::vector<models::Signal> signals;
  const std::size_t n = bars.size();
  if (n == 0) {
    return signals;
  }
  // Each average is defined over the whole series, so computing them once gives the same
  // numbers as recomputing them for every scored bar.
  const SeriesColumns columns = build_series_columns(bars, config);
  const auto& mean_volume = columns.vol_ma;

  // The backtest looks for the first major spike after a signal. The first spike at or after
  // each bar, filled from the newest bar back (n when none follows), answers that with one
  // look-up however long the confirmation window is.
  std::vector<std::size_t> next_spike(n + 1, n);
  for (std::size_t j = n; j-- > 0;) {
    bool spike = false;
    if (mean_volume[j]) {
      const double m = *mean_volume[j];
      const double ratio = std::fabs(m) < 1e-8 ? 0.0 : bars[j].volume / m;
      spike = ratio >= config.major_spike_ratio;
    }
    next_spike[j] = spike ? j : next_spike[j + 1];
  }

  for (std::size_t i = 0; i < n; ++i) {
    PreVolumeScore s = build_pre_volume_score(columns, i, config);
    // Written as "below the threshold is dropped": a score equal to it is a signal.
    if (s.score < config.score_threshold) {
      continue;
    }
    models::Signal signal;
    // Bars i+1 .. i+confirm_window, cut at the newest bar; written so that a huge window
    // cannot wrap around.
    const std::size_t remaining = n - 1 - i;
    const std::size_t span = config.confirm_window < remaining
                                 ? static_cast<std::size_t>(config.confirm_window)
                                 : remaining;
    const std::size_t j = next_spike[i + 1];
    if (j <= i + span) {
      signal.hit = true;
      signal.hit_date = bars[j].date;
    }
    signal.level = get_alert_level(s.vol_ratio, config);
    signal.level_label = get_level_label(signal.level);
    signal.date = bars[i].date;
    signal.index = i;
    signal.close = bars[i].close;
    signal.score = s.score;
    signal.vol_ratio = s.vol_ratio;
    signal.reasons = std::move(s.reasons);
    signals.push_back(std::move(signal));
  }
  return signals;
}

} // namespace vornitel::engine
