// vornitel-accountd: the account service the app's sign-in gate talks to, and its admin commands.
#include "accountd/http_front.h"
#include "accountd/qr_image.h"
#include "accountd/service.h"
#include "accountd/sqlite_store.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace {

using namespace vornitel::accountd;

constexpr const char* SERVE_USAGE =
    R"(  vornitel-accountd serve --listen HOST:PORT --db sqlite:PATH [--follow-url URL]
                          [--dev-auto-confirm SECONDS]
)";
constexpr const char* SERVE_HELP =
    R"(serve    answers the app's sign-in requests and the official account's pushes
         (POST /wechat/push). The official account's token comes from the environment
         variable VORNITEL_WECHAT_TOKEN. The first line on standard output is the base
         address once the service listens (PORT 0 picks a free port).
         --dev-auto-confirm confirms every new sign-in after SECONDS by itself: for demos
         and tests only, never for real users.
)";

std::mutex LOG_MUTEX;

// A moment as UTC text, 2026-12-14T09:30:00Z.
std::string utc_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void log_line(const std::string& text) {
  const std::string stamp = utc_text(std::time(nullptr));
  std::lock_guard lock(LOG_MUTEX);
  std::cerr << stamp << " vornitel-accountd: " << text << '\n' << std::flush;
}

int usage_error(const std::string& text);

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Args {
  std::string command;
  std::string id; // block / unblock / revoke
  std::map<std::string, std::string> options;
};

// Options are "--name value"; the only positional argument is the user id of the admin commands.
std::optional<std::string> parse(int argc, char** argv, Args& out) {
  if (argc < 2) {
    return "no command";
  }
  out.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--")) {
      if (i + 1 >= argc) {
        return "option " + a + " needs a value";
      }
      if (!out.options.emplace(a, argv[++i]).second) {
        return "option " + a + " given twice";
      }
    } else if (out.id.empty()) {
      out.id = a;
    } else {
      return "unexpected argument " + a;
    }
  }
  return std::nullopt;
}

bool split_listen(const std::string& listen, std::string& host, int& port) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
    return false;
  }
  host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string digits = listen.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(digits);
  return port <= 65535;
}

int serve(const Args& args, Store& store) {
  for (const auto& [name, value] : args.options) {
    if (name != "--listen" && name != "--db" && name != "--follow-url" &&
        name != "--dev-auto-confirm") {
      return usage_error("unknown option " + name);
    }
  }
  if (!args.id.empty()) {
    return usage_error("unexpected argument " + args.id);
  }
  std::string host;
  int port = 0;
  const auto listen = args.options.find("--listen");
  if (listen == args.options.end() || !split_listen(listen->second, host, port)) {
    return usage_error("--listen HOST:PORT is required");
  }
  std::string follow_url;
  if (const auto it = args.options.find("--follow-url"); it != args.options.end()) {
    follow_url = it->second;
    if (!follow_url.starts_with("https://") && !follow_url.starts_with("http://")) {
      return usage_error("--follow-url must be an http(s) address");
    }
  }
  ServiceOptions options;
  if (const auto it = args.options.find("--dev-auto-confirm"); it != args.options.end()) {
    const std::string& v = it->second;
    if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos) {
      return usage_error("--dev-auto-confirm takes whole seconds (0 to 9999)");
    }
    options.dev_auto_confirm = std::stoll(v);
  }
  if (const char* token = std::getenv("VORNITEL_WECHAT_TOKEN")) {
    options.wechat_token = token;
  }
  if (options.wechat_token.empty() && !options.dev_auto_confirm) {
    std::cerr << "vornitel-accountd: VORNITEL_WECHAT_TOKEN is not set: no push could be checked, "
                 "so nobody could sign in\n";
    return 2;
  }

  // Blocked before any thread starts, so that every thread inherits the mask and only the
  // sigwait thread below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  AccountService service(store, options, ServiceDeps{now_seconds, nullptr, log_line});
  httplib::Server server;
  install_routes(server, service, follow_url, log_line);
  const bool bound =
      port == 0 ? (port = server.bind_to_any_port(host)) > 0 : server.bind_to_port(host, port);
  if (!bound) {
    std::cerr << "vornitel-accountd: cannot listen on " << listen->second << '\n';
    return 1;
  }
  if (options.dev_auto_confirm) {
    log_line("WARNING --dev-auto-confirm " + std::to_string(*options.dev_auto_confirm) +
             ": every sign-in confirms itself after that many seconds, without WeChat. "
             "Demos and tests only.");
  }
  if (options.wechat_token.empty()) {
    log_line("VORNITEL_WECHAT_TOKEN is not set: every push is refused");
  }
  if (follow_url.empty()) {
    log_line("no --follow-url: the sign-in picture shows the verification code only");
  }
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::cout << "http://" << shown_host << ':' << port << std::endl;
  log_line("listening on " + shown_host + ":" + std::to_string(port));

  // SIGINT and SIGTERM end the service through this thread, outside any signal handler.
  std::thread([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  }).detach();
  const bool ok = server.listen_after_bind();
  release_drawing_caches();
  log_line("stopped");
  return ok ? 0 : 1;
}

