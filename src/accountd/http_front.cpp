// Routes of the account service over cpp-httplib.
#include "accountd/http_front.h"

#include "accountd/qr_image.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>

namespace vornitel::accountd {
namespace {

// Turns HTTP requests into calls on AccountService, and its results into status codes, JSON, a PNG
// or push replies. install_routes registers the handlers and hooks on an httplib::Server; the
// handlers hold the service by reference, so it has to outlive the server. Routes owns such a
// server and feeds it requests already in memory: answer wraps the bytes in a MemoryStream, the
// library parses and routes them, and what it writes is handed back. An exception thrown by a
// handler becomes a logged 503.
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Invalid UTF-8 in a string is replaced with U+FFFD; the default error handler would throw from
  // dump instead.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), JSON_TYPE);
}

// An unknown, expired or revoked bearer token.
void send_unauthorized(httplib::Response& res) {
  res.set_header("WWW-Authenticate", "Bearer");
  send_json(res, 401, one_member("error", "unauthorized"));
}

// The token after the scheme, or an empty string for a missing header, another scheme or nothing
// behind it. The scheme is compared without regard to case: "bearer abc" gives "abc".
std::string bearer_token(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // The length test comes first because std::equal reads 7 characters of value without looking for
  // its end.
  if (value.size() <= scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), value.begin(), [](char a, char b) {
        // tolower is undefined for negative values, which a plain char above 0x7f can be.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      })) {
    return {};
  }
  return value.substr(scheme.size());
}

// The last form is an IPv4 loopback peer as a dual-stack IPv6 socket reports it, such as
// ::ffff:127.0.0.1.
bool is_loopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

} // namespace

bool origin_allowed(const std::string& origin) {
  if (origin == "vornitel://localhost") {
    return true;
  }
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!origin.starts_with(host)) {
      continue;
    }
    // Nothing but an optional port may follow the host ("http://localhost.evil" is refused).
    const std::string_view rest = std::string_view(origin).substr(host.size());
    if (rest.empty()) {
      return true;
    }
    // The first host that matches settles the answer, since none of the three is a prefix of
    // another. The port is checked for its form, one to five digits, not for its range.
    const std::string_view port = rest.substr(1);
    return rest[0] == ':' && !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

std::string client_address(const std::string& peer, const std::string& real_ip_header) {
  // From any other peer the header is ignored, because the client could have written it and so
  // chosen its own rate-limit key. An empty or over-long value falls back to the peer.
  if (is_loopback(peer) && !real_ip_header.empty() && real_ip_header.size() <= 64) {
    return real_ip_header;
  }
  return peer;
}

