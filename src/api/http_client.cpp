// One GET through libcurl with the configuration every provider request shares.
#include "api/http_client.h"

#include <curl/curl.h>

#include "api/json_read.h"

#include <mutex>
#include <string_view>

namespace vornitel::api {

namespace {

// Exactly these 60 characters; some provider edges answer differently to other agents.
constexpr const char* USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// The whole exchange, connect to last body byte. A provider that stalls must not hold a
// command (and the page's scan loop waiting on it) for longer than this.
constexpr long TIMEOUT_MS = 10000;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  std::string body;
  long last_status = 0;
  // Set when the blank line closing a final (non-1xx) header block arrives. It is what tells
  // a failure before the answer (request failure) from one while reading it (read failure).
  bool headers_done = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    ex->last_status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        ex->last_status = ex->last_status * 10 + (line[i] - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    if (ex->last_status >= 200) {
      ex->headers_done = true;
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->headers_done = true; // a body byte implies the headers are behind us
  ex->body.append(data, n);
  return n;
}

} // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  curl_slist* no_headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(const Settings& settings) : impl_(new Impl) {
  global_init_once();
  impl_->curl = curl_easy_init();
  CURL* h = impl_->curl;
  if (h == nullptr) {
    return; // get() reports the missing handle as a request failure
  }
  // Option failures are ignored on purpose: a client without one of these settings is still
  // a working client, which is better than none.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); // commands run on many threads
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->error);
  curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(h, CURLOPT_REFERER, settings.referer.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TIMEOUT_MS);
  // Bound to the IPv4 unspecified address: only IPv4 addresses of a host are ever tried.
  curl_easy_setopt(h, CURLOPT_INTERFACE, "host!0.0.0.0");
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Verification is never switched off; a test CA replaces the system roots, nothing more.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_bundle) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_bundle->c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
}

HttpClient::HttpClient(HttpClient&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

HttpClient::~HttpClient() {
  if (impl_ != nullptr) {
    if (impl_->curl != nullptr) {
      curl_easy_cleanup(impl_->curl);
    }
    delete impl_;
  }
}

Expected<HttpResponse, HttpFailure> HttpClient::get(const std::string& url) {
  if (impl_ == nullptr || impl_->curl == nullptr) {
    return Unexpected<HttpFailure>{
        {HttpFailureKind::Request, "could not create an HTTP handle"}
    };
  }
  CURL* h = impl_->curl;
  Exchange ex;
  impl_->error[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  const CURLcode rc = curl_easy_perform(h);
  // The handle must not keep pointers to this stack frame.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (rc != CURLE_OK) {
    std::string message = curl_easy_strerror(rc);
    if (impl_->error[0] != '\0') {
      message += " (";
      message += impl_->error;
      message += ")";
    }
    const auto kind = ex.headers_done ? HttpFailureKind::Read : HttpFailureKind::Request;
    return Unexpected<HttpFailure>{
        {kind, std::move(message)}
    };
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(ex.body);
  return response;
}

HttpClient build_client(const Settings& settings) { return HttpClient(settings); }

Result<nlohmann::json> get_json(const Settings& settings, const std::string& url,
                                const errors::Prefixes& prefixes) {
  auto client = build_client(settings);
  auto response = client.get(url);
  if (!response) {
    const HttpFailure& f = response.error();
    return fail((f.kind == HttpFailureKind::Request ? prefixes.request : prefixes.parse) +
                f.message);
  }
  auto doc = parse_json(response->body);
  if (!doc) {
    return fail(prefixes.parse + describe_invalid_json(response->body));
  }
  return std::move(*doc);
}

} // namespace vornitel::api
