// Serves the embedded page to the web view: maps a request path to a file, its Content-Type
// and a status (404 for anything that is not one of the page files), each answer with the
// page's Content-Security-Policy. The files are inflated once at start; config.js and the
// policy get the account-service address chosen at start.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "shell/platform.h"

namespace vornitel::shell {

class PageFiles {
public:
  // Inflates every page file; `error` is set (and the object is empty) when one is damaged.
  PageFiles(std::string_view auth_base, std::string& error);

  Resource get(std::string_view path) const;

private:
  std::map<std::string, std::string, std::less<>> files_;
  std::string policy_;
};

// Content-Type for a file name, by its extension.
std::string_view mime_type(std::string_view name);

// config.js with the value of its `AUTH_BASE: "...",` line replaced by `auth_base`. A text
// without such a line comes back unchanged.
std::string with_auth_base(std::string_view config_js, std::string_view auth_base);

} // namespace vornitel::shell
