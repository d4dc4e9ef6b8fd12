// A loopback stand-in for the market-data providers, for tests and benchmarks (no GoogleTest
// here: the benchmarks link it too). One server on 127.0.0.1 with an ephemeral port, plain
// HTTP or HTTPS with its own throwaway CA, per-path handlers, and a log of what arrived.
//
// Usage:
//
//   using namespace vornitel::testing;
//   FakeProvider fake;                                   // plain HTTP
//   fake.on_json("/api/qt/clist/get", R"({"data":{"diff":[]}})");
//   fake.on("/api/suggest/get", [](const FakeRequest& req) {
//     if (req.query.find("input=slow") != std::string::npos) {
//       return FakeResponse::hang(std::chrono::seconds(30)); // no headers for 30 s
//     }
//     return FakeResponse::json(R"({"QuotationCodeTable":{"Data":[]}})", 500);
//   });
//
//   vornitel::api::Settings s;
//   s.em_list_host = fake.host();                        // "127.0.0.1:PORT"
//   ... run the operation ...
//   auto seen = fake.requests_to("/api/qt/clist/get");  // method, target, query, headers
//   EXPECT_EQ(seen.at(0).header("referer"), s.referer);
//
//   FakeProvider tls(FakeProvider::Scheme::Https);       // certificate for 127.0.0.1/localhost
//   s.tx_minute_host = tls.host();
//   s.ca_bundle = tls.ca_bundle();                        // PEM of this server's own test CA
//
//   fake.keep_alive(true);                               // answers leave the connection open
//   ... two requests ...
//   EXPECT_EQ(fake.connections_accepted(), 1u);
//
// A path without a handler answers 404 with an HTML body. By default every connection gets
// one answer and is then closed ("Connection: close"); with keep_alive(true) a connection
// serves request after request until the client closes it (an answer that is meant to look
// broken still closes it). Waits inside the server (delays, trickled or generated bodies) end
// early when the provider is destroyed, so a test never waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornitel::testing {

struct FakeRequest {
  std::string method;
  std::string target; // as sent: path plus "?" and query when there is one
  std::string path;
  std::string query;                                        // without the "?"; empty when none
  std::vector<std::pair<std::string, std::string>> headers; // names lower-cased, in order
  std::string body;                  // as announced by Content-Length; empty for a GET
  std::size_t connection = 0;        // 1 on the first connection this provider accepted, 2 ...
  std::size_t nth_on_connection = 0; // 1 for the first request on its connection, 2 ...

  // Value of the first header of that name (any case), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::string body;
  // Nothing at all is sent for this long after the request arrived.
  std::chrono::milliseconds delay_before_headers{0};
  // When positive, headers go out at once and the body follows one byte per interval.
  std::chrono::milliseconds body_byte_interval{0};
  // Close the connection without sending anything.
  bool close_without_answer = false;
  // Close the connection after this many body bytes; Content-Length still announces the
  // whole body, so the client sees the answer cut short.
  std::optional<std::size_t> cut_body_after;
  // A body made on the fly (white space) instead of `body`, so that even a huge one is never
  // held in memory: this many bytes, announced by Content-Length unless `chunked`.
  std::optional<std::uint64_t> generated_length;
  // "Transfer-Encoding: chunked" without a Content-Length. With `endless`, generated chunks
  // follow one another until the client hangs up.
  bool chunked = false;
  bool endless = false;

  static FakeResponse json(std::string body, int status = 200);
  static FakeResponse html(std::string body, int status = 200);
  // Answers nothing for `wait` (then a small JSON body, if anyone is still listening).
  static FakeResponse hang(std::chrono::milliseconds wait);
  // Headers at once, then `body` one byte per `interval`.
  static FakeResponse trickle(std::string body, std::chrono::milliseconds interval);
  static FakeResponse close_connection();
  // Headers and the first `keep` bytes of `body`, then the connection closes.
  static FakeResponse cut_short(std::string body, std::size_t keep);
  // `length` bytes of white space, announced by Content-Length (or sent chunked).
  static FakeResponse generated(std::uint64_t length, bool chunked = false);
  // Chunks of white space without end.
  static FakeResponse endless_chunks();
};

// Called on the connection's own thread; may block (each connection has a thread).
using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeProvider {
public:
  enum class Scheme { Http, Https };

  explicit FakeProvider(Scheme scheme = Scheme::Http);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Handler for an exact path (no query). Replaces an earlier handler of the same path.
  void on(std::string path, FakeHandler handler);
  void on_json(std::string path, std::string body, int status = 200);
  // Whether connections stay open after an answer (HTTP/1.1 keep-alive); off by default.
  void keep_alive(bool on);
  std::size_t connections_accepted() const;

  std::string host() const; // "127.0.0.1:PORT", ready for a host setting
  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" + target (or https).
  std::string url(std::string_view target) const;
  // Path of a PEM file holding this server's CA certificate; "" for plain HTTP.
  const std::string& ca_bundle() const;

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(std::string_view path) const;
  void clear_requests();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:PORT" where nothing listens: connections are refused.
std::string closed_port_host();

} // namespace vornitel::testing