int list_users(const std::string& /*id*/, Store& store) {
  for (const User& u : store.users()) {
    std::cout << u.id << '\t' << u.status << '\t' << utc_text(u.created_at) << '\t' << u.nickname
              << '\n';
  }
  return 0;
}

int set_status(const std::string& id, Store& store, bool block) {
  if (!store.set_status(id, block ? "blocked" : "active")) {
    std::cerr << "vornitel-accountd: no user " << id << '\n';
    return 1;
  }
  std::cout << id << (block ? " blocked" : " active") << '\n';
  return 0;
}

int block_user(const std::string& id, Store& store) { return set_status(id, store, true); }
int unblock_user(const std::string& id, Store& store) { return set_status(id, store, false); }

int revoke_user(const std::string& id, Store& store) {
  if (!store.user(id)) {
    std::cerr << "vornitel-accountd: no user " << id << '\n';
    return 1;
  }
  std::cout << id << ": " << store.revoke_tokens(id) << " token(s) revoked\n";
  return 0;
}

// The admin commands, once: the usage text, the check of the command name and the dispatch all
// read this table.
struct AdminCommand {
  const char* name;
  bool takes_id; // the one positional argument, a user id
  const char* help;
  int (*run)(const std::string& id, Store& store);
};

constexpr AdminCommand ADMIN_COMMANDS[] = {
    {"users",   false,
     "lists the users, one a line: id, status, created (UTC), nickname, tab-separated.", list_users  },
    {"block",   true,  "blocks a user: the app locks itself at its next profile check.", block_user  },
    {"unblock", true,  "lets a blocked user in again.",                                  unblock_user},
    {"revoke",  true,  "signs a user out everywhere (revokes every token of the user).", revoke_user },
};

const AdminCommand* find_admin_command(const std::string& name) {
  for (const AdminCommand& c : ADMIN_COMMANDS) {
    if (name == c.name) {
      return &c;
    }
  }
  return nullptr;
}

std::string usage() {
  std::string text = "usage:\n";
  text += SERVE_USAGE;
  for (const AdminCommand& c : ADMIN_COMMANDS) {
    text += std::string("  vornitel-accountd ") + c.name + (c.takes_id ? " ID" : "") +
            " --db sqlite:PATH\n";
  }
  text += "\n";
  text += SERVE_HELP;
  for (const AdminCommand& c : ADMIN_COMMANDS) {
    std::string name = c.name;
    name.resize(9, ' ');
    text += name + c.help + "\n";
  }
  return text;
}

int usage_error(const std::string& text) {
  std::cerr << "vornitel-accountd: " << text << "\n\n" << usage();
  return 2;
}

int admin(const Args& args, const AdminCommand& command, Store& store) {
  for (const auto& [name, value] : args.options) {
    if (name != "--db") {
      return usage_error("unknown option " + name);
    }
  }
  if (!command.takes_id && !args.id.empty()) {
    return usage_error("unexpected argument " + args.id);
  }
  if (command.takes_id && args.id.empty()) {
    return usage_error(args.command + " needs a user id");
  }
  return command.run(args.id, store);
}

int run(int argc, char** argv) {
  Args args;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << usage();
    return 0;
  }
  if (const auto error = parse(argc, argv, args)) {
    return usage_error(*error);
  }
  const AdminCommand* command = find_admin_command(args.command);
  if (args.command != "serve" && command == nullptr) {
    return usage_error("unknown command " + args.command);
  }
  const auto db = args.options.find("--db");
  const std::string path = db == args.options.end() ? "" : sqlite_path_of(db->second);
  if (path.empty()) {
    return usage_error("--db sqlite:PATH is required");
  }
  SqliteStore store(path);
  return command == nullptr ? serve(args, store) : admin(args, *command, store);
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vornitel-accountd: " << e.what() << '\n';
    return 1;
  }
}
