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

// A fresh random key (32 hex digits) for one run of the app: the page script puts it in front
// of every call, and the bridge answers only calls that carry it.
std::string make_caller_key();

// Installs window.__VORNITEL_INTERNALS__ and window.__VORNITEL__, each a frozen object with
// invoke(cmd, args) -> Promise. `channel` is the script-message handler's name; every message
// is `key`, a newline and the call envelope.
std::string page_script(std::string_view channel, std::string_view key);

class Bridge {
public:
  // `page_origin` is "scheme://host"; `key` the caller key given to page_script.
  Bridge(api::Settings settings, std::string page_origin, std::string key);

  // Answers every call exactly once through `reply`: a refusal or a malformed call at once,
  // a command from a worker thread when it completes.
  //
  // Who may call: WebKitGTK's message signal names neither the frame nor the origin of the
  // caller, and every frame of a page can reach the message handler. So a call is answered only
  // when the window shows a page of our origin (`page_uri`) and the message carries the key,
  // which only the page script knows: the shell injects that script into the top frame alone,
  // and the page's Content-Security-Policy allows no frames at all.
  void handle(std::string_view page_uri, std::string_view message, ReplyFn reply);

private:
  bool from_own_page(std::string_view page_uri, std::string_view message) const;

  std::string origin_;
  std::string key_;
  lib::CommandRunner runner_;
};

} // namespace vornitel::shell
