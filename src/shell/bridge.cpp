// The command bridge between the page and the command runner (see bridge.h).
#include "shell/bridge.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/call_envelope.h"
#include "shell/file_calls.h"

namespace vornitel::shell {

// Carries a page call to its answer: the injected script prefixes each call with the key, handle
// checks page and key, and the call goes either to the command runner or to a file dialog followed
// by a file thread. Answers are envelope texts tied to the call's id, which the script turns back
// into a resolved or rejected promise. The script and the Bridge must be given the same key, or
// every call is refused. dialog_open_ is the state shared between file calls.
std::string make_caller_key() {
  std::random_device random;
  std::string key;
  constexpr char HEX[] = "0123456789abcdef";
  // Four 32-bit words of eight hex digits each give 32 digits. The lowest four bits come out
  // first, so the word 0x1F is written as f1000000.
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = random();
    for (int j = 0; j < 8; ++j, word >>= 4) {
      key += HEX[word & 0xF];
    }
  }
  return key;
}

std::string page_script(std::string_view channel, std::string_view key) {
  // Captures the message handler at document start, so a page script that later replaces
  // window.webkit cannot intercept calls. Every failure becomes a rejection with a string:
  // arguments that JSON cannot carry, a missing or unreadable reply, a rejected postMessage.
  std::string s = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers["@CHANNEL@"];
  if (!channel) { return; }
  var post = channel.postMessage.bind(channel);
  var key = "@KEY@";
  function text(e) {
    if (typeof e === "string") { return e; }
    if (e && typeof e.message === "string") { return e.message; }
    return String(e);
  }
  var lastId = 0;
  function invoke(cmd, args) {
    var message;
    try {
      lastId += 1;
      message = JSON.stringify({ id: lastId, cmd: cmd, args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject("invalid args for command `" + String(cmd) + "`: " + text(e));
    }
    var sent;
    try {
      sent = post(key + "\n" + message);
    } catch (e) {
      return Promise.reject("bridge: " + text(e));
    }
    return Promise.resolve(sent).then(function (reply) {
      var envelope;
      try {
        envelope = JSON.parse(reply);
      } catch (e) {
        throw "bridge: no answer for command `" + String(cmd) + "`";
      }
      if (envelope && typeof envelope.error === "string") { throw envelope.error; }
      if (envelope && typeof envelope === "object" &&
          Object.prototype.hasOwnProperty.call(envelope, "ok")) { return envelope.ok; }
      throw "bridge: no answer for command `" + String(cmd) + "`";
    }, function (e) {
      throw "bridge: " + text(e);
    });
  }
  function expose(name) {
    Object.defineProperty(window, name, {
      value: Object.freeze({ invoke: invoke, fileDialogs: true }),
      writable: false,
      configurable: false,
      enumerable: false
    });
  }
  expose("__VORNITEL_INTERNALS__");
  expose("__VORNITEL__");
})();
)JS";
  // Replaces the first occurrence only, which is enough because each marker stands once in the
  // script. The value goes in unescaped between double quotes, so it must hold no quote, backslash
  // or line break; the hex key meets that.
  const auto fill = [&s](std::string_view marker, std::string_view value) {
    s.replace(s.find(marker), marker.size(), value);
  };
  fill("@CHANNEL@", channel);
  fill("@KEY@", key);
  return s;
}

Bridge::Bridge(api::Settings settings, std::string page_origin, std::string key)
    : origin_(std::move(page_origin)), key_(std::move(key)), runner_(std::move(settings)) {}

bool Bridge::from_own_page(std::string_view page_uri, std::string_view message) const {
  // An empty key matches nothing. The length test must come before the index: with a 32-digit key
  // the message needs at least 33 bytes, and byte 32 must be the newline.
  if (key_.empty() || !is_own_page(origin_, page_uri) || message.size() <= key_.size() ||
      message[key_.size()] != '\n') {
    return false;
  }
  // Compared in full whatever the first difference, so timing tells nothing about the key.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key_.size(); ++i) {
    // XOR gives zero for equal bytes and OR keeps every difference, so diff ends at zero only when
    // the whole key matches.
    diff |= static_cast<unsigned char>(message[i] ^ key_[i]);
  }
  return diff == 0;
}

void Bridge::handle(std::string_view page_uri, std::string_view message, ReplyFn reply) {
  if (!from_own_page(page_uri, message)) {
    // The id is null because the envelope is not read before the caller is accepted.
    reply(lib::write_answer(
        "null", {false, "bridge: commands are only available to the application's own page"}));
    return;
  }
  // Skips the key and its newline; from_own_page has already made sure that both are there.
  auto call = lib::read_call(message.substr(key_.size() + 1));
  if (!call) {
    // The error text goes out as it is, without write_answer around it.
    reply(call.error());
    return;
  }
  // Nothing may unwind into the toolkit's C callback, and the page must still get its answer.
  std::string id = call->id;
  if (is_file_call(call->cmd)) {
    try {
      handle_file_call(id, call->cmd, call->args, reply);
    } catch (const std::exception& e) {
      dialog_open_ = false;
      reply(lib::write_answer(id, {false, std::string("bridge: ") + e.what()}));
    }
    return;
  }
  try {
    // The callback holds its own copies of reply and id, since handle has usually returned by the
    // time the command completes.
    runner_.submit(
        std::move(call->cmd), std::move(call->args),
        [reply, id](lib::CommandOutcome outcome) { reply(lib::write_answer(id, outcome)); });
  } catch (const std::exception& e) {
    reply(lib::write_answer(
        id, {false, std::string("bridge: the command could not be started: ") + e.what()}));
  }
}

void Bridge::handle_file_call(const std::string& id, const std::string& cmd,
                              const nlohmann::json& args, const ReplyFn& reply) {
  // Shared because the text must outlive this call: the dialog's callback and then the file thread
  // use it, without copying up to 8 MiB each time.
  auto text = std::make_shared<std::string>();
  // A call without arguments arrives with null args; an empty object lets the lookups by name
  // treat every argument as missing.
  auto request =
      file_dialog_request(cmd, args.is_object() ? args : nlohmann::json::object(), *text);
  if (!request) {
    reply(lib::write_answer(id, {false, request.error()}));
    return;
  }
  if (!dialogs_) {
    reply(lib::write_answer(id, {false, "bridge: 此窗口没有文件对话框"}));
    return;
  }
  // exchange tests and claims the flag in one step. It comes after the other refusals, so a
  // refused call never leaves the flag set.
  if (dialog_open_.exchange(true)) {
    reply(lib::write_answer(id, {false, "已有一个文件对话框打开"}));
    return;
  }
  const bool save = request->save;
  // This may run long after handle has returned. It uses the Bridge through this, so the Bridge
  // must still exist when the dialog closes.
  dialogs_(*request, [this, id, save, text, reply](std::optional<std::string> path) {
    // Released when the dialog closes, not when the file is done, so another dialog can open while
    // a slow file is still being read or written.
    dialog_open_ = false;
    // Cancelling counts as success: the page's promise resolves with the cancelled answer instead
    // of rejecting.
    if (!path) {
      reply(lib::write_answer(id, {true, std::string(CANCELLED_ANSWER)}));
      return;
    }
    // The file may sit on a slow disk or a network mount: never on the UI thread.
    std::thread([id, save, text, reply, path = std::move(*path)] {
      const auto outcome = save ? write_picked_file(path, *text) : read_picked_file(path);
      reply(lib::write_answer(id, outcome));
    }).detach();
  });
}

} // namespace vornitel::shell
