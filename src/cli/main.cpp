// vornitel-cli: the command bridge without a window, one call per run or JSON Lines (serve).
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/settings.h"
#include "lib/call_envelope.h"
#include "lib/commands.h"

#ifndef VORNITEL_VERSION
#error "VORNITEL_VERSION (the project version) must be defined"
#endif

namespace {

using vornitel::lib::CommandOutcome;
using Json = nlohmann::json;

// The command list comes from the command table, so the usage never goes stale.
std::string usage_text() {
  std::string names;
  for (const std::string_view name : vornitel::lib::command_names()) {
    names += names.empty() ? "" : ", ";
    names += name;
  }
  return "usage: vornitel-cli COMMAND [ARGS_JSON]\n"
         "       vornitel-cli serve\n"
         "       vornitel-cli --help | --version\n"
         "COMMAND is one of " +
         names +
         ";\n"
         "ARGS_JSON is one JSON object of arguments ({} when omitted).\n"
         "serve reads {\"id\":..,\"cmd\":..,\"args\":{..}} lines from stdin and "
         "answers each with one line, in completion order.\n";
}

int usage(const std::string& why) {
  if (!why.empty()) {
    std::fprintf(stderr, "vornitel-cli: %s\n", why.c_str());
  }
  std::fputs(usage_text().c_str(), stderr);
  return 2;
}

// Texts are printed on exactly one line, whatever a cause text from a library contains.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return text;
}

int run_once(const vornitel::api::Settings& settings, const std::string& command,
             const std::string& args_text) {
  const Json args = Json::parse(args_text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded() || !args.is_object()) {
    return usage("ARGS_JSON must be one JSON object");
  }
  const CommandOutcome outcome = vornitel::lib::run_command(settings, command, args_text);
  if (!outcome.ok) {
    std::fprintf(stderr, "%s\n", one_line(outcome.payload).c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", outcome.payload.c_str());
  return 0;
}

class LineWriter {
public:
  void write(const std::string& line) {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

private:
  std::mutex mu_;
};

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

int serve(const vornitel::api::Settings& settings) {
  LineWriter out;
  {
    // Calls run concurrently on the runner's bounded pool against one process-wide state; the
    // runner's destructor answers the calls still queued or in flight when input ends.
    vornitel::lib::CommandRunner runner(settings);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (is_blank(line)) {
        continue;
      }
      auto call = vornitel::lib::read_call(line);
      if (!call) {
        out.write(call.error());
        continue;
      }
      runner.submit(std::move(call->cmd), std::move(call->args),
                    [&out, id = std::move(call->id)](CommandOutcome outcome) {
                      out.write(vornitel::lib::write_answer(id, outcome));
                    });
    }
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    return usage("");
  }
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "--version") {
    if (argc != 2) {
      return usage(command + " takes no arguments");
    }
    if (command == "--version") {
      std::fputs("vornitel-cli " VORNITEL_VERSION "\n", stdout);
    } else {
      std::fputs(usage_text().c_str(), stdout);
    }
    return 0;
  }
  // Read once: every call of this process sees the same hosts, tokens and roots.
  const vornitel::api::Settings settings = vornitel::api::settings_from_env();
  if (command == "serve") {
    if (argc != 2) {
      return usage("serve takes no arguments");
    }
    return serve(settings);
  }
  return run_once(settings, command, argc == 3 ? argv[2] : "{}");
}
