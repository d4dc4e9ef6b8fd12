// auto_pick: placeholder until the daily analysis lands.
#include "lib/command_bodies.h"

namespace vornitel::lib {

Result<std::vector<models::AutoPickItem>> auto_pick_command(const api::Settings&,
                                                            const AutoPickArgs&) {
  return fail("命令 auto_pick 暂不可用: not implemented yet");
}

} // namespace vornitel::lib
