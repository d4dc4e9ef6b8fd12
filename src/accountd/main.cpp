// vornitel-accountd: the account service the app's sign-in gate talks to, and its admin commands.
#include "accountd/http_edge.h"
#include "accountd/http_front.h"
#include "accountd/log_text.h"
#include "accountd/postgres_store.h"
#include "accountd/qr_image.h"
#include "accountd/service.h"
#include "accountd/sqlite_store.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace {

using namespace vornitel::accountd;

// Parses the command line, opens the store that --db names and runs either the server or one admin
// command on it. serve builds AccountService, Routes and HttpEdge, each on the one before, and
// blocks in edge.run until a signal thread stops the edge; another thread purges old rows
// meanwhile. The admin commands go straight to the Store without a service. serve, admin and run
// return the exit code: 0 for success, 1 for a failure, 2 for a wrong command line or missing
// setup.
constexpr const char* USAGE = R"(usage:
  vornitel-accountd serve --listen HOST:PORT --db DB [--follow-url URL]
                          [--purge-interval SECONDS] [--dev-auto-confirm SECONDS]
  vornitel-accountd users --db DB
  vornitel-accountd block ID --db DB
  vornitel-accountd unblock ID --db DB
  vornitel-accountd revoke ID --db DB

DB is sqlite:PATH (one instance) or a PostgreSQL connection URI postgresql://... (any number
of instances on one database).

serve    answers the app's sign-in requests and the official account's pushes
         (POST /wechat/push). The official account's token comes from the environment
         variable VORNITEL_WECHAT_TOKEN. The first line on standard output is the base
         address once the service listens (PORT 0 picks a free port).
         --purge-interval (default 3600) is how often expired sessions and tokens, old
         nonces and old rate counters are deleted.
         --dev-auto-confirm confirms every new sign-in after SECONDS by itself: for demos
         and tests only, never for real users.
users    lists the users, one a line: id, status, created (UTC), nickname, tab-separated.
block    blocks a user and revokes the user's tokens: the app locks itself at its next
         profile check, and a sign-in confirmed but not yet collected is refused.
unblock  lets a blocked user sign in again (with a new sign-in: old tokens stay revoked).
revoke   signs a user out everywhere: revokes every token of the user and cancels the
         user's confirmed sign-ins whose token the app has not collected yet.
)";

// Keeps lines whole when the purge thread and request handling log at the same time.
std::mutex LOG_MUTEX;

// A moment as UTC text, 2026-12-14T09:30:00Z.
std::string utc_text(std::time_t t) {
  // gmtime_r fills a local struct. The shared one of gmtime could be overwritten by another
  // thread, as log_line calls this before it takes the lock.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void log_line(const std::string& text) {
  const std::string stamp = utc_text(std::time(nullptr));
  std::lock_guard lock(LOG_MUTEX);
  std::cerr << stamp << " vornitel-accountd: " << escape_for_log(text) << '\n' << std::flush;
}

// Returns the exit code, so that callers can end with it directly.
int usage_error(const std::string& text) {
  std::cerr << "vornitel-accountd: " << text << "\n\n" << USAGE;
  return 2;
}

// The service's clock, in seconds since the Unix epoch, the unit utc_text takes as well.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Args {
  std::string command;
  std::string id; // block / unblock / revoke
  // Keyed by the full name with its dashes, such as "--db". serve and admin each check which names
  // they accept.
  std::map<std::string, std::string> options;
};

// Options are "--name value"; the only positional argument is the user id of the admin commands.
std::optional<std::string> parse(int argc, char** argv, Args& out) {
  if (argc < 2) {
    return "no command";
  }
  out.command = argv[1];
  // For "block 42 --db sqlite:a.db" the command is block, id is 42 and options holds --db.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--")) {
      if (i + 1 >= argc) {
        return "option " + a + " needs a value";
      }
      // The next argument is taken as the value whatever it looks like. emplace does not
      // overwrite, so a repeated option is reported instead of one value quietly winning.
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

// Splits at the last colon, so an IPv6 host may have colons of its own: "[::1]:8080" gives host
// "::1" and port 8080. host and port may have been written even when the result is false.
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
  // At most five digits keep stoi from overflowing; the range is tested afterwards, so 70000
  // passes here and is refused below.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(digits);
  return port <= 65535;
}

