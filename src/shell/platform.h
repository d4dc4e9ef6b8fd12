// What Vornitel needs from a desktop shell, and nothing more: one window with fixed settings,
// a page served from files compiled into the program under one fixed origin, a command-call
// channel from the page with replies settled on the UI thread, and an event loop that ends when
// the window closes. The Linux back end (gtk_shell.cpp, GTK3 + WebKitGTK) implements it;
// another platform's back end implements the same run_shell and leaves the rest of the program
// untouched.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornitel::shell {

struct WindowSpec {
  std::string label = "main";
  std::string title = "Vornitel";
  int width = 1200; // initial inner size, logical pixels
  int height = 820;
  int min_width = 960;
  int min_height = 700;
  // Shown on the window and behind the page until the page paints.
  unsigned char background_rgb[3] = {0x0B, 0x10, 0x20};
};

// One answer of the page-file server.
struct Resource {
  int status = 200;
  std::string mime;
  std::string body;
  // Further response headers (name, value), e.g. the Content-Security-Policy.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Settles one page call with the reply text. Callable from any thread, exactly once; the shell
// hands the reply to the page on the UI thread.
using ReplyFn = std::function<void(std::string reply_text)>;

struct ShellConfig {
  WindowSpec window;
  // The page's origin is `scheme://host`. It keys the page's saved state (localStorage), so it
  // must never change between versions.
  std::string scheme = "vornitel";
  std::string host = "localhost";
  std::string origin() const { return scheme + "://" + host; }
  std::string start_path = "/";
  // Folder name under the user's data and cache directories for the web view's saved state.
  std::string data_folder = "vornitel";
  // Allows a WebDriver session to drive the window (the `--automation` flag).
  bool automation = false;
  // PNG bytes of the window icon; empty for none.
  std::string icon_png;
  // Serves a request path of the app origin (always starting with '/').
  std::function<Resource(std::string_view path)> serve;
  // Script run in the top frame of our own pages at document start; it installs the page's
  // command-invocation function on top of `webkit.messageHandlers.<message_channel>`.
  std::string page_script;
  std::string message_channel = "vornitel";
  // One call from the page: the page's address at the time of the call and the message text.
  std::function<void(std::string page_uri, std::string message, ReplyFn reply)> on_message;
};

// True when `uri` is a page of `origin` ("scheme://host"): the origin followed by a path, so
// "vornitel://localhost.evil/" is not one of "vornitel://localhost". Only such pages are
// served, may navigate, get permissions and run commands.
inline bool is_own_page(std::string_view origin, std::string_view uri) {
  return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

// ---- native file dialogs (watchlist import and export) ----

struct FileFilter {
  std::string name;                  // shown in the dialog, e.g. "表格或文本 (*.csv, *.txt)"
  std::vector<std::string> patterns; // shell patterns, e.g. "*.csv"
};

struct FileDialogRequest {
  bool save = false; // a save dialog (asks before replacing a file) rather than an open one
  std::string title;
  std::string suggested_name; // save only: the file name proposed
  std::vector<FileFilter> filters;
};

// Called exactly once on the UI thread: the chosen file's path, or nullopt when the user
// cancelled.
using FileDialogDone = std::function<void(std::optional<std::string> path)>;
using FileDialogFn = std::function<void(const FileDialogRequest& request, FileDialogDone done)>;

// The back end's native file dialog, modal over the window but not blocking the event loop.
// Call on the UI thread while run_shell runs; without a window `done` gets nullopt at once.
void show_file_dialog(const FileDialogRequest& request, FileDialogDone done);

// Builds the window and runs the event loop on the calling (main) thread until the window is
// closed. Returns true on a normal end; false with `error` set when the shell could not start.
bool run_shell(const ShellConfig& shell_config, std::string& error);

} // namespace vornitel::shell
