// detect_track: fetch the day's minute bars, then track them against this process's history.
// With `scale: "stock"` the stock's daily volatility comes from its daily bars, asked for once
// per stock and trading day and kept beside the tracking history.
#include <chrono>
#include <ctime>

#include "api/kline.h"
#include "api/minute.h"
#include "engine/intraday.h"
#include "engine/volatility.h"
#include "lib/command.h"

namespace vornitel::lib {

namespace {

struct Args {
  std::string code;
  std::string name; // the code when absent
  std::int64_t compare_interval = 10;
  std::optional<std::string> preset;
  bool stock_scale = false;
};

Args decode(ArgDecoder& d) {
  Args a;
  a.code = d.required_string("code");
  const auto name = d.optional_string("name");
  a.compare_interval = d.integer("compareInterval").value_or(10);
  a.name = name.value_or(a.code);
  a.preset = d.optional_string("preset");
  const auto scale = d.optional_string("scale");
  a.stock_scale = scale == "stock";
  if (scale && *scale != "stock" && *scale != "fixed") {
    // Unlike a preset name, a misspelt scale would silently switch the thresholds back to fixed
    // percentages, which a caller cannot notice from the answer.
    d.reject("scale", "unknown scale `" + *scale + "`, expected `fixed` or `stock`");
  }
  return a;
}

// The local calendar day, YYYYMMDD: the cache's day when the minute answer names none.
std::string local_day() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// The stock's daily volatility for `day`: from the cache, else from one daily-bar request whose
// outcome (a figure, or none after a failure) is kept for the rest of the day.
std::optional<double> daily_volatility_of(const api::Settings& s, const std::string& code,
                                          const std::string& day) {
  const auto seen = engine::VOLATILITY_STATE.claim(code, day);
  if (seen.state != engine::VolatilityStore::State::Fetch) {
    return seen.daily_pct;
  }
  std::optional<double> vol;
  if (auto bars = api::fetch_ohlcv_by_code(s, code, engine::VOLATILITY_BARS)) {
    vol = engine::daily_volatility(*bars, day);
  }
  engine::VOLATILITY_STATE.put(code, day, vol);
  return vol;
}

Result<models::TrackResult> run(const api::Settings& s, const Args& a) {
  // The fetches come first and alone: the history is touched only once the answers are in, so
  // a slow provider never holds the store's lock.
  auto minute = api::fetch_minute_data(s, a.code);
  if (!minute) {
    return fail(minute.error());
  }
  engine::TrackOptions options;
  options.preset = a.preset;
  options.stock_scale = a.stock_scale;
  if (a.stock_scale && minute->bars.size() >= engine::MIN_MINUTE_BARS) {
    options.daily_vol_pct =
        daily_volatility_of(s, a.code, minute->date.empty() ? local_day() : minute->date);
  }
  return engine::track_intraday(a.code, a.name, a.compare_interval, minute->date, minute->bars,
                                options);
}

} // namespace

extern const Command DETECT_TRACK_COMMAND = make_command<decode, run>("detect_track");

} // namespace vornitel::lib