void install_routes(httplib::Server& server, AccountService& service, const std::string& follow_url,
                    std::function<void(const std::string&)> log) {
  server.set_payload_max_length(BODY_MAX_BYTES);

  // Runs once an answer is ready and before its headers are sent, so the GET, PUT and POST routes
  // need no CORS code of their own.
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    if (origin_allowed(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      // A script of another origin can read these two headers of the QR answer only if they are
      // exposed by name.
      res.set_header("Access-Control-Expose-Headers", "X-QR-UUID, X-QR-Login-Code-Raw");
    }
    // Set for refused origins too: the answer depends on the Origin header either way, and a cache
    // has to know that.
    res.set_header("Vary", "Origin");
    res.set_header("Cache-Control", "no-store");
  });

  // Browsers send this preflight before a cross-origin PUT or a request with an Authorization
  // header. A refused origin gets 204 as well, but without the permissions, and the browser then
  // holds the real request back.
  server.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    if (origin_allowed(req.get_header_value("Origin"))) {
      res.set_header("Access-Control-Allow-Methods", "GET, PUT, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
      res.set_header("Access-Control-Max-Age", "600");
    }
  });

  server.set_exception_handler(
      [log](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        // The exception's text goes to the log only; the client gets a fixed message.
        log(req.method + " " + req.path + " failed: " + what);
        send_json(res, 503, one_member("error", "service unavailable"));
      });

  server.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
    // The path only: queries carry session ids and push signatures.
    log(req.method + " " + req.path + " " + std::to_string(res.status) + " " +
        client_address(req.remote_addr, req.get_header_value("X-Real-IP")));
  });

  server.Get("/api/auth/qr-login", [&service, follow_url](const httplib::Request& req,
                                                          httplib::Response& res) {
    // Checked before start_session, so a request for another app creates no session.
    if (req.get_param_value("app_id") != APP_ID) {
      send_json(res, 400, one_member("error", "unknown app_id"));
      return;
    }
    const auto session =
        service.start_session(client_address(req.remote_addr, req.get_header_value("X-Real-IP")));
    // No session is answered as a rate limit, with a hint to wait 60 seconds.
    if (!session) {
      res.set_header("Retry-After", "60");
      send_json(res, 429, one_member("error", "too many requests"));
      return;
    }
    const std::string png = sign_in_png(follow_url, session->code);
    if (png.empty()) {
      send_json(res, 500, one_member("error", "the QR image could not be drawn"));
      return;
    }
    // The id is what the status route expects as uuid. The second header joins code and id with
    // one space.
    res.set_header("X-QR-UUID", session->id);
    res.set_header("X-QR-Login-Code-Raw", session->code + " " + session->id);
    res.set_content(png, "image/png");
  });

  server.Get(
      "/api/auth/qr-login/status", [&service](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.get_param_value("uuid");
        // An over-long id is answered without asking the service. The status is 200 in both cases,
        // so the caller reads the outcome from the body.
        send_json(res, 200,
                  id.size() > 64 ? one_member("error", "unknown") : service.session_status(id));
      });

  server.Get("/api/user/profile", [&service](const httplib::Request& req, httplib::Response& res) {
    // A missing or malformed header reaches the service as an empty string.
    const auto user = service.user_for_token(bearer_token(req));
    if (!user) {
      send_unauthorized(res);
      return;
    }
    send_json(res, 200, AccountService::user_json(*user));
  });

  server.Put("/api/user/profile", [&service](const httplib::Request& req, httplib::Response& res) {
    const std::string token = bearer_token(req);
    // With exceptions off, bad JSON gives a discarded value, for which is_object is false.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // The order matters: operator[] on a const object is undefined for a missing key, so contains
    // has to come before it.
    const bool readable =
        body.is_object() && body.contains("nickname") && body["nickname"].is_string();
    User changed;
    // An unreadable body is passed on as an empty nickname instead of being refused here, so the
    // outcome comes from one place.
    const auto outcome = service.change_nickname(
        token, readable ? body["nickname"].get<std::string>() : std::string(), changed);
    switch (outcome) {
    case NicknameChange::unauthorized:
      send_unauthorized(res);
      return;
    case NicknameChange::blocked:
      send_json(res, 403, one_member("error", "account blocked"));
      return;
    case NicknameChange::invalid:
      send_json(res, 400, one_member("error", "nickname must be 1 to 32 characters"));
      return;
    case NicknameChange::changed:
      send_json(res, 200, AccountService::user_json(changed));
      return;
    }
  });

  // ok has no reason text and gives nullptr, so push_accepted must test for ok before it logs: the
  // log function takes a std::string, which cannot be built from a null pointer.
  const auto refused = [](PushCheck check) -> const char* {
    switch (check) {
    case PushCheck::disabled:
      return "push refused: VORNITEL_WECHAT_TOKEN is not set";
    case PushCheck::stale:
      return "push refused: timestamp too far from this clock";
    case PushCheck::forged:
      return "push refused: wrong signature";
    case PushCheck::replayed:
      return "push refused: nonce seen before";
    case PushCheck::ok:
      break;
    }
    return nullptr;
  };

  // Signature, timestamp and nonce of a push (both the console's GET and a message POST): true
  // when they pass; otherwise the reason is logged and the push answered 403.
  const auto push_accepted = [&service, log, refused](const httplib::Request& req,
                                                      httplib::Response& res) {
    const auto check =
        service.check_push(req.get_param_value("signature"), req.get_param_value("timestamp"),
                           req.get_param_value("nonce"));
    if (check == PushCheck::ok) {
      return true;
    }
    log(refused(check));
    res.status = 403;
    res.set_content("forbidden", "text/plain");
    return false;
  };

  // The official account's console checks the address once with a GET.
  server.Get("/wechat/push", [push_accepted](const httplib::Request& req, httplib::Response& res) {
    if (!push_accepted(req, res)) {
      return;
    }
    // The console accepts the address when it gets its own echostr back unchanged.
    res.set_content(req.get_param_value("echostr"), "text/plain");
  });

  server.Post("/wechat/push", [&service, log, push_accepted](const httplib::Request& req,
                                                             httplib::Response& res) {
    // Only plain-text mode: an encrypted push would need the message key, which this service
    // does not hold.
    const std::string mode = req.get_param_value("encrypt_type");
    if (!mode.empty() && mode != "raw") {
      log("push refused: encrypted mode is not supported; choose plain-text mode");
      res.status = 400;
      res.set_content("plain-text mode only", "text/plain");
      return;
    }
    // The body is parsed only after these checks have passed.
    if (!push_accepted(req, res)) {
      return;
    }
    const auto message = parse_push_message(req.body);
    if (!message) {
      log("push refused: unreadable XML or a document type declaration");
      res.status = 400;
      res.set_content("bad message", "text/plain");
      return;
    }
    const std::string reply = service.handle_message(*message);
    if (reply.empty()) {
      res.set_content("success", "text/plain"); // "nothing to say" to the official account
      return;
    }
    res.set_content(text_reply(*message, reply, service.now()), "application/xml; charset=utf-8");
  });
}

