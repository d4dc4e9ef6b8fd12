// Loopback fake provider: a small blocking HTTP/1.1 server, one thread per connection, with
// an in-process test CA for its HTTPS mode.
#include "support/fake_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vornitel::testing {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Any other status gets a filler text; clients go by the number.
const char* reason_phrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 404:
    return "Not Found";
  case 500:
    return "Internal Server Error";
  case 502:
    return "Bad Gateway";
  default:
    return "Status";
  }
}

// ---- throwaway certificates ----

struct KeyFree {
  // Together with CertFree this lets unique_ptr own OpenSSL objects, so they are freed even when
  // check throws halfway through the set-up.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// The exception leaves through the FakeProvider constructor, so a failed set-up stops the test at
// the point where the provider is created.
void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("fake provider TLS setup failed: ") + what);
  }
}

// X509_add_ext stores a copy, so the extension made here is freed by this function. Position -1
// appends it after those already there.
void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA certificate when `issuer` is null (self-signed), otherwise a server certificate for
// 127.0.0.1 and localhost signed by `issuer`.
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key) {
  // Adding a counter to the time gives different serials to certificates made within the same
  // second, such as the CA and its server certificate.
  static std::atomic<long> serial{1};
  CertPtr cert(X509_new());
  X509* x = cert.get();
  // Versions are counted from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++ + static_cast<long>(std::time(nullptr)));
  // Valid from an hour ago, which tolerates small clock differences, until 604,800 seconds (seven
  // days) from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, so the subject name has to be filled in before
  // this line.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some extension values are worked out from these two certificates: "hash" from the subject's
  // public key, which must be set by now, and "keyid:always" from the issuer's key identifier,
  // which the CA branch below adds.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  if (issuer == nullptr) {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    // Clients compare the host they connect to with these entries, so both spellings of the
    // loopback host work in a URL.
    add_ext(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  // Has to come last, since the signature covers everything set above and a later change would
  // make it invalid.
  check(X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// ---- one connection, plain or TLS ----

class Conn {
public:
  // Only borrows the socket and the TLS session; serve hands both to finish, which releases them.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  bool send_all(std::string_view data) {
    // One write may take only part of the data, so the rest is offered again until nothing is
    // left. Empty data counts as sent.
    while (!data.empty()) {
      long n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        // With MSG_NOSIGNAL a client that has gone gives an error return and no SIGPIPE. SSL_write
        // has no such flag, so start() also ignores the signal for the whole process.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Zero or a negative result means that the peer closed or the connection failed; callers treat
  // the two alike.
  long recv_some(char* buf, std::size_t cap) {
    if (ssl_ != nullptr) {
      return SSL_read(ssl_, buf, static_cast<int>(cap));
    }
    return ::recv(fd_, buf, cap, 0);
  }

private:
  int fd_;
  SSL* ssl_;
};

// Expects the head with its closing blank line, as serve cuts it. From "GET /a?b=1 HTTP/1.1" it
// takes the method GET, the target "/a?b=1", the path "/a" and the query "b=1".
bool parse_request(const std::string& head, FakeRequest& req) {
  const auto line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // Fewer than two spaces means that the method, the target or the version is missing.
  if (sp1 == std::string::npos || sp2 == sp1) {
    return false;
  }
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const auto end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end - pos);
    pos = end == std::string::npos ? head.size() : end + 2;
    if (line.empty()) {
      break;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.pop_back();
    }
    // Names are stored in lower case, which header() and has_header() rely on. Repeated headers
    // stay separate entries in the order they arrived.
    req.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  return true;
}

} // namespace

// ---- FakeRequest / FakeResponse ----

std::string FakeRequest::header(std::string_view name) const {
  // Returns the first match. A missing header and one with an empty value both give an empty
  // string; has_header tells them apart.
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) {
      return v;
    }
  }
  return {};
}

