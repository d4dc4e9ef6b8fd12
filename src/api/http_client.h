// One GET through libcurl with the client configuration shared by every provider request:
// default headers, 10 s limit on the whole exchange, IPv4 bound to 0.0.0.0, HTTP/1.1,
// certificates always verified (against VORNITEL_CA_BUNDLE when set).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/settings.h"
#include "models/result.h"

namespace vornitel::api {

struct HttpResponse {
  long status = 0; // never examined by the providers' callers; kept for tests
  std::string body;
};

// Request: everything up to the arrival of the response headers (URL, connect, TLS, time
// limit, redirects). Read: the body could not be read completely (including the time limit
// expiring while reading).
enum class HttpFailureKind { Request, Read };

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Request;
  std::string message;
};

// A fresh client per provider operation; never shared between operations or threads.
class HttpClient {
public:
  explicit HttpClient(const Settings& settings);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept;
  ~HttpClient();

  Expected<HttpResponse, HttpFailure> get(const std::string& url);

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
