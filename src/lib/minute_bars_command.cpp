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

Result<models::MinuteDay> run(const api::Settings& s, const Args& a) {
  auto minute = api::fetch_minute_data(s, a.code);
  if (!minute) {
    return fail(minute.error()); // already carries its prefix
  }
  return models::MinuteDay{api::iso_trading_day(minute->date), std::move(minute->bars)};
}

} // namespace

extern const Command MINUTE_BARS_COMMAND = make_command<decode, run>("minute_bars");

} // namespace vornitel::lib
