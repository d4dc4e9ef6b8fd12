// The radar pass: minute volume from the difference of two snapshots' running totals, graded
// by the tracking rules.
#include "engine/market_scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "engine/market_grade.h"
#include "engine/rounding.h"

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

// The grading input for one stock with a comparable previous state.
ObservedMove observe(const models::MarketQuote& q, const MarketStockState& prev,
                     const MarketStockState& now_state, double now_minute, double span,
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

  const double minute_volume = std::max(0.0, q.volume - prev.volume) / span;
  m.surge.ratio = m.day.avg_minute_volume > 0 ? minute_volume / m.day.avg_minute_volume : 0;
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
  m.prev_close = q.prev_close;
  m.open = q.open;
  m.low = q.low;
  m.minutes_seen = now_state.move_minutes;
  m.minute_move_sd = now_state.move_minutes > 0
                         ? std::sqrt(now_state.move_sq_sum / now_state.move_minutes) * 100
                         : 0;
  return m;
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
      auto found = snap.stocks.find(q.code);
      if (found == snap.stocks.end()) {
        snap.stocks.emplace(q.code, next);
        continue;
      }
      MarketStockState& prev = found->second;
      const double span = elapsed - session_minutes_at(minute_of_day(prev.clock));
      next.move_sq_sum = prev.move_sq_sum;
      next.move_minutes = prev.move_minutes;
      if (span > 0 && prev.price > 0 && q.price > 0) {
        const double move = std::log(q.price / prev.price);
        next.move_sq_sum += move * move;
        next.move_minutes += span;
      }
      if (compare && span > 0 && q.amount >= options.min_amount) {
        const GradedMove g =
            grade_market_move(observe(q, prev, next, now_minute, span, elapsed), options.preset);
        if (g.latest.triggered) {
          models::MarketAlert a;
          a.code = q.code;
          a.name = q.name;
          a.level = g.latest.level;
          a.level_label = g.latest.level_label;
          a.score = g.latest.score;
          a.direction = g.latest.direction;
          a.kinds = g.kinds;
          a.reasons = g.latest.reasons;
          a.price = round2(q.price);
          a.change_pct = round2(q.change_pct);
          a.vol_ratio = g.latest.vol_ratio;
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
