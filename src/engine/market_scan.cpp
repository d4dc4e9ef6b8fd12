// The radar pass: minute volume from the difference of two snapshots' running totals, price
// moves from the few snapshots before, each in the stock's own terms, graded by the tracking
// rules.
#include "engine/market_scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "engine/intraday.h"
#include "engine/move_grade.h"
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

// Before this many session minutes the day's average minute is the opening auction and a
// handful of minutes: too little to measure against, as for the watchlist's first bars.
constexpr double MIN_SESSION_MINUTES = static_cast<double>(MIN_MINUTE_BARS);

// Session minutes of today's moves before they stand for the stock's volatility; before that
// the day's range so far does (Parkinson: 0.6 x the log range is one standard deviation).
constexpr std::int64_t MIN_REALIZED_MINUTES = 5;
constexpr double PARKINSON = 0.6;
// Until this session minute a handful of moves can happen to be small: the day's range keeps
// the estimates from reading a stock calmer than it is. The noise takes at most this much of
// the range's figure above its own, since a trend since the open widens the range too.
constexpr std::int64_t RANGE_GUARD_MINUTES = 30;
constexpr double RANGE_NOISE_CAP = 1.25;
// Started later in the day, the radar meets every stock at once: for the first half hour of
// what it has seen no stock's noise is taken as calmer than this (percent a day).
constexpr double LATE_START_FLOOR = 2.0;
// No stock is taken as calmer than this (percent a day): a few quiet minutes must not make an
// ordinary move look like an event.
constexpr double DAILY_VOL_FLOOR = 1.0;
// A single step counts at most this many of the stock's usual steps.
constexpr double STEP_CAP_SIGMAS = 3;
// Price moves are measured from bases up to this many session minutes back: the window of the
// provider's five-minute change.
constexpr std::int64_t BASE_SPAN_MINUTES = 5;

constexpr std::int64_t SESSION_BARS = 241; // 09:30 (with the opening auction) to 15:00

// The usual volume of each session minute in multiples of the day's average minute. A-share
// volume is U-shaped: the 09:30 print carries the opening auction, 09:31 trades about three
// times the average and the excitement fades to about 1.2 by 09:45 and below the average by
// 10:00; 13:01 shows a small bump; from about 14:15 the close draws orders in and the last
// half hour runs at 1.3-1.7 times. A minute is judged against what its time of day usually
// holds of the day's volume so far, so the busy open and close are not news in themselves.
const std::array<double, SESSION_BARS + 1>& cumulative_volume_profile() {
  static const auto cumulative = [] {
    constexpr double OPENING_PRINT = 4.75;
    std::array<double, SESSION_BARS> shape{};
    double sum = 0;
    for (std::int64_t i = 1; i < SESSION_BARS; ++i) {
      double q = 0.85 + 2.15 * std::exp(-static_cast<double>(i - 1) / 8);
      if (i >= 121) { // 13:01
        q += 0.4 * std::exp(-static_cast<double>(i - 121) / 3);
      }
      if (i >= 196) { // 14:16
        q = std::max(q, 0.85 + 0.45 * static_cast<double>(i - 196) / 15);
      }
      if (i >= 211) { // 14:31
        q = std::max(q, 1.3 + 0.4 * static_cast<double>(i - 211) / 29);
      }
      shape[static_cast<std::size_t>(i)] = q;
      sum += q;
    }
    const double scale = (static_cast<double>(SESSION_BARS) - OPENING_PRINT) / sum;
    std::array<double, SESSION_BARS + 1> c{};
    for (std::size_t i = 0; i < shape.size(); ++i) {
      c[i + 1] = c[i] + (i == 0 ? OPENING_PRINT : shape[i] * scale);
    }
    return c;
  }();
  return cumulative;
}

double minute_of_day(std::int64_t unix_seconds) {
  const std::int64_t local = unix_seconds + CHINA_OFFSET_SECONDS;
  const std::int64_t in_day = ((local % 86400) + 86400) % 86400;
  return static_cast<double>(in_day) / 60.0;
}

std::int64_t clock_minute(std::int64_t unix_seconds) {
  return static_cast<std::int64_t>(minute_of_day(unix_seconds));
}

// The clock minute a session minute ends at (the inverse of session_minute; 11:30 for 120).
std::int64_t clock_of_session_minute(std::int64_t m) {
  const auto morning = static_cast<std::int64_t>(MORNING_CLOSE - MORNING_OPEN);
  return m <= morning ? static_cast<std::int64_t>(MORNING_OPEN) + m
                      : static_cast<std::int64_t>(AFTERNOON_OPEN) + m - morning;
}

std::string hh_mm(double minute) {
  const auto m = static_cast<long long>(std::floor(minute));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", (m / 60) % 24, m % 60);
  return buf;
}

// The newest minutes' volume over the day's average minute: the volume ratio of the answer.
double move_ratio(const models::MarketQuote& q, const MarketStockState& prev, double span,
                  double elapsed) {
  const double average = q.volume / elapsed;
  const double minute_volume = std::max(0.0, q.volume - prev.volume) / span;
  return average > 0 ? minute_volume / average : 0;
}

