// detect_track: placeholder until intraday tracking lands.
#include "lib/command_bodies.h"

namespace vornitel::lib {

Result<nlohmann::json> detect_track_command(const api::Settings&, const DetectTrackArgs&) {
  return fail("命令 detect_track 暂不可用: not implemented yet");
}

} // namespace vornitel::lib
