// Reading the policy template and filling in the account origin (see content_policy.h).
#include "shell/content_policy.h"

#include <cctype>

#include "content_policy_template.h"

namespace vornitel::shell {

std::string origin_of(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::string origin(address.substr(0, address.find('/', host_start)));
  for (char& c : origin) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return origin;
}

std::string content_security_policy(std::string_view policy_template, std::string_view auth_base) {
  constexpr std::string_view PLACEHOLDER = "{ACCOUNT_ORIGIN}";
  const std::string account = origin_of(auth_base);
  std::string policy;
  std::size_t start = 0;
  // The <= gives an empty last line one harmless pass; after the final line start is size + 1,
  // which ends the loop.
  while (start <= policy_template.size()) {
    std::size_t end = policy_template.find('\n', start);
    if (end == std::string_view::npos) {
      end = policy_template.size();
    }
    std::string line(policy_template.substr(start, end - start));
    start = end + 1;
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') {
      continue;
    }
    line.erase(0, first);
    // A non-blank character was found above, so the search cannot come back empty here.
    line.erase(line.find_last_not_of(" \t\r") + 1);
    // The search resumes after the inserted origin, so inserted text is never scanned again.
    for (std::size_t at = line.find(PLACEHOLDER); at != std::string::npos;
         at = line.find(PLACEHOLDER, at + account.size())) {
      line.replace(at, PLACEHOLDER.size(), account);
    }
    if (!policy.empty()) {
      policy += "; ";
    }
    policy += line;
  }
  return policy;
}

std::string content_security_policy(std::string_view auth_base) {
  return content_security_policy(CONTENT_POLICY_TEMPLATE, auth_base);
}

} // namespace vornitel::shell
