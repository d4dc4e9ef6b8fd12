// minute_bars: today's minute bars of one stock, for the page's minute chart. Same fetch and
// error texts as detect_track, the same per-minute volumes; the tracking history is never
// read or written.
#include "api/minute.h"
#include "lib/command.h"

namespace vornitel::lib {

namespace {

struct Args {
  std::string code;
};

Args decode(ArgDecoder& d) { return Args{d.required_string("code")}; }

bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The answer's trading day ("20261214") as "2026-12-14"; a day already in that form is kept,
// anything else (none, or an unknown form) gives the empty text.
std::string iso_day(const std::string& day) {
  if (day.size() == 8 && all_digits(day)) {
    return day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2);
  }
  if (day.size() == 10 && day[4] == '-' && day[7] == '-' &&
      all_digits(std::string_view(day).substr(0, 4)) &&
      all_digits(std::string_view(day).substr(5, 2)) &&
      all_digits(std::string_view(day).substr(8, 2))) {
    return day;
  }
  return {};
}

Result<models::OrderedJson> run(const api::Settings& s, const Args& a) {
  auto minute = api::fetch_minute_data(s, a.code);
  if (!minute) {
    return fail(minute.error()); // already carries its prefix
  }
  models::OrderedJson bars = models::OrderedJson::array();
  for (const auto& b : minute->bars) {
    models::OrderedJson bar = models::OrderedJson::object();
    bar["time"] = b.time;
    bar["price"] = models::number_or_null(b.price);
    bar["volume"] = models::number_or_null(b.volume);
    bar["amount"] = models::number_or_null(b.amount);
    bars.push_back(std::move(bar));
  }
  models::OrderedJson out = models::OrderedJson::object();
  out["date"] = iso_day(minute->date);
  out["bars"] = std::move(bars);
  return out;
}

} // namespace

extern const Command MINUTE_BARS_COMMAND = make_command<decode, run>("minute_bars");

} // namespace vornitel::lib
