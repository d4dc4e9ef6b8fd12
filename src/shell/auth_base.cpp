// The account-service address rule (see auth_base.h).
#include "shell/auth_base.h"

#include <algorithm>
#include <cctype>

namespace vornitel::shell {
namespace {

// Splits an address by hand into scheme, host, port and path, and checks each against a short list
// of allowed characters, so what isn't listed is refused. choose_auth_base puts a non-empty
// override through that check and falls back to the compiled-in address, with a message, when it
// fails. The compiled-in address itself is returned unchecked.
std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

bool host_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; }

bool path_char(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '%';
}

} // namespace

bool auth_base_acceptable(std::string_view address) {
  // The lower-cased copy only serves the scheme test; the pieces below are cut from the original,
  // so the path keeps its case.
  const std::string a = lower(address);
  bool https = false;
  std::string_view rest;
  if (a.starts_with("https://")) {
    https = true;
    rest = std::string_view(address).substr(8);
  } else if (a.starts_with("http://")) {
    rest = std::string_view(address).substr(7);
  } else {
    return false;
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  std::string_view host = authority;
  // The first colon splits, so a bracketed IPv6 host such as [::1] leaves ":1]" as its port and is
  // refused.
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
  }
  if (host.empty() || host.front() == '.' || host.front() == '-' ||
      !std::all_of(host.begin(), host.end(), host_char) ||
      !std::all_of(path.begin(), path.end(), path_char)) {
    return false; // also refuses user info ('@'), queries, fragments, quotes and spaces
  }
  if (https) {
    return true;
  }
  // Compared whole, so localhost.example.com over http doesn't pass as loopback.
  const std::string h = lower(host);
  return h == "127.0.0.1" || h == "localhost";
}

AuthBaseChoice choose_auth_base(std::string_view compiled_in,
                                const std::optional<std::string>& override_value) {
  if (!override_value || override_value->empty()) {
    return {std::string(compiled_in), ""};
  }
  if (auth_base_acceptable(*override_value)) {
    return {*override_value, ""};
  }
  return {std::string(compiled_in),
          "vornitel: VORNITEL_AUTH_BASE=\"" + *override_value +
              "\" refused: the account service must be reached over https (plain http only on "
              "127.0.0.1 or localhost); using " +
              std::string(compiled_in)};
}

} // namespace vornitel::shell
