// Reading a call envelope and writing its answer (see call_envelope.h).
#include "lib/call_envelope.h"

#include <nlohmann/json.hpp>

#include "models/json_depth.h"
#include "models/models.h"

namespace vornitel::lib {

namespace {

// Keeps the caller's key order in echoed ids.
using Json = nlohmann::ordered_json;

std::string error_answer(std::string_view id_json, std::string_view text) {
  return write_answer(id_json, CommandOutcome{false, std::string(text)});
}

} // namespace

Expected<Call, std::string> read_call(std::string_view message) {
  // Refused before parsing, so no part of it (not even the id) is ever written back.
  if (!models::nesting_within(message)) {
    return fail(error_answer("null", "the call is refused: " + models::too_deep_cause()));
  }
  const Json msg = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) {
    return fail(error_answer("null", "a call must be one JSON object {\"id\", \"cmd\", \"args\"}"));
  }
  Call call;
  const auto id = msg.find("id");
  call.id = id == msg.end() ? "null" : models::dump_compact(*id);
  const auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    return fail(error_answer(call.id, "`cmd` must be a command name string"));
  }
  call.cmd = cmd->get<std::string>();
  const auto args = msg.find("args");
  if (args == msg.end() || args->is_null()) {
    call.args = nlohmann::json::object();
  } else if (args->is_object()) {
    // The tree already read, copied into the commands' JSON type: never written back to text.
    call.args = nlohmann::json(*args);
  } else {
    return fail(error_answer(call.id, "invalid args for command `" + call.cmd +
                                          "`: `args` must be a JSON object"));
  }
  return call;
}

std::string write_answer(std::string_view id_json, const CommandOutcome& outcome) {
  std::string answer = "{\"id\":";
  answer += id_json;
  if (outcome.ok) {
    answer += ",\"ok\":";
    answer += outcome.payload;
  } else {
    answer += ",\"error\":";
    // Error texts carry causes from outside; invalid UTF-8 is replaced, never thrown on.
    answer += models::dump_compact(Json(outcome.payload));
  }
  answer += '}';
  return answer;
}

} // namespace vornitel::lib