bool FakeRequest::has_header(std::string_view name) const {
  const std::string key = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

FakeResponse FakeResponse::json(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::html(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// An ordinary "{}" answer that arrives late. The wait ends early when the provider is destroyed,
// so a long one does not hold up the end of a test.
FakeResponse FakeResponse::hang(std::chrono::milliseconds wait) {
  FakeResponse r = json("{}");
  r.delay_before_headers = wait;
  return r;
}

FakeResponse FakeResponse::trickle(std::string body, std::chrono::milliseconds interval) {
  FakeResponse r = json(std::move(body));
  r.body_byte_interval = interval;
  return r;
}

// The header still announces the full length: a 10-byte body with keep 4 promises 10 bytes, sends
// 4 and closes. If keep is not smaller than the body, the answer goes out whole.
FakeResponse FakeResponse::cut_short(std::string body, std::size_t keep) {
  FakeResponse r = json(std::move(body));
  r.cut_body_after = keep;
  return r;
}

FakeResponse FakeResponse::generated(std::uint64_t length, bool chunked) {
  FakeResponse r = json("");
  r.generated_length = length;
  r.chunked = chunked;
  return r;
}

// Has to be chunked, as there is no length to announce. Sending goes on until the client hangs up
// or the provider stops.
FakeResponse FakeResponse::endless_chunks() {
  FakeResponse r = json("");
  r.chunked = true;
  r.endless = true;
  return r;
}

// The request is still logged, so a test can see that it arrived.
FakeResponse FakeResponse::close_connection() {
  FakeResponse r;
  r.close_without_answer = true;
  return r;
}

// ---- the server ----

struct FakeProvider::Impl {
  Scheme scheme;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::string temp_dir;
  std::string ca_path;
  SSL_CTX* ssl_ctx = nullptr;

  // Guards the members from `stopping` to `accepted`. Those above it are set in start() before the
  // accept thread exists and are read without the lock.
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, FakeHandler> handlers;
  std::vector<FakeRequest> log;
  std::set<int> open_fds;
  bool keep_alive = false;
  std::size_t accepted = 0;

  // `done` tells the accept thread that a join will return almost at once. It is shared because
  // the worker's own lambda writes it while the list entry may be moved about.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers; // touched only by the accept thread and the destructor
  std::thread acceptor;

  // Sleeps unless the provider is being destroyed; false when it is.
  bool wait_unless_stopping(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping as well, so a stop announced just before this call
    // is not missed.
    return !stop_cv.wait_for(lock, d, [this] { return stopping; });
  }

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Makes a new CA and a server certificate signed by it. Only the CA certificate is written to
  // disk, for clients to verify against through ca_bundle(); both private keys stay in memory.
  void setup_tls() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/vornitel-fake-ca-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "temp dir");
    temp_dir = tmpl;
    KeyPtr ca_key(EVP_EC_gen("P-256"));
    KeyPtr leaf_key(EVP_EC_gen("P-256"));
    check(ca_key && leaf_key, "key generation");
    CertPtr ca = make_cert(ca_key.get(), "Vornitel throwaway test CA", nullptr, nullptr);
    CertPtr leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get());

    ca_path = temp_dir + "/ca.pem";
    FILE* f = std::fopen(ca_path.c_str(), "w");
    check(f != nullptr, "CA file");
    PEM_write_X509(f, ca.get());
    std::fclose(f);

    ssl_ctx = SSL_CTX_new(TLS_server_method());
    check(ssl_ctx != nullptr, "SSL_CTX_new");
    // The context takes its own references to the certificate and the key, so the smart pointers
    // may let go of theirs when this function ends.
    check(SSL_CTX_use_certificate(ssl_ctx, leaf.get()) == 1, "certificate");
    check(SSL_CTX_use_PrivateKey(ssl_ctx, leaf_key.get()) == 1, "private key");
  }

  void start() {
    // A client hanging up mid-answer must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (scheme == Scheme::Https) {
      setup_tls();
    }
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd >= 0, "socket");
    const int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below. Several
    // providers can therefore run at once.
    addr.sin_port = 0;
    check(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(listen_fd, 128) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Comes last because the new thread uses listen_fd and ssl_ctx at once and without a lock.
    acceptor = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    while (!is_stopping()) {
      pollfd p{listen_fd, POLLIN, 0};
      // The timeout of 50 ms is what lets the loop look at `stopping` again when no client
      // connects.
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::size_t connection = 0;
      {
        std::lock_guard lock(mu);
        // Checked again under the lock that stop() holds while it shuts the open sockets down. A
        // socket registered after that would be missed, and its worker could wait in recv for ever
        // while stop() waits to join it.
        if (stopping) {
          ::close(fd);
          break;
        }
        open_fds.insert(fd);
        // Connections are numbered from 1.
        connection = ++accepted;
      }
      // Answers go out in one write each; no reason to let Nagle hold a kept-alive answer back.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Joins finished threads on each new connection, so a long test does not pile them up.
      reap_workers();
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, fd, connection, done] {
                           serve(fd, connection);
                           *done = true;
                         }),
                         done});
    }
  }

  void reap_workers() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (*it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Serves one connection until it ends. Each way out goes through finish, the one place where the
  // socket is closed and taken off open_fds.
  void serve(int fd, std::size_t connection) {
    SSL* ssl = nullptr;
    if (ssl_ctx != nullptr) {
      ssl = SSL_new(ssl_ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) { // e.g. the client refused our certificate
        ERR_clear_error();
        finish(fd, ssl, false);
        return;
      }
    }
    Conn conn(fd, ssl);
    std::string pending; // bytes received and not yet part of a request handled
    for (std::size_t nth = 1;; ++nth) {
      std::size_t head_end = std::string::npos;
      char buf[4096];
      // One read may bring half a head or more than one request, so bytes gather in `pending`
      // until the blank line appears. At 65,536 bytes without one the loop gives up, and the
      // connection is closed unanswered.
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos && pending.size() < 65536) {
        const long n = conn.recv_some(buf, sizeof buf);
        if (n <= 0) { // the client closed (a kept-alive connection ends here) or broke off
          finish(fd, ssl, false);
          return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
      }
      FakeRequest req;
      if (head_end == std::string::npos || !parse_request(pending.substr(0, head_end + 4), req)) {
        finish(fd, ssl, false);
        return;
      }
      pending.erase(0, head_end + 4);
      // A body announced by Content-Length (a POST's) is read whole; a GET has none.
      const std::string length_text = req.header("content-length");
      // A missing header gives an empty string, which strtoul turns into 0, so the loop below is
      // skipped and the body stays empty.
      const std::size_t length = std::strtoul(length_text.c_str(), nullptr, 10);
      while (pending.size() < length && length <= 16 * 1024 * 1024) {
        const long n = conn.recv_some(buf, sizeof buf);
        if (n <= 0) {
          finish(fd, ssl, false);
          return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
      }
      req.body = pending.substr(0, length);
      // What remains is the start of the next request, if the client sent it early.
      pending.erase(0, length);
      req.connection = connection;
      req.nth_on_connection = nth;
      const auto [ok, keep_open] = answer(conn, req);
      if (!ok || !keep_open) {
        finish(fd, ssl, ok);
        return;
      }
    }
  }

  // Sends the answer to one request. First: whether it went out whole and in order; second:
  // whether the connection may serve another request.
  std::pair<bool, bool> answer(Conn& conn, const FakeRequest& req) {
    // The handler is copied under the lock and called after it is released. It may thus call on()
    // or requests() without locking the mutex twice, and a slow one does not hold up other
    // connections.
    FakeHandler handler;
    bool keep = false;
    {
      std::lock_guard lock(mu);
      // Logged before the handler runs, so a request shows in requests() even if its answer fails
      // or is delayed.
      log.push_back(req);
      keep = keep_alive;
      const auto it = handlers.find(req.path);
      if (it != handlers.end()) {
        handler = it->second;
      }
    }
    FakeResponse res;
    if (handler) {
      try {
        res = handler(req);
      } catch (const std::exception& e) {
        res = FakeResponse::html(std::string("handler threw: ") + e.what(), 500);
      }
    } else {
      res = FakeResponse::html("<html><body>no handler for " + req.path + "</body></html>", 404);
    }
    if (res.close_without_answer) {
      return {false, false};
    }
    if (res.delay_before_headers.count() > 0 && !wait_unless_stopping(res.delay_before_headers)) {
      return {false, false};
    }
    const bool generated = res.generated_length.has_value() || res.endless;
    // A generated length takes the place of the body's own size, both in the header and as the
    // amount to send.
    const std::uint64_t length = res.generated_length.value_or(res.body.size());
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) +
                      "\r\nContent-Type: " + res.content_type + "\r\n";
    if (res.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    // `keep` was read once at the top, so this header and the returned flag agree even if a test
    // changes the setting meanwhile.
    if (!keep) {
      out += "Connection: close\r\n";
    }
    for (const auto& [k, v] : res.extra_headers) {
      out += k + ": " + v + "\r\n";
    }
    out += "\r\n";
    if (res.cut_body_after && *res.cut_body_after < res.body.size()) {
      conn.send_all(out + res.body.substr(0, *res.cut_body_after));
      return {false, false}; // no orderly TLS close either: the answer is meant to look broken
    }
    if (res.body_byte_interval.count() > 0) {
      // The head goes out at once and only the body is slow: 20 bytes at 50 ms each take about a
      // second. A stop or a client that hangs up ends the loop early.
      bool ok = conn.send_all(out);
      for (std::size_t i = 0; ok && i < res.body.size(); ++i) {
        ok = wait_unless_stopping(res.body_byte_interval) &&
             conn.send_all(std::string_view(res.body).substr(i, 1));
      }
      return {ok, ok && keep};
    }
    if (!generated && !res.chunked) {
      const bool ok = conn.send_all(out + res.body);
      return {ok, ok && keep};
    }
    if (!conn.send_all(out)) {
      return {false, false};
    }
    const bool ok = send_body_in_pieces(conn, res, length);
    return {ok, ok && keep};
  }

  // The body of a generated or chunked answer, 64 KiB at a time: a generated one is white
  // space made piece by piece, so its size costs no memory here.
  bool send_body_in_pieces(Conn& conn, const FakeResponse& res, std::uint64_t length) {
    // A length of 150,000 goes out as pieces of 65,536, 65,536 and 18,928 bytes.
    constexpr std::size_t PIECE = 64 * 1024;
    const bool generated = res.generated_length.has_value() || res.endless;
    const std::string filler = generated ? std::string(PIECE, ' ') : std::string();
    std::uint64_t sent = 0;
    while (res.endless || sent < length) {
      // Looked at before each piece; otherwise an endless answer to a client that keeps reading
      // would depend on the socket being shut down.
      if (is_stopping()) {
        return false;
      }
      const std::size_t n =
          res.endless ? PIECE
                      : static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, length - sent));
      const std::string_view piece = generated ? std::string_view(filler).substr(0, n)
                                               : std::string_view(res.body).substr(sent, n);
      bool ok = true;
      if (res.chunked) {
        char size_line[32];
        // Chunk sizes are written in hexadecimal, so a full piece is announced as "10000".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        ok = conn.send_all(std::string(size_line) + std::string(piece) + "\r\n");
      } else {
        ok = conn.send_all(piece);
      }
      if (!ok) {
        return false; // the client hung up, as it should on an answer it will not take
      }
      sent += n;
    }
    // The chunk of size zero marks the end of a chunked body. An endless answer never gets this
    // far.
    return !res.chunked || conn.send_all("0\r\n\r\n");
  }

  void finish(int fd, SSL* ssl, bool orderly) {
    if (ssl != nullptr) {
      // Only an orderly end sends the TLS closing message; without it the client can tell that the
      // stream was cut off.
      if (orderly) {
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
    }
    // Removing and closing happen under one lock. Otherwise the system could give the number to a
    // new socket while it was still listed, and stop() would shut down the wrong one.
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    ::close(fd);
  }

  // The order matters: raise the flag and wake whatever blocks or sleeps, then join the accept
  // thread, which alone adds workers, then the workers. Only after that is nobody left who uses
  // the listening socket or the TLS context.
  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Unblocks connection threads waiting in recv/SSL_read.
      for (const int fd : open_fds) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    stop_cv.notify_all();
    if (acceptor.joinable()) {
      acceptor.join();
    }
    for (auto& w : workers) {
      w.thread.join();
    }
    workers.clear();
    if (listen_fd >= 0) {
      ::close(listen_fd);
    }
    if (ssl_ctx != nullptr) {
      SSL_CTX_free(ssl_ctx);
    }
    if (!temp_dir.empty()) {
      // With an error code, a failed removal is ignored and does not throw out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(temp_dir, ec);
    }
  }
};

