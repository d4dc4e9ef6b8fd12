// The HTTP face of the account service: the page's four requests, the official account's push
// address, CORS for the app's page, the body cap and the client address used for rate limits.
#pragma once

#include "accountd/http_edge.h"
#include "accountd/service.h"

#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace vornitel::accountd {

// Request bodies above this are refused before they are read (a push is well under 2 KiB).
constexpr std::size_t BODY_MAX_BYTES = 16 * 1024;

// The app's own page, and http pages on loopback (the page tests serve the page that way).
// Tokens travel in a header, never in a cookie, so an allowed origin gains nothing a script
// on it could not do with a token it already holds.
bool origin_allowed(const std::string& origin);

// The address rate limits count against: the peer, or the X-Real-IP header when the peer is on
// loopback (a reverse proxy on the same machine, which sets that header).
std::string client_address(const std::string& peer, const std::string& real_ip_header);

void install_routes(httplib::Server& server, AccountService& service, const std::string& follow_url,
                    std::function<void(const std::string&)> log);

// The routes as the edge's handler. Each whole, bounded request runs through cpp-httplib's own
// request processing over memory, so parsing, routing and the answers are that library's; only
// the socket side is the edge's.
class Routes {
public:
  Routes(AccountService& service, const std::string& follow_url,
         std::function<void(const std::string&)> log);
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  EdgeAnswer answer(const EdgeRequest& request);

private:
  class Server;
  std::unique_ptr<Server> server_;
};

} // namespace vornitel::accountd
