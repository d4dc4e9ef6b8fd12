// detect_track: fetch the day's minute bars, then track them against this process's history.
#include "lib/command_bodies.h"

#include "api/minute.h"
#include "engine/intraday.h"

namespace vornitel::lib {

Result<nlohmann::json> detect_track_command(const api::Settings& s, const DetectTrackArgs& args) {
  // The fetch comes first and alone: the history is touched only once the answer is in, so
  // a slow provider never holds the store's lock.
  auto minute = api::fetch_minute_data(s, args.code);
  if (!minute) {
    return fail(minute.error());
  }
  return engine::track_intraday(args.code, args.name, args.compare_interval, minute->date,
                                minute->bars);
}

} // namespace vornitel::lib
