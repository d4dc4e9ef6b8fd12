// Page call -> CommandRunner -> reply text. The page sends one call envelope (lib/call_envelope.h,
// the same as vornitel-cli serve reads) and gets back its answer; the page script turns that
// into a resolved value or a rejection with a plain string. JSON text both ways keeps key order
// and moves large answers quickly.
#pragma once

#include <atomic>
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
  //
  // The file calls (file_calls.h) are answered here, not by the command table: `dialogs`
  // shows the platform's dialog (called on the thread that called handle, the UI thread), the
  // chosen file is read or written on a thread of its own. One dialog at a time.
  void handle(std::string_view page_uri, std::string_view message, ReplyFn reply);

  // The platform's file dialog; without one, file calls are refused.
  void set_file_dialogs(FileDialogFn dialogs) { dialogs_ = std::move(dialogs); }

private:
  bool from_own_page(std::string_view page_uri, std::string_view message) const;
  void handle_file_call(const std::string& id, const std::string& cmd, const nlohmann::json& args,
                        const ReplyFn& reply);

  std::string origin_;
  std::string key_;
  lib::CommandRunner runner_;
  FileDialogFn dialogs_;
  std::atomic<bool> dialog_open_{false};
};

} // namespace vornitel::shell
