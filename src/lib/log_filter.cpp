// The app log's target filter (see log_filter.h).
#include "lib/log_filter.h"

namespace vornitel::lib {

bool log_target_passes(std::string_view target) noexcept {
  for (std::string_view name : DROPPED_LOG_TARGETS) {
    if (target.starts_with(name)) {
      return false;
    }
  }
  return true;
}

} // namespace vornitel::lib
