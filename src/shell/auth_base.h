// The account service's base address served to the page in config.js: the address compiled in
// (CMake option VORNITEL_AUTH_BASE), or the environment variable VORNITEL_AUTH_BASE when it is
// acceptable. WebKit lets our page fetch plain http anywhere, so the rule lives here: https is
// accepted, plain http only on loopback (127.0.0.1, localhost).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornitel::shell {

// True for https://host[:port][/path] and for http on 127.0.0.1 or localhost. Addresses with
// user info, a query, a fragment, spaces, quotes or backslashes are refused: the value is
// written into a script literal and must stay a plain base address.
bool auth_base_acceptable(std::string_view address);

struct AuthBaseChoice {
  std::string address;
  std::string refusal; // non-empty when an override was refused (the message for stderr)
};

// `override_value` is the environment variable's value (nullopt or empty: not set).
AuthBaseChoice choose_auth_base(std::string_view compiled_in,
                                const std::optional<std::string>& override_value);

} // namespace vornitel::shell
