// Page call -> CommandRunner -> reply text. The page sends one JSON text {"cmd": name, "args":
// {...}} and gets back one JSON text {"ok":true,"v":value} or {"ok":false,"e":"text"}; the page
// script (PAGE_SCRIPT) turns that into a resolved value or a rejection with a plain string.
// JSON text both ways keeps key order and moves large answers quickly.
#pragma once

#include <string>
#include <string_view>

#include "api/settings.h"
#include "lib/commands.h"
#include "shell/platform.h"

namespace vornitel::shell {

// Installs window.__VORNITEL_INTERNALS__ and window.__VORNITEL__, each a frozen object with
// invoke(cmd, args) -> Promise. `channel` is the script-message handler's name.
std::string page_script(std::string_view channel);

std::string reply_ok(std::string_view value_json);
std::string reply_error(std::string_view text);

// Splits a call message into the command name and the text of its argument object (an absent
// or null `args` is an empty object). On a malformed message returns false with `error` set.
bool parse_call(std::string_view message, std::string& cmd, std::string& args_json,
                std::string& error);

class Bridge {
public:
  // `page_origin` is "scheme://host"; calls from any other page are refused.
  Bridge(api::Settings settings, std::string page_origin);

  // Answers every call exactly once through `reply`: a refusal or a malformed call at once,
  // a command from a worker thread when it completes.
  void handle(std::string_view page_uri, std::string_view message, ReplyFn reply);

private:
  std::string origin_;
  lib::CommandRunner runner_;
};

} // namespace vornitel::shell
