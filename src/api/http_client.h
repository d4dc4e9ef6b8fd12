// One GET through libcurl with the client configuration shared by every provider request:
// default headers, 10 s limit on the whole exchange, IPv4 bound to 0.0.0.0, HTTP/1.1,
// certificates always verified (against VORNITEL_CA_BUNDLE when set), answers capped in size,
// connections kept alive and shared by every request of the process.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/settings.h"
#include "models/result.h"

namespace vornitel::api {

// Largest answer body read, in bytes. The biggest real answer (a full page of the market list)
// is a few hundred KiB; a larger one is refused as soon as it passes this, so a hostile or
// broken provider cannot grow the process without bound.
inline constexpr std::size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;

struct HttpResponse {
  long status = 0; // never examined by the providers' callers; kept for tests
  std::string body;
};

// Request: everything up to the arrival of the response headers (URL, connect, TLS, time
// limit, redirects). Read: the body could not be read completely (including the time limit
// expiring while reading, and a body larger than MAX_ANSWER_BYTES, even when only its
// announced length gave it away).
enum class HttpFailureKind { Request, Read };

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Request;
  std::string message;
};

// A fresh client per provider operation; never shared between operations or threads. What
// clients do share (unless settings.reuse_connections is off) are kept-alive connections: a
// request to an origin asked before, with the same trusted roots and referer, takes over an
// idle connection left open by an earlier request, whichever thread sent it. A reused
// connection that turns out closed by the provider before any byte of the answer arrived is
// retried once on a fresh one (libcurl does this by itself); once part of an answer came, the
// failure stands.
class HttpClient {
public:
  explicit HttpClient(const Settings& settings);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept;
  ~HttpClient();

  Expected<HttpResponse, HttpFailure> get(const std::string& url);

  // One POST of `body` with the given Content-Type, for outgoing messages (webhooks) rather
  // than provider requests: http and https only, no Referer, no redirects followed, and a
  // handle of its own that never joins the shared pool (its POST options would otherwise
  // carry over to the next GET). The status is returned whatever it is; judging it is the
  // caller's business.
  Expected<HttpResponse, HttpFailure> post(const std::string& url, const std::string& body,
                                           const std::string& content_type);

private:
  struct Impl;
  Impl* impl_;
};

HttpClient build_client(const Settings& settings);

// The request path of every provider operation: one GET of `url` with a client of its own, the
// whole body parsed as one JSON document. A failure up to the response headers carries
// `prefixes.request`, one while reading the body or a body that is not JSON `prefixes.parse`,
// each followed by the cause. The HTTP status is never examined: an error page fails because
// its body is not JSON.
Result<nlohmann::json> get_json(const Settings& settings, const std::string& url,
                                const errors::Prefixes& prefixes);

} // namespace vornitel::api
