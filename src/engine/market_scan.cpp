// The radar pass: minute volume from the difference of two snapshots' running totals, graded
// by the tracking rules.
#include "engine/market_scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "engine/market_grade.h"
#include "engine/rounding.h"
#include "engine/volatility.h"

namespace vornitel::engine {

MarketStore MARKET_STATE;

namespace {

constexpr std::int64_t CHINA_OFFSET_SECONDS = 8 * 3600;
constexpr double MORNING_OPEN = 9 * 60 + 30;
constexpr double MORNING_CLOSE = 11 * 60 + 30;
constexpr double AFTERNOON_OPEN = 13 * 60;
constexpr double AFTERNOON_CLOSE = 15 * 60;

// The span f11 (five-minute change) covers.
constexpr double CHANGE_5M_MINUTES = 5;

// Before this many session minutes the day's average minute is the opening auction and a
// handful of minutes: too little to measure against, as for the watchlist's first bars.
constexpr double MIN_SESSION_MINUTES = static_cast<double>(MIN_MINUTE_BARS);

// Session minutes of summed moves before they stand for the stock's volatility; before that the
// day's range so far does (Parkinson: 0.6 x the log range is one standard deviation).
constexpr std::int64_t MIN_REALIZED_MINUTES = 15;
constexpr double PARKINSON = 0.6;
// No stock is taken as calmer than this (percent a day): a few quiet minutes must not make an
// ordinary move look like an event.
constexpr double DAILY_VOL_FLOOR = 1.0;
// A single step's move counts at most this many of the stock's usual steps.
constexpr double STEP_CAP_SIGMAS = 3;

double minute_of_day(std::int64_t unix_seconds) {
  const std::int64_t local = unix_seconds + CHINA_OFFSET_SECONDS;
  const std::int64_t in_day = ((local % 86400) + 86400) % 86400;
  return static_cast<double>(in_day) / 60.0;
}

std::string hh_mm(double minute) {
  const auto m = static_cast<long long>(std::floor(minute));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", (m / 60) % 24, m % 60);
  return buf;
}

// The newest minutes' volume over the day's average minute.
double move_ratio(const models::MarketQuote& q, const MarketStockState& prev, double span,
                  double elapsed) {
  const double average = q.volume / elapsed;
  const double minute_volume = std::max(0.0, q.volume - prev.volume) / span;
  return average > 0 ? minute_volume / average : 0;
}

// The grading input for one stock with a comparable previous state.
ObservedMove observe(const models::MarketQuote& q, const MarketStockState& prev,
                     std::optional<double> daily_vol, double now_minute, double span,
                     double elapsed) {
  ObservedMove m;
  m.day.current_price = q.price;
  m.day.current_minute = hh_mm(now_minute);
  m.day.day_high = std::max(q.high, q.price);
  m.day.total_volume = q.volume;
  m.day.total_amount = q.amount;
  m.day.first_price = q.prev_close;
  m.day.day_change = q.change_pct;
  m.day.drop_from_high = m.day.day_high > 0 ? (m.day.day_high - q.price) / m.day.day_high * 100 : 0;
  m.day.avg_minute_volume = q.volume / elapsed;
  m.day.now = static_cast<std::int64_t>(now_minute);
  m.surge.ratio = move_ratio(q, prev, span, elapsed);
  m.surge.minute = m.day.current_minute;

  if (q.has_change_5m) {
    // The provider's own five-minute change spans the window the price rules are meant for,
    // where two snapshots a minute apart would only see one minute of it.
    m.window_minutes = CHANGE_5M_MINUTES;
    m.base_label = hh_mm(now_minute - CHANGE_5M_MINUTES);
    m.price_change = q.change_5m;
    const double base_price = q.price / (1 + q.change_5m / 100);
    const double base_change =
        q.prev_close > 0 ? (base_price - q.prev_close) / q.prev_close * 100 : 0;
    m.change_diff = q.change_pct - base_change;
  } else {
    m.window_minutes = span;
    m.base_label = hh_mm(minute_of_day(prev.clock));
    m.price_change = prev.price > 0 ? (q.price - prev.price) / prev.price * 100 : 0;
    m.change_diff = q.change_pct - prev.change_pct;
  }
  m.daily_vol_pct = daily_vol;
  return m;
}

// The stock's daily volatility (percent) from what the snapshots up to `prev` showed: the moves
// summed since the day's first snapshot over the share of the day's variance they span, or
// while that is too short, the day's range so far.
std::optional<double> snapshot_volatility(const MarketStockState& prev, std::int64_t first_clock) {
  const auto first = static_cast<std::int64_t>(minute_of_day(first_clock));
  const auto last = static_cast<std::int64_t>(minute_of_day(prev.clock));
  std::optional<double> daily;
  if (session_minute(last) - session_minute(first) >= MIN_REALIZED_MINUTES) {
    const double share = variance_share(first, last);
    if (share > 0) {
      daily = std::sqrt(prev.move_sq_sum / share) * 100;
    }
  } else if (prev.high > prev.low && prev.low > 0) {
    const double share = variance_share(static_cast<std::int64_t>(MORNING_OPEN), last);
    if (share > 0) {
      daily = PARKINSON * std::log(prev.high / prev.low) * 100 / std::sqrt(share);
    }
  }
  if (!daily || !std::isfinite(*daily)) {
    return std::nullopt;
  }
  return std::max(*daily, DAILY_VOL_FLOOR);
}

} // namespace

double session_minutes_at(double m) {
  if (m <= MORNING_OPEN) {
    return 0;
  }
  if (m <= MORNING_CLOSE) {
    return m - MORNING_OPEN;
  }
  const double morning = MORNING_CLOSE - MORNING_OPEN;
  if (m <= AFTERNOON_OPEN) {
    return morning;
  }
  return morning + std::min(m, AFTERNOON_CLOSE) - AFTERNOON_OPEN;
}

std::string china_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds{seconds{unix_seconds + CHINA_OFFSET_SECONDS}});
  const year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string china_time(std::int64_t unix_seconds) { return hh_mm(minute_of_day(unix_seconds)); }

