// Volatility estimates and the per-day cache of the daily figure.
#include "engine/volatility.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "engine/clock.h"

namespace vornitel::engine {

VolatilityStore VOLATILITY_STATE;

namespace {

constexpr std::size_t DAILY_CHANGES = 60;
constexpr std::size_t MIN_DAILY_CHANGES = 5;
constexpr std::int64_t STEP = 5; // minutes per step of today's estimate
constexpr std::size_t MIN_STEPS = 3;
// Today's steps weigh against the daily figure as if it were this many steps: one day's worth,
// so today counts for up to half by the close. Recent daily bars can understate a stock that
// has just woken from a quiet stretch; its own minutes correct that within the morning.
constexpr double DAILY_WEIGHT_STEPS = 48;
constexpr std::int64_t SESSION = 240;
// Intraday variance per minute, relative: 1 + an open excess decaying over about ten minutes +
// a small rise in the last half hour.
constexpr double OPEN_EXCESS = 1.5;
constexpr double OPEN_DECAY_MIN = 10;
constexpr double CLOSE_EXCESS = 0.3;
constexpr std::int64_t CLOSE_SPAN = 30;

const double MEAN_ABS_TO_SD = std::sqrt(std::numbers::pi / 2);

// Variance weight of the session minutes before each session minute, each minute's weight
// normalised so the day sums to 1: a span's share is the difference of two entries.
const std::array<double, SESSION + 1>& cumulative_weights() {
  static const std::array<double, SESSION + 1> cumulative = [] {
    std::array<double, SESSION> w{};
    double sum = 0;
    for (std::int64_t i = 0; i < SESSION; ++i) {
      w[i] = 1 + OPEN_EXCESS * std::exp(-static_cast<double>(i) / OPEN_DECAY_MIN) +
             (i >= SESSION - CLOSE_SPAN ? CLOSE_EXCESS : 0);
      sum += w[i];
    }
    std::array<double, SESSION + 1> c{};
    for (std::size_t i = 0; i < w.size(); ++i) {
      c[i + 1] = c[i] + w[i] / sum;
    }
    return c;
  }();
  return cumulative;
}

std::string digits_only(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    }
  }
  return out;
}

} // namespace

std::optional<double> daily_volatility(const std::vector<models::OHLCV>& bars,
                                       std::string_view today) {
  const std::string skip = digits_only(today);
  std::vector<const models::OHLCV*> sorted;
  for (const auto& b : bars) {
    if (skip.empty() || digits_only(b.date) != skip) {
      sorted.push_back(&b);
    }
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return digits_only(a->date) < digits_only(b->date);
  });
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = sorted.size(); i-- > 1 && n < DAILY_CHANGES;) {
    const double prev = sorted[i - 1]->close;
    const double cur = sorted[i]->close;
    if (!(prev > 0) || !(cur > 0) || !std::isfinite(prev) || !std::isfinite(cur)) {
      continue;
    }
    sum += std::fabs(cur / prev - 1) * 100;
    ++n;
  }
  if (n < MIN_DAILY_CHANGES) {
    return std::nullopt;
  }
  return MEAN_ABS_TO_SD * sum / static_cast<double>(n);
}

std::int64_t session_minute(std::int64_t clock) {
  constexpr std::int64_t OPEN = 570, LUNCH = 690, AFTERNOON = 780, CLOSE = 900;
  if (clock <= OPEN) {
    return 0;
  }
  if (clock <= LUNCH) {
    return clock - OPEN;
  }
  if (clock < AFTERNOON) {
    return LUNCH - OPEN;
  }
  if (clock <= CLOSE) {
    return LUNCH - OPEN + (clock - AFTERNOON);
  }
  return SESSION;
}

double variance_share(std::int64_t from_clock, std::int64_t to_clock, std::int64_t min_span) {
  std::int64_t a = session_minute(std::min(from_clock, to_clock));
  std::int64_t b = session_minute(std::max(from_clock, to_clock));
  min_span = std::clamp<std::int64_t>(min_span, 0, SESSION);
  if (b - a < min_span) {
    // A short span still measures at least a few minutes' move: near the close, count back.
    b = std::min(SESSION, a + min_span);
    a = b - min_span;
  }
  const auto& c = cumulative_weights();
  return c[static_cast<std::size_t>(b)] - c[static_cast<std::size_t>(a)];
}

double window_volatility(double daily_pct, std::int64_t from_clock, std::int64_t to_clock) {
  return daily_pct * std::sqrt(variance_share(from_clock, to_clock));
}

std::optional<double> intraday_volatility(const std::vector<models::MinuteBar>& bars) {
  if (bars.empty()) {
    return std::nullopt;
  }
  // Five-minute steps of the session from the first bar: each step ends at the first bar at
  // least five session minutes after the step's start (gaps of minutes without trades widen it).
  double sum = 0;
  std::size_t n = 0;
  std::int64_t step_start = time_to_minutes(bars.front().time);
  double start_price = bars.front().price;
  for (const auto& b : bars) {
    const std::int64_t t = time_to_minutes(b.time);
    if (session_minute(t) - session_minute(step_start) < STEP) {
      continue;
    }
    if (start_price > 0 && b.price > 0 && std::isfinite(start_price) && std::isfinite(b.price)) {
      sum += std::fabs(b.price / start_price - 1) * 100 / std::sqrt(variance_share(step_start, t));
      ++n;
    }
    step_start = t;
    start_price = b.price;
  }
  if (n < MIN_STEPS) {
    return std::nullopt;
  }
  return MEAN_ABS_TO_SD * sum / static_cast<double>(n);
}

std::optional<double> blended_volatility(std::optional<double> daily_pct,
                                         const std::vector<models::MinuteBar>& bars) {
  const auto today = intraday_volatility(bars);
  const bool have_daily = daily_pct && *daily_pct > 0 && std::isfinite(*daily_pct);
  if (!have_daily) {
    return today;
  }
  if (!today) {
    return daily_pct;
  }
  const double steps = static_cast<double>(session_minute(time_to_minutes(bars.back().time))) /
                       static_cast<double>(STEP);
  const double w = steps / (steps + DAILY_WEIGHT_STEPS);
  return std::sqrt((1 - w) * *daily_pct * *daily_pct + w * *today * *today);
}

VolatilityStore::Lookup VolatilityStore::claim(const std::string& code, const std::string& day) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& e = entries_[code];
  if (e.day == day && !e.day.empty()) {
    return {e.pending ? State::Pending : State::Known, e.daily_pct};
  }
  e = Entry{day, true, std::nullopt};
  return {State::Fetch, std::nullopt};
}

void VolatilityStore::put(const std::string& code, const std::string& day,
                          std::optional<double> daily_pct) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& e = entries_[code];
  if (e.day != day && !e.day.empty() && !e.pending) {
    return; // a newer day's figure is already there
  }
  e = Entry{day, false, daily_pct};
}

} // namespace vornitel::engine