// The newest minutes' volume over what those minutes of the day usually trade, given the day's
// volume so far: the ratio the volume rules grade.
double usual_ratio(const models::MarketQuote& q, const MarketStockState& prev,
                   std::int64_t now_clock) {
  const auto& c = cumulative_volume_profile();
  const auto bars = [](std::int64_t clock) {
    return static_cast<std::size_t>(std::min(session_minute(clock) + 1, SESSION_BARS));
  };
  const std::size_t from = bars(clock_minute(prev.clock));
  const std::size_t to = bars(now_clock);
  if (to <= from || !(q.volume > 0)) {
    return 0;
  }
  const double usual = q.volume * (c[to] - c[from]) / c[to];
  return std::max(0.0, q.volume - prev.volume) / usual;
}

// The highest the radar has seen the stock trade, this snapshot included: a day's high that
// rose since the previous snapshot was made while it looked.
double seen_high(const models::MarketQuote& q, const MarketStockState& prev) {
  return std::max({prev.seen_high, q.price, q.high > prev.high ? q.high : 0.0});
}

// A base the newest price is measured from.
struct Base {
  std::int64_t clock_minute = 0;
  double price = 0;
  double change_pct = 0;
};

// The bases within reach: the previous snapshot always, earlier ones and the start of the
// provider's five-minute change when they lie at most five session minutes back.
std::vector<Base> bases_of(const models::MarketQuote& q, const MarketStockState& prev,
                           std::int64_t now_clock) {
  std::vector<Base> out;
  const std::int64_t now_session = session_minute(now_clock);
  const auto within = [&](std::int64_t clock) {
    const std::int64_t back = now_session - session_minute(clock);
    return back > 0 && back <= BASE_SPAN_MINUTES;
  };
  out.push_back({clock_minute(prev.clock), prev.price, prev.change_pct});
  for (std::size_t i = 0; i < prev.earlier_count; ++i) {
    const PricePoint& p = prev.earlier[i];
    if (within(clock_minute(p.clock))) {
      out.push_back({clock_minute(p.clock), p.price, p.change_pct});
    }
  }
  if (q.has_change_5m && now_session >= BASE_SPAN_MINUTES && q.change_5m > -100) {
    const double price = q.price / (1 + q.change_5m / 100);
    const double change = q.prev_close > 0 ? (price - q.prev_close) / q.prev_close * 100 : 0;
    out.push_back({clock_of_session_minute(now_session - BASE_SPAN_MINUTES), price, change});
  }
  return out;
}

// What the snapshots up to `prev` say about the stock: its daily volatility with trends (the
// scale of a turn from the high) and its minute-to-minute noise in daily terms (the scale of a
// move over a few minutes), both percent.
struct SnapshotVolatility {
  std::optional<double> daily;
  std::optional<double> noise;
  // Started after the day's first half hour and too few of the stock's own minutes seen yet:
  // its moves are not judged (volume and the turn from the high are).
  bool settling = false;
};

SnapshotVolatility snapshot_volatility(const MarketStockState& prev, std::int64_t first_clock) {
  const std::int64_t first = clock_minute(first_clock);
  const std::int64_t last = clock_minute(prev.clock);
  const std::int64_t observed = session_minute(last) - session_minute(first);
  std::optional<double> realized;
  std::optional<double> noise;
  if (observed >= MIN_REALIZED_MINUTES) {
    const double share = variance_share(first, last, 0);
    if (share > 0) {
      realized = std::sqrt(prev.move_sq_sum / share) * 100;
    }
    if (prev.noise_steps > 0) {
      noise = std::sqrt(prev.noise_sq_sum / static_cast<double>(prev.noise_steps)) * 100;
    }
  }
  std::optional<double> range;
  if (prev.high > prev.low && prev.low > 0) {
    const double share = variance_share(static_cast<std::int64_t>(MORNING_OPEN), last);
    if (share > 0) {
      range = PARKINSON * std::log(prev.high / prev.low) * 100 / std::sqrt(share);
    }
  }
  const bool early = session_minute(last) < RANGE_GUARD_MINUTES;
  const bool late_start = !early && observed < RANGE_GUARD_MINUTES;
  SnapshotVolatility out;
  if (range) {
    realized =
        realized && !early && !late_start ? *realized : std::max(realized.value_or(0), *range);
    if (early) {
      noise = noise ? std::max(*noise, std::min(*range, RANGE_NOISE_CAP * *noise)) : *range;
    } else if (late_start && noise) {
      // One day's range is a single, loose sample: across thousands of stocks some read far
      // calmer than they are. It gives way to the stock's own minutes as they come.
      const double own = static_cast<double>(prev.noise_steps) / RANGE_GUARD_MINUTES;
      const double w = std::min(1.0, own);
      noise = std::sqrt(w * *noise * *noise + (1 - w) * *range * *range);
    } else if (!noise) {
      noise = range;
    }
  }
  if (late_start) {
    out.settling = prev.noise_steps < static_cast<std::size_t>(MIN_REALIZED_MINUTES);
    if (noise) {
      noise = std::max(*noise, LATE_START_FLOOR);
    }
  }
  // A stock that has not moved at all is as calm as the floor.
  const auto usable = [](std::optional<double> v) -> std::optional<double> {
    if (!v || !std::isfinite(*v) || *v < 0) {
      return std::nullopt;
    }
    return std::max(*v, DAILY_VOL_FLOOR);
  };
  out.daily = usable(realized);
  out.noise = usable(noise);
  return out;
}