namespace {

// One request in, its answer out; no socket behind it.
class MemoryStream final : public httplib::Stream {
public:
  // Keeps a reference, so the request must outlive the stream.
  explicit MemoryStream(const EdgeRequest& request) : request_(request) {}

  bool is_readable() const override { return pos_ < request_.bytes.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    // pos_ does not pass the end, so the subtraction cannot wrap. With 10 bytes left and a buffer
    // of 4096, n is 10; the next call gives 0, which the library takes as the end of the input.
    const std::size_t n = std::min(size, request_.bytes.size() - pos_);
    std::copy_n(request_.bytes.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  // This is where req.remote_addr comes from, and with it the peer that client_address judges.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = request_.peer_ip;
    port = request_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string out;

private:
  const EdgeRequest& request_;
  std::size_t pos_ = 0;
};

} // namespace

// Derives from httplib::Server because process_request is protected there.
class Routes::Server final : public httplib::Server {
public:
  EdgeAnswer answer(const EdgeRequest& request) {
    MemoryStream stream(request);
    bool closed = false;
    // Handles one request. The library sets closed when the connection should end, and the edge
    // receives that along with the bytes.
    process_request(stream, false, closed, [](httplib::Request&) {});
    return {std::move(stream.out), closed};
  }
};

Routes::Routes(AccountService& service, const std::string& follow_url,
               std::function<void(const std::string&)> log)
    : server_(std::make_unique<Server>()) {
  install_routes(*server_, service, follow_url, std::move(log));
  // The edge keeps connections open; these only shape the Keep-Alive header of the answers.
  server_->set_keep_alive_max_count(1000);
  server_->set_keep_alive_timeout(15);
}

// Defined here because unique_ptr needs the complete Server type to delete it, and the header only
// declares that type.
Routes::~Routes() = default;

EdgeAnswer Routes::answer(const EdgeRequest& request) { return server_->answer(request); }

} // namespace vornitel::accountd