FakeProvider::FakeProvider(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  impl_->start();
}

FakeProvider::~FakeProvider() { impl_->stop(); }

// Replaces an earlier handler for the same path. The lookup uses the path without its query, so
// "/a" also serves "/a?b=1".
void FakeProvider::on(std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(path)] = std::move(handler);
}

void FakeProvider::on_json(std::string path, std::string body, int status) {
  // The lambda owns the text and copies it for each request, so the same answer can be given any
  // number of times.
  on(std::move(path), [body = std::move(body), status](const FakeRequest&) {
    return FakeResponse::json(body, status);
  });
}

// Read anew for each request, so a change also reaches connections that are already open, from
// their next request on.
void FakeProvider::keep_alive(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->keep_alive = on;
}

// Counts sockets taken, including those whose TLS handshake fails afterwards and which never show
// up in requests().
std::size_t FakeProvider::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::string FakeProvider::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::uint16_t FakeProvider::port() const { return impl_->port; }

std::string FakeProvider::url(std::string_view target) const {
  return (impl_->scheme == Scheme::Https ? "https://" : "http://") + host() + std::string(target);
}

// The path is filled in by the TLS set-up only, so it is empty for a plain HTTP provider.
const std::string& FakeProvider::ca_bundle() const { return impl_->ca_path; }

std::vector<FakeRequest> FakeProvider::requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy made under the lock, so the caller can go through it while further requests come in.
  return impl_->log;
}

std::vector<FakeRequest> FakeProvider::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) {
      out.push_back(r);
    }
  }
  return out;
}

// Empties the log only; the connection count goes on.
void FakeProvider::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// The port is left at 0, so bind picks a free one, and the socket is closed again once its number
// is known.
std::string closed_port_host() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd); // bound but never listening, and now closed: connecting is refused
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

} // namespace vornitel::testing
