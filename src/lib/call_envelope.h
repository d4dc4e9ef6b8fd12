// The call envelope shared by the window's bridge and `vornitel-cli serve`: a call is one JSON
// text {"id": any, "cmd": name, "args": {...}}, and its answer one JSON text
// {"id": same, "ok": value} or {"id": same, "error": "text"}.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/command_outcome.h"
#include "models/result.h"

namespace vornitel::lib {

struct Call {
  std::string id;      // compact JSON text of the caller's id, "null" when it sent none
  std::string cmd;     // the command name, not yet checked against the table
  nlohmann::json args; // the argument object, parsed; empty for an absent or null one
};

// The call in `message`, or, for a malformed message, the complete answer to send instead
// (with the caller's id when one could be read).
Expected<Call, std::string> read_call(std::string_view message);

// The answer to the call with id `id_json` (compact JSON text, as in Call::id).
std::string write_answer(std::string_view id_json, const CommandOutcome& outcome);

} // namespace vornitel::lib
