// The app's log: spdlog to standard output and to a rotating file in the user's state folder
// ($XDG_STATE_HOME/vornitel/logs). GLib, GTK, WebKit and JavaScriptCore records are routed in
// with their log domain as the target; WebKit and JavaScriptCore log without a domain and get
// the target "webkit". Targets of the HTTP and TLS libraries are dropped (lib/log_filter.h).
#pragma once

#include <string>

namespace vornitel::shell {

// Call first thing in main, before the toolkit starts, so no record is missed. Returns the log
// file's path, or an empty text when only standard output could be opened.
std::string start_logging();

// Writes out buffered records; called before the process exits.
void stop_logging();

} // namespace vornitel::shell
