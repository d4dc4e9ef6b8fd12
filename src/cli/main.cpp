// vornitel-cli: the command bridge without a window, one call per run or JSON Lines (serve).
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/settings.h"
#include "lib/commands.h"
#include "models/models.h"

namespace {

using vornitel::lib::CommandOutcome;
using Json = nlohmann::ordered_json; // keeps the caller's key order in echoed ids

constexpr const char* USAGE =
    "usage: vornitel-cli COMMAND [ARGS_JSON]\n"
    "       vornitel-cli serve\n"
    "COMMAND is search_stocks, analyze_stock, detect_track or auto_pick;\n"
    "ARGS_JSON is one JSON object of arguments ({} when omitted).\n"
    "serve reads {\"id\":..,\"cmd\":..,\"args\":{..}} lines from stdin and "
    "answers each with one line, in completion order.\n";

int usage(const std::string& why) {
  if (!why.empty()) {
    std::fprintf(stderr, "vornitel-cli: %s\n", why.c_str());
  }
  std::fputs(USAGE, stderr);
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

std::string error_line(const Json& id, const std::string& text) {
  return "{\"id\":" + vornitel::models::dump_compact(id) +
         ",\"error\":" + vornitel::models::dump_compact(Json(text)) + "}";
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

int serve(const vornitel::api::Settings& settings) {
  LineWriter out;
  {
    // Calls run concurrently against one process-wide state; the runner's destructor waits
    // for the calls still in flight when input ends.
    vornitel::lib::CommandRunner runner(settings);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (is_blank(line)) {
        continue;
      }
      const Json msg = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (msg.is_discarded() || !msg.is_object()) {
        out.write(
            error_line(nullptr, "each line must be one JSON object {\"id\", \"cmd\", \"args\"}"));
        continue;
      }
      const auto id_it = msg.find("id");
      const Json id = id_it == msg.end() ? Json(nullptr) : *id_it;
      const auto cmd_it = msg.find("cmd");
      if (cmd_it == msg.end() || !cmd_it->is_string()) {
        out.write(error_line(id, "`cmd` must be a command name string"));
        continue;
      }
      const auto args_it = msg.find("args");
      std::string args_text = "{}";
      if (args_it != msg.end() && !args_it->is_null()) {
        if (!args_it->is_object()) {
          out.write(error_line(id, "`args` must be a JSON object"));
          continue;
        }
        args_text = vornitel::models::dump_compact(*args_it);
      }
      const std::string id_text = vornitel::models::dump_compact(id);
      runner.submit(cmd_it->get<std::string>(), std::move(args_text),
                    [&out, id_text](CommandOutcome outcome) {
                      if (outcome.ok) {
                        out.write("{\"id\":" + id_text + ",\"ok\":" + outcome.payload + "}");
                      } else {
                        out.write("{\"id\":" + id_text + ",\"error\":" +
                                  vornitel::models::dump_compact(Json(outcome.payload)) + "}");
                      }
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
  // Read once: every call of this process sees the same hosts, tokens and roots.
  const vornitel::api::Settings settings = vornitel::api::settings_from_env();
  if (command == "serve") {
    if (argc != 2) {
      return usage("serve takes no arguments");
    }
    return serve(settings);
  }
  if (command == "-h" || command == "--help") {
    std::fputs(USAGE, stdout);
    return 0;
  }
  return run_once(settings, command, argc == 3 ? argv[2] : "{}");
}
