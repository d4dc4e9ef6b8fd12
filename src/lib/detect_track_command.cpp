// detect_track: fetch the day's minute bars, then track them against this process's history.
#include "api/minute.h"
#include "engine/intraday.h"
#include "lib/command.h"

namespace vornitel::lib {

namespace {

struct Args {
  std::string code;
  std::string name; // the code when absent
  std::int64_t compare_interval = 10;
};

Args decode(ArgDecoder& d) {
  Args a;
  a.code = d.required_string("code");
  const auto name = d.optional_string("name");
  a.compare_interval = d.integer("compareInterval").value_or(10);
  a.name = name.value_or(a.code);
  return a;
}

Result<models::TrackResult> run(const api::Settings& s, const Args& a) {
  // The fetch comes first and alone: the history is touched only once the answer is in, so
  // a slow provider never holds the store's lock.
  auto minute = api::fetch_minute_data(s, a.code);
  if (!minute) {
    return fail(minute.error());
  }
  return engine::track_intraday(a.code, a.name, a.compare_interval, minute->date, minute->bars);
}

} // namespace

extern const Command DETECT_TRACK_COMMAND = make_command<decode, run>("detect_track");

} // namespace vornitel::lib
