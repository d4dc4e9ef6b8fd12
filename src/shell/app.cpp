// Start-up order: logging first (so toolkit records are not missed), then the application
// context (settings, account-service address, page files, bridge), then the window and its
// event loop on the main thread.
#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

#include "api/settings.h"
#include "shell/auth_base.h"
#include "shell/bridge.h"
#include "shell/embedded_files.h"
#include "shell/logging.h"
#include "shell/page_files.h"
#include "shell/platform.h"

#ifndef VORNITEL_VERSION
#error "VORNITEL_VERSION (the project version) must be defined"
#endif
#ifndef VORNITEL_AUTH_BASE
#error "VORNITEL_AUTH_BASE (the account service's https base address) must be defined"
#endif

namespace vornitel::shell {
namespace {

constexpr int EXIT_START_FAILED = 101;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

} // namespace

int run(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") {
      automation = true;
    } else if (arg == "--version") {
      // Answered before any toolkit or log start, so it works without a display.
      std::fputs("vornitel " VORNITEL_VERSION "\n", stdout);
      return 0;
    } else {
      std::fprintf(stderr,
                   "vornitel: unknown argument '%s' (the app takes --version and --automation)\n",
                   argv[i]);
      return 2;
    }
  }
  start_logging();

  const AuthBaseChoice auth = choose_auth_base(VORNITEL_AUTH_BASE, env("VORNITEL_AUTH_BASE"));
  if (!auth.refusal.empty()) {
    std::fprintf(stderr, "%s\n", auth.refusal.c_str());
  }
  std::string error;
  const PageFiles pages(auth.address, error);
  if (!error.empty()) {
    std::fprintf(stderr, "vornitel: building the application context failed: %s\n", error.c_str());
    return EXIT_START_FAILED;
  }

  ShellConfig shell_config;
  shell_config.automation = automation;
  shell_config.serve = [&pages](std::string_view path) { return pages.get(path); };
  const std::string caller_key = make_caller_key();
  shell_config.page_script = page_script(shell_config.message_channel, caller_key);
  if (ICON_FILES_COUNT > 0 && ICON_FILES[0].gz) {
    shell_config.icon_png = inflate_file(ICON_FILES[0]).value_or("");
  }
  // Never destroyed: at exit, calls still in flight (an auto_pick can take minutes) are
  // abandoned rather than waited for, so closing the window ends the process at once.
  // The monitor, the daily analysis and the radar share one request budget per provider host.
  auto settings = api::settings_from_env(api::APP_REQUESTS_PER_MINUTE, [](const std::string& line) {
    g_log("vornitel", G_LOG_LEVEL_MESSAGE, "%s", line.c_str());
  });
  auto* bridge = new Bridge(std::move(settings), shell_config.origin(), caller_key);
  bridge->set_file_dialogs(show_file_dialog);
  shell_config.on_message = [bridge](std::string uri, std::string message, ReplyFn reply) {
    bridge->handle(uri, message, std::move(reply));
  };

  if (!run_shell(shell_config, error)) {
    std::fprintf(stderr, "vornitel: building the application failed: %s\n", error.c_str());
    stop_logging();
    std::fflush(nullptr);
    std::_Exit(EXIT_START_FAILED);
  }
  // The native half saves nothing on the way out. _Exit skips static destructors, which could
  // otherwise run under command threads that are still finishing an abandoned call.
  stop_logging();
  std::fflush(nullptr);
  std::_Exit(0);
}

} // namespace vornitel::shell
