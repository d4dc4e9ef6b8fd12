// Log lines of the account service carry values from outside (paths, addresses, ids). A value
// must never end a line early or reach the terminal as a control sequence.
#pragma once

#include <string>
#include <string_view>

namespace vornitel::accountd {

// `text` with every control character (C0, DEL, C1), every byte that is not part of valid
// UTF-8, and the backslash itself written as an escape (\n, \t, \\, \xNN, \u0085), so that
// one call is one line and the escapes cannot be forged.
std::string escape_for_log(std::string_view text);

} // namespace vornitel::accountd