models::MarketScanResult scan_market(MarketStore& store,
                                     const std::vector<models::MarketQuote>& quotes,
                                     const MarketScanOptions& options) {
  models::MarketScanResult result;
  std::int64_t clock = 0;
  for (const auto& q : quotes) {
    if (!q.suspended) {
      clock = std::max(clock, q.updated);
      ++result.scanned;
    }
  }
  if (clock <= 0) {
    return result; // nothing trades: no clock to place the pass at
  }
  result.date = china_date(clock);
  result.time = china_time(clock);
  const double now_minute = minute_of_day(clock);
  const double elapsed = session_minutes_at(now_minute);

  std::vector<models::MarketAlert> alerts;
  store.update([&](MarketSnapshot& snap) {
    if (snap.day != result.date) {
      snap = MarketSnapshot{}; // a new trading day starts afresh
      snap.day = result.date;
      snap.first_clock = clock;
    } else if (clock <= snap.clock) {
      return; // the provider has not moved on (lunch, after the close), or this pass is older
    }
    const bool compare = snap.clock > 0 && elapsed >= MIN_SESSION_MINUTES;
    for (const auto& q : quotes) {
      if (q.suspended) {
        continue;
      }
      MarketStockState next;
      next.clock = clock;
      next.volume = q.volume;
      next.price = q.price;
      next.change_pct = q.change_pct;
      next.high = q.high;
      next.low = q.low;
      auto found = snap.stocks.find(q.code);
      if (found == snap.stocks.end()) {
        snap.stocks.emplace(q.code, next);
        continue;
      }
      MarketStockState& prev = found->second;
      const double span = elapsed - session_minutes_at(minute_of_day(prev.clock));
      const std::optional<double> daily_vol = snapshot_volatility(prev, snap.first_clock);
      next.move_sq_sum = prev.move_sq_sum;
      if (span > 0 && prev.price > 0 && q.price > 0) {
        double sq = std::pow(std::log(q.price / prev.price), 2);
        if (daily_vol) {
          const double usual =
              window_volatility(*daily_vol, static_cast<std::int64_t>(minute_of_day(prev.clock)),
                                static_cast<std::int64_t>(now_minute)) /
              100;
          sq = std::min(sq, std::pow(STEP_CAP_SIGMAS * usual, 2));
        }
        next.move_sq_sum += sq;
      }
      if (compare && span > 0 && q.amount >= options.min_amount) {
        const MoveGrade g = grade_market_move(
            observe(q, prev, daily_vol, now_minute, span, elapsed), options.preset);
        if (g.triggered) {
          models::MarketAlert a;
          a.code = q.code;
          a.name = q.name;
          a.level = g.level;
          a.level_label = g.level_label;
          a.score = g.score;
          a.direction = g.direction;
          a.kinds = g.kinds;
          a.reasons = g.reasons;
          a.price = round2(q.price);
          a.change_pct = round2(q.change_pct);
          a.vol_ratio = round2(move_ratio(q, prev, span, elapsed));
          a.amount = q.amount;
          alerts.push_back(std::move(a));
        }
      }
      prev = next;
    }
    snap.clock = clock;
    snap.total = options.total;
  });
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const models::MarketAlert& a, const models::MarketAlert& b) {
                     return a.score > b.score || (a.score == b.score && a.code < b.code);
                   });
  result.alerts = std::move(alerts);
  return result;
}

} // namespace vornitel::engine
