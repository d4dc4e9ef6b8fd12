// The command bridge between the page and the command runner (see bridge.h).
#include "shell/bridge.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

namespace vornitel::shell {

std::string page_script(std::string_view channel) {
  // Captures the message handler at document start, so a page script that later replaces
  // window.webkit cannot intercept calls. Every failure becomes a rejection with a string:
  // arguments that JSON cannot carry, a missing or unreadable reply, a rejected postMessage.
  std::string s = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers["@CHANNEL@"];
  if (!channel) { return; }
  var post = channel.postMessage.bind(channel);
  function text(e) {
    if (typeof e === "string") { return e; }
    if (e && typeof e.message === "string") { return e.message; }
    return String(e);
  }
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: cmd, args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject("invalid args for command `" + String(cmd) + "`: " + text(e));
    }
    var sent;
    try {
      sent = post(message);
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
      if (envelope && envelope.ok === true) { return envelope.v; }
      if (envelope && typeof envelope.e === "string") { throw envelope.e; }
      throw "bridge: no answer for command `" + String(cmd) + "`";
    }, function (e) {
      throw "bridge: " + text(e);
    });
  }
  function expose(name) {
    Object.defineProperty(window, name, {
      value: Object.freeze({ invoke: invoke }),
      writable: false,
      configurable: false,
      enumerable: false
    });
  }
  expose("__VORNITEL_INTERNALS__");
  expose("__VORNITEL__");
})();
)JS";
  const std::string marker = "@CHANNEL@";
  s.replace(s.find(marker), marker.size(), channel);
  return s;
}

std::string reply_ok(std::string_view value_json) {
  std::string r = "{\"ok\":true,\"v\":";
  r += value_json.empty() ? std::string_view("null") : value_json;
  r += '}';
  return r;
}

std::string reply_error(std::string_view text) {
  nlohmann::json e = std::string(text);
  // Replace rather than throw on invalid UTF-8 in an error text.
  return "{\"ok\":false,\"e\":" + e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}";
}

bool parse_call(std::string_view message, std::string& cmd, std::string& args_json,
                std::string& error) {
  const auto call = nlohmann::ordered_json::parse(message, nullptr, false);
  if (call.is_discarded() || !call.is_object()) {
    error = "bridge: a call must be a JSON object {cmd, args}";
    return false;
  }
  const auto c = call.find("cmd");
  if (c == call.end() || !c->is_string()) {
    error = "bridge: a call needs the command name as a string";
    return false;
  }
  cmd = c->get<std::string>();
  const auto a = call.find("args");
  if (a == call.end() || a->is_null()) {
    args_json = "{}";
    return true;
  }
  if (!a->is_object()) {
    error = "invalid args for command `" + cmd + "`: expected a JSON object";
    return false;
  }
  args_json = a->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return true;
}

Bridge::Bridge(api::Settings settings, std::string page_origin)
    : origin_(std::move(page_origin)), runner_(std::move(settings)) {}

void Bridge::handle(std::string_view page_uri, std::string_view message, ReplyFn reply) {
  // Only a page of our own origin may run commands: "vornitel://localhost" must be followed by
  // the path, so "vornitel://localhost.evil" does not pass.
  const bool own_page = page_uri.size() > origin_.size() &&
                        page_uri.substr(0, origin_.size()) == origin_ &&
                        page_uri[origin_.size()] == '/';
  if (!own_page) {
    reply(reply_error("bridge: commands are only available to the application's own page"));
    return;
  }
  std::string cmd;
  std::string args;
  std::string error;
  if (!parse_call(message, cmd, args, error)) {
    reply(reply_error(error));
    return;
  }
  // The one catch-all: nothing may unwind into the toolkit's C callback, and the page must
  // still get its answer (say no worker thread could be started).
  try {
    runner_.submit(std::move(cmd), std::move(args), [reply](lib::CommandOutcome outcome) {
      reply(outcome.ok ? reply_ok(outcome.payload) : reply_error(outcome.payload));
    });
  } catch (const std::exception& e) {
    reply(reply_error(std::string("bridge: the command could not be started: ") + e.what()));
  }
}

} // namespace vornitel::shell