int serve(const Args& args, Store& store) {
  // Unknown options are refused before anything starts, so a mistyped name does not go unnoticed.
  for (const auto& [name, value] : args.options) {
    if (name != "--listen" && name != "--db" && name != "--follow-url" &&
        name != "--dev-auto-confirm" && name != "--purge-interval") {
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
    // The length limit keeps stoll in range. 0 is allowed and still counts as set, unlike leaving
    // the option out.
    if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos) {
      return usage_error("--dev-auto-confirm takes whole seconds (0 to 9999)");
    }
    options.dev_auto_confirm = std::stoll(v);
  }
  std::int64_t purge_seconds = 3600;
  if (const auto it = args.options.find("--purge-interval"); it != args.options.end()) {
    const std::string& v = it->second;
    // Zero is refused because wait_for would then time out at once and the purge would run without
    // a pause.
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(v) == 0) {
      return usage_error("--purge-interval takes whole seconds (1 to 999999)");
    }
    purge_seconds = std::stoll(v);
  }
  if (const char* token = std::getenv("VORNITEL_WECHAT_TOKEN")) {
    options.wechat_token = token;
  }
  // One of the two ways to confirm a sign-in has to be there. A variable that is set but empty
  // counts as missing.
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

  // Service, routes and edge are declared in this order because the later ones refer to the
  // earlier ones, and destruction runs the other way round.
  AccountService service(store, options, ServiceDeps{now_seconds, nullptr, log_line});
  Routes routes(service, follow_url, log_line);
  HttpEdge edge([&routes](const EdgeRequest& request) { return routes.answer(request); },
                EdgeLimits{}, log_line);
  // bind returns the real port, which matters when 0 was asked for; 0 in return means failure.
  port = edge.bind(host, port);
  if (port == 0) {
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
  // std::endl flushes, so a parent process reading from a pipe sees the address at once.
  std::cout << "http://" << shown_host << ':' << port << std::endl;
  log_line("listening on " + shown_host + ":" + std::to_string(port));

  // SIGINT and SIGTERM end the service through this thread, outside any signal handler.
  std::thread([&edge, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // Makes edge.run() below return. The thread is detached because a join would wait in sigwait
    // for as long as no signal came.
    edge.stop();
  }).detach();
  // Housekeeping on its own clock: nothing a request does depends on it having run.
  std::mutex purge_mutex;
  std::condition_variable purge_wake;
  // Guarded by purge_mutex.
  bool stopped = false;
  std::thread purger([&] {
    std::unique_lock lock(purge_mutex);
    // wait_for gives false when the interval passes with stopped still false, and then one purge
    // runs; it gives true once stopped is set. The first purge therefore comes one interval after
    // the start.
    while (
        !purge_wake.wait_for(lock, std::chrono::seconds(purge_seconds), [&] { return stopped; })) {
      // Not held during the database work, so that shutdown can set stopped without waiting for
      // it. A stop in the meantime is not lost, since wait_for tests the predicate before it
      // waits.
      lock.unlock();
      try {
        const Purged p = service.purge();
        if (p.sessions + p.tokens > 0) {
          log_line("purged " + std::to_string(p.sessions) + " expired session(s), " +
                   std::to_string(p.tokens) + " expired token(s)");
        }
      } catch (const std::exception& e) {
        // An exception leaving the thread would end the process. The next interval tries again.
        log_line(std::string("purge failed: ") + e.what());
      }
      lock.lock();
    }
  });
  const bool ok = edge.run();
  {
    std::lock_guard lock(purge_mutex);
    // Set under the mutex, or the notification could fall between the purger's test and its wait
    // and be missed for a whole interval.
    stopped = true;
  }
  purge_wake.notify_all();
  // The purger uses locals of this function by reference, so it must be finished before they go.
  purger.join();
  release_drawing_caches();
  log_line("stopped");
  return ok ? 0 : 1;
}

int admin(const Args& args, Store& store) {
  for (const auto& [name, value] : args.options) {
    if (name != "--db") {
      return usage_error("unknown option " + name);
    }
  }
  if (args.command == "users") {
    if (!args.id.empty()) {
      return usage_error("unexpected argument " + args.id);
    }
    for (const User& u : store.users()) {
      std::cout << u.id << '\t' << u.status << '\t' << utc_text(u.created_at) << '\t' << u.nickname
                << '\n';
    }
    return 0;
  }
  if (args.id.empty()) {
    return usage_error(args.command + " needs a user id");
  }
  if (args.command == "unblock") {
    if (!store.set_status(args.id, "active")) {
      std::cerr << "vornitel-accountd: no user " << args.id << '\n';
      return 1;
    }
    std::cout << args.id << " active: may sign in again; earlier tokens stay revoked\n";
    return 0;
  }
  const bool block = args.command == "block";
  // block and revoke differ only in this flag, which decides whether the user's status changes and
  // which state the uncollected sign-ins end in. Nothing comes back for an unknown id.
  const auto done = store.revoke_user(args.id, block);
  if (!done) {
    std::cerr << "vornitel-accountd: no user " << args.id << '\n';
    return 1;
  }
  std::cout << args.id << (block ? " blocked: " : " signed out: ") << done->tokens
            << " token(s) revoked, " << done->sessions << " uncollected sign-in(s) "
            << (block ? "refused" : "cancelled") << '\n';
  return 0;
}

int run(int argc, char** argv) {
  Args args;
  // Help that was asked for goes to standard output with exit code 0, unlike the usage text of an
  // error. It is recognised only as the sole argument.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << USAGE;
    return 0;
  }
  if (const auto error = parse(argc, argv, args)) {
    return usage_error(*error);
  }
  const bool known = args.command == "serve" || args.command == "users" ||
                     args.command == "block" || args.command == "unblock" ||
                     args.command == "revoke";
  // Checked before a store is opened, because opening a PostgresStore already migrates the
  // database.
  if (!known) {
    return usage_error("unknown command " + args.command);
  }
  const auto db = args.options.find("--db");
  const std::string argument = db == args.options.end() ? "" : db->second;
  std::unique_ptr<Store> store;
  // An empty path means the argument is not of this kind, and the PostgreSQL form is tried next.
  if (const std::string path = sqlite_path_of(argument); !path.empty()) {
    store = std::make_unique<SqliteStore>(path);
  } else if (const std::string uri = postgres_uri_of(argument); !uri.empty()) {
    // One connection per worker of the HTTP front, one for the purge.
    store = std::make_unique<PostgresStore>(uri, EdgeLimits{}.workers + 1);
  } else {
    return usage_error("--db sqlite:PATH or --db postgresql://... is required");
  }
  return args.command == "serve" ? serve(args, *store) : admin(args, *store);
}

} // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vornitel-accountd: " << e.what() << '\n';
    return 1;
  }
}
