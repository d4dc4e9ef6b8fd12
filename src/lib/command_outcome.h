// What one command call settles to, shared by the command table, its runner and the envelope.
#pragma once

#include <string>

namespace vornitel::lib {

// Either the compact JSON text of the success value, or the rejection text.
struct CommandOutcome {
  bool ok = false;
  std::string payload;
};

} // namespace vornitel::lib
