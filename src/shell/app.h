// Start-up of the desktop app: logging, the page files, the command bridge, the window.
#pragma once

namespace vornitel::shell {

// Runs the app until its window closes. The arguments accepted are `--version` (prints the
// version and returns 0 at once) and `--automation` (for WebDriver). Returns the process exit
// status: 0 after a normal close, 101 when start-up fails (with a message on stderr), 2 for an
// unknown argument.
int run(int argc, char** argv);

} // namespace vornitel::shell
