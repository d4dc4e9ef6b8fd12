// Page call -> CommandRunner -> reply text. The page sends one call envelope (lib/call_envelope.h,
// the same as vornitel-cli serve reads) and gets back its answer; the page script turns that
// into a resolved value or a rejection with a plain string. JSON text both ways keeps key order
// and moves large answers quickly.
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

class Bridge {
public:
  // `page_origin` is "scheme://host"; calls from any other page are refused.
  Bridge(api::Settings settings, std::string page_origin);

  // Answers every call exactly once through `reply`: a refusal or a malformed call at once,
  // a command from the call's own thread when it completes.
  void handle(std::string_view page_uri, std::string_view message, ReplyFn reply);

private:
  std::string origin_;
  lib::CommandRunner runner_;
};

} // namespace vornitel::shell
