// One GET through libcurl with the configuration every provider request shares, and the POST
// that outgoing messages (webhooks) are sent with.
#include "api/http_client.h"

#include <curl/curl.h>

#include "api/json_read.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vornitel::api {

namespace {

// Exactly these 60 characters; some provider edges answer differently to other agents.
constexpr const char* USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// The whole exchange, connect to last body byte. A provider that stalls must not hold a
// command (and the page's scan loop waiting on it) for longer than this.
constexpr long TIMEOUT_MS = 10000;

// Idle handles kept with their open connections. Enough for every command worker to keep one to
// each provider host; beyond it the handle idle longest is closed with its connection.
constexpr std::size_t MAX_IDLE_HANDLES = 32;

constexpr curl_off_t MAX_ANSWER = static_cast<curl_off_t>(MAX_ANSWER_BYTES);

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One configured libcurl handle. Between requests it keeps its connection open (libcurl's own
// per-handle cache), so whoever takes it next from the pool rides that connection.
struct Handle {
  CURL* curl = nullptr;
  std::string key; // origin and configuration it serves; see pool_key
  char error[CURL_ERROR_SIZE] = {};

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl != nullptr) {
      curl_easy_cleanup(curl);
    }
  }
};

// A request may take an idle handle only if it was made for the same origin (scheme, host,
// port) with the same configuration (trusted roots, referer): a connection is never carried
// to another host, nor verified against other roots than the request asks for.
std::string pool_key(const std::string& url, const Settings& settings) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t end = url.find_first_of("/?#", authority);
  std::string key = url.substr(0, end);
  key += '\n';
  key += settings.ca_bundle.value_or("");
  key += '\n';
  key += settings.referer;
  return key;
}

// The host (and port) a URL addresses: what the request budget counts per.
std::string url_host(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Failures that read as the host turning us away rather than as a plain network fault.
bool is_push_back(CURLcode rc, long status) {
  switch (rc) {
  case CURLE_COULDNT_CONNECT: // refused
  case CURLE_SEND_ERROR:      // reset while sending
  case CURLE_RECV_ERROR:      // reset while reading
  case CURLE_GOT_NOTHING:     // closed without an answer
    return true;
  default:
    return rc == CURLE_OK && is_push_back_status(status);
  }
}

// Idle handles of the whole process. libcurl's own shared connection cache is documented as
// unsafe between concurrent threads, so connections are shared the other way round: a handle
// (with its connection) belongs to one request at a time, and the pool hands it from one
// thread to the next under its lock.
class HandlePool {
public:
  // The most recently returned handle for `key`, or null when none is idle.
  std::unique_ptr<Handle> take(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        std::unique_ptr<Handle> h = std::move(*it);
        idle_.erase(std::next(it).base());
        return h;
      }
    }
    return nullptr;
  }

  void give_back(std::unique_ptr<Handle> handle) {
    std::unique_ptr<Handle> dropped; // closed outside the lock
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(handle));
    if (idle_.size() > MAX_IDLE_HANDLES) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_; // oldest first
};

// Never destroyed: command threads may still be finishing requests while the process exits,
// and the idle connections close with the process anyway.
HandlePool& handle_pool() {
  static HandlePool* const pool = new HandlePool;
  return *pool;
}

struct Exchange {
  std::string body;
  long last_status = 0;
  // Set when the blank line closing a final (non-1xx) header block arrives. It is what tells
  // a failure before the answer (request failure) from one while reading it (read failure).
  bool headers_done = false;
  bool too_large = false;     // the body passed MAX_ANSWER_BYTES: the transfer was aborted
  bool out_of_memory = false; // the body could not be stored: the transfer was aborted
};

// libcurl is C: nothing may unwind through it, so both callbacks are noexcept and the only
// allocating step is fenced.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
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

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->headers_done = true; // a body byte implies the headers are behind us
  // Returning anything but n makes libcurl abort the transfer and drop the connection, so the
  // rest of an oversized answer is never read.
  if (n > MAX_ANSWER_BYTES - ex->body.size()) {
    ex->too_large = true;
    return 0;
  }
  try {
    ex->body.append(data, n);
  } catch (...) { // std::bad_alloc above all
    ex->out_of_memory = true;
    return 0;
  }
  return n;
}

std::string too_large_message() {
  return "answer larger than " + std::to_string(MAX_ANSWER_BYTES / (1024 * 1024)) + " MiB (" +
         std::to_string(MAX_ANSWER_BYTES) + " bytes), refused";
}

