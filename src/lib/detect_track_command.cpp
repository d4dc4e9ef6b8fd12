// detect_track: fetch the day's minute bars, then track them against this process's history.
#include <limits>

#include "api/minute.h"
#include "engine/intraday.h"
#include "lib/command.h"

namespace vornitel::lib {

namespace {

struct Args {
  std::string code;
  std::string name; // the code when absent
  std::int64_t compare_interval = 10;
  bool quote = false; // also answer the newest price and the previous close
};

Args decode(ArgDecoder& d) {
  Args a;
  a.code = d.required_string("code");
  const auto name = d.optional_string("name");
  a.compare_interval = d.integer("compareInterval").value_or(10);
  a.quote = d.flag("quote").value_or(false);
  a.name = name.value_or(a.code);
  return a;
}

// The prices the fetch already holds, for the page's price alerts: the newest minute's price
// and the quote's previous close, each null when the answer had none.
models::OrderedJson quote_of(const api::MinuteData& minute) {
  constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
  models::OrderedJson q = models::OrderedJson::object();
  q["prev_close"] = models::number_or_null(minute.prev_close > 0 ? minute.prev_close : NONE);
  q["price"] = models::number_or_null(minute.bars.empty() ? NONE : minute.bars.back().price);
  return q;
}

Result<models::OrderedJson> run(const api::Settings& s, const Args& a) {
  // The fetch comes first and alone: the history is touched only once the answer is in, so
  // a slow provider never holds the store's lock.
  auto minute = api::fetch_minute_data(s, a.code);
  if (!minute) {
    return fail(minute.error());
  }
  models::OrderedJson answer = models::to_json(
      engine::track_intraday(a.code, a.name, a.compare_interval, minute->date, minute->bars));
  if (!a.quote) {
    return answer;
  }
  // Members stay in byte order: latest, quote, stock.
  models::OrderedJson out = models::OrderedJson::object();
  out["latest"] = std::move(answer["latest"]);
  out["quote"] = quote_of(*minute);
  out["stock"] = std::move(answer["stock"]);
  return out;
}

} // namespace

extern const Command DETECT_TRACK_COMMAND = make_command<decode, run>("detect_track");

} // namespace vornitel::lib
