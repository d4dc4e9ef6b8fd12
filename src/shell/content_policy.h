// The Content-Security-Policy sent with every response of the page's origin. Its text lives in
// ui/content-security-policy.txt (shared with the page tests' server); this fills in the
// account-service origin chosen at start.
#pragma once

#include <string>
#include <string_view>

namespace vornitel::shell {

// "scheme://host[:port]" of an address accepted by auth_base_acceptable: everything before the
// first '/' after "://", lower-cased.
std::string origin_of(std::string_view address);

// The policy from `policy_template` (one directive a line, '#' lines and blank lines ignored,
// "{ACCOUNT_ORIGIN}" replaced), directives joined by "; ".
std::string content_security_policy(std::string_view policy_template, std::string_view auth_base);

// The same from the template compiled into the app.
std::string content_security_policy(std::string_view auth_base);

} // namespace vornitel::shell