// A new handle with the configuration every provider request shares.
std::unique_ptr<Handle> make_handle(const Settings& settings, std::string key) {
  global_init_once();
  auto handle = std::make_unique<Handle>();
  handle->key = std::move(key);
  handle->curl = curl_easy_init();
  CURL* h = handle->curl;
  if (h == nullptr) {
    return nullptr;
  }
  // Option failures are ignored on purpose: a client without one of these settings is still
  // a working client, which is better than none.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); // commands run on many threads
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle->error);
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
  // An announced length over the cap is refused before any of the body is read; an answer
  // without one (chunked, or ended by closing) is stopped by on_body instead.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, MAX_ANSWER);
  return handle;
}

// The outcome of one finished transfer: the answer, or the failure with its kind.
Expected<HttpResponse, HttpFailure> settle_exchange(CURLcode rc, Exchange& ex,
                                                    const std::string& error, long status) {
  if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Unexpected<HttpFailure>{
        {HttpFailureKind::Read, too_large_message()}
    };
  }
  if (ex.out_of_memory) {
    return Unexpected<HttpFailure>{
        {HttpFailureKind::Read, "out of memory while reading the answer"}
    };
  }
  if (rc != CURLE_OK) {
    std::string message = curl_easy_strerror(rc);
    if (!error.empty()) {
      message += " (";
      message += error;
      message += ")";
    }
    const auto kind = ex.headers_done ? HttpFailureKind::Read : HttpFailureKind::Request;
    return Unexpected<HttpFailure>{
        {kind, std::move(message)}
    };
  }
  HttpResponse response;
  response.status = status;
  response.body = std::move(ex.body);
  return response;
}

} // namespace

struct HttpClient::Impl {
  Settings settings;
};

HttpClient::HttpClient(const Settings& settings) : impl_(new Impl{settings}) {}

HttpClient::HttpClient(HttpClient&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

HttpClient::~HttpClient() { delete impl_; }

Expected<HttpResponse, HttpFailure> HttpClient::get(const std::string& url) {
  if (impl_ == nullptr) { // moved from
    return Unexpected<HttpFailure>{
        {HttpFailureKind::Request, "could not create an HTTP handle"}
    };
  }
  const Settings& settings = impl_->settings;
  RequestBudget* const budget = settings.budget.get();
  const std::string host = budget != nullptr ? url_host(url) : std::string();
  if (budget != nullptr) {
    budget->acquire(host);
  }
  // Exactly one release per acquire, whichever way this request ends.
  struct Settle {
    RequestBudget* budget;
    const std::string& host;
    bool pushed_back = false;
    ~Settle() {
      if (budget != nullptr) {
        budget->release(host, pushed_back);
      }
    }
  } settle{budget, host};
  const bool reuse = settings.reuse_connections;
  std::string key = pool_key(url, settings);
  std::unique_ptr<Handle> handle = reuse ? handle_pool().take(key) : nullptr;
  if (handle == nullptr) {
    handle = make_handle(settings, std::move(key));
  }
  if (handle == nullptr) {
    return Unexpected<HttpFailure>{
        {HttpFailureKind::Request, "could not create an HTTP handle"}
    };
  }
  CURL* h = handle->curl;
  Exchange ex;
  handle->error[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  const CURLcode rc = curl_easy_perform(h);
  // The handle must not keep pointers to this stack frame.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  // Everything needed from the handle is read before it goes back: from then on another
  // thread may be using it.
  const std::string error = handle->error;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  settle.pushed_back = is_push_back(rc, status);
  // After a failure libcurl has already dropped the broken connection; the handle itself is
  // sound and goes back like any other.
  if (reuse) {
    handle_pool().give_back(std::move(handle));
  }
  return settle_exchange(rc, ex, error, status);
}

Expected<HttpResponse, HttpFailure>
HttpClient::post(const std::string& url, const std::string& body, const std::string& content_type) {
  if (impl_ == nullptr) { // moved from
    return Unexpected<HttpFailure>{
        {HttpFailureKind::Request, "could not create an HTTP handle"}
    };
  }
  std::unique_ptr<Handle> handle = make_handle(impl_->settings, {});
  if (handle == nullptr) {
    return Unexpected<HttpFailure>{
        {HttpFailureKind::Request, "could not create an HTTP handle"}
    };
  }
  CURL* h = handle->curl;
  // A webhook address is the user's input: whatever it says, libcurl speaks HTTP(S) only, and
  // the quote services' Referer is none of the receiver's business.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REFERER, nullptr);
  const std::string type_header = "Content-Type: " + content_type;
  curl_slist* headers = curl_slist_append(nullptr, type_header.c_str());
  // No "Expect: 100-continue" round trip for a small body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  Exchange ex;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string error = handle->error;
  handle.reset(); // closes the connection before the header list it may still point at goes
  curl_slist_free_all(headers);
  return settle_exchange(rc, ex, error, status);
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