// The grading input for one stock with a comparable previous state, `high` the highest the
// radar has seen it trade: of the bases in reach, the move that is largest in the stock's own
// terms (the one of them a trader would point at).
MoveInput observe(const models::MarketQuote& q, const MarketStockState& prev, double high,
                  const SnapshotVolatility& vol, std::int64_t now_clock,
                  const std::string& preset) {
  MoveInput in;
  in.preset = preset;
  in.minute = hh_mm(static_cast<double>(now_clock));
  in.current_price = q.price;
  in.day_change = q.change_pct;
  in.total_amount = q.amount;
  // A turn that happened before the radar looked is not news now: the high is the one it saw.
  in.drop_from_high = high > 0 ? (high - q.price) / high * 100 : 0;
  in.vol_ratio = usual_ratio(q, prev, now_clock);
  in.surge_minute = in.minute;

  const std::vector<Base> bases = bases_of(q, prev, now_clock);
  const Base* chosen = nullptr;
  double chosen_size = -1;
  std::optional<double> chosen_vol;
  for (const auto& b : bases) {
    if (!(b.price > 0)) {
      continue;
    }
    const double move = std::fabs(q.price / b.price - 1) * 100;
    if (vol.noise) {
      const double sd = *vol.noise * std::sqrt(variance_share(b.clock_minute, now_clock, 1));
      if (sd > 0 && move / sd > chosen_size) {
        chosen = &b;
        chosen_size = move / sd;
        chosen_vol = sd;
      }
    } else if (chosen == nullptr || b.clock_minute < chosen->clock_minute) {
      // On the fixed scale the longest window, as the watchlist's five minutes.
      chosen = &b;
    }
  }
  if (chosen != nullptr && !vol.settling) {
    in.base_label = hh_mm(static_cast<double>(chosen->clock_minute));
    in.price_change = (q.price / chosen->price - 1) * 100;
    in.change_diff = q.change_pct - chosen->change_pct;
  }
  if (chosen_vol && vol.daily) {
    in.window_vol_pct = chosen_vol;
    in.daily_vol_pct = vol.daily;
  }
  return in;
}

// Adds the step from `prev` to the newest price to the day's volatility sums.
void add_step(MarketStockState& next, const MarketStockState& prev, const SnapshotVolatility& vol,
              std::int64_t now_clock) {
  const std::int64_t from = clock_minute(prev.clock);
  if (!(prev.price > 0) || !(next.price > 0) || session_minute(now_clock) <= session_minute(from)) {
    return;
  }
  const double move = std::log(next.price / prev.price);
  double sq = move * move;
  if (vol.daily) {
    const double usual = window_volatility(*vol.daily, from, now_clock) / 100;
    sq = std::min(sq, std::pow(STEP_CAP_SIGMAS * usual, 2));
  }
  next.move_sq_sum += sq;

  const double step = move / std::sqrt(variance_share(from, now_clock, 1));
  double noise_sq = prev.noise_steps > 0 ? std::pow(step - prev.last_step, 2) / 2 : step * step;
  if (vol.noise) {
    noise_sq = std::min(noise_sq, std::pow(STEP_CAP_SIGMAS * *vol.noise / 100, 2));
  }
  next.noise_sq_sum += noise_sq;
  ++next.noise_steps;
  next.last_step = step;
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
  const std::int64_t now_clock = clock_minute(clock);
  const double elapsed = session_minutes_at(minute_of_day(clock));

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
        // Early in the day everything since the open is in view; later the radar counts only
        // the highs made while it looked.
        next.seen_high =
            session_minute(now_clock) < RANGE_GUARD_MINUTES ? std::max(q.high, q.price) : q.price;
        snap.stocks.emplace(q.code, next);
        continue;
      }
      MarketStockState& prev = found->second;
      next.seen_high = seen_high(q, prev);
      const double span = elapsed - session_minutes_at(minute_of_day(prev.clock));
      const SnapshotVolatility vol = snapshot_volatility(prev, snap.first_clock);
      next.move_sq_sum = prev.move_sq_sum;
      next.noise_sq_sum = prev.noise_sq_sum;
      next.noise_steps = prev.noise_steps;
      next.last_step = prev.last_step;
      next.earlier[0] = {prev.clock, prev.price, prev.change_pct};
      std::copy_n(prev.earlier.begin(), EARLIER_PRICES - 1, next.earlier.begin() + 1);
      next.earlier_count = std::min(prev.earlier_count + 1, EARLIER_PRICES);
      add_step(next, prev, vol, now_clock);
      if (compare && span > 0 && q.amount >= options.min_amount) {
        const MoveGrade g =
            grade_move(observe(q, prev, next.seen_high, vol, now_clock, options.preset));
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
