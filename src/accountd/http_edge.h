// The service's own front door. One event loop accepts the connections and reads every request
// under fixed bounds (the head's size and line count, the body's size however it is framed, the
// time it may take to arrive); only whole, bounded requests reach the worker threads. A slow or
// idle client therefore costs a socket and a few KiB, never a worker, and no request is ever
// buffered past its caps.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vornitel::accountd {

struct EdgeLimits {
  std::size_t body_max_bytes = 16 * 1024;         // decoded body, chunked or not (413)
  std::size_t head_max_bytes = 16 * 1024;         // request line, headers and trailers (431)
  std::size_t header_lines_max = 100;             // header and trailer lines (431)
  std::chrono::milliseconds request_time{10'000}; // first byte of a request to its last (408)
  std::chrono::milliseconds idle_time{15'000};    // between requests on a kept-alive connection
  std::chrono::milliseconds write_time{10'000};   // for the client to take an answer
  std::size_t connections_max = 1024;             // past it the stalest waiting connection goes
  int workers = 8;
};

// One whole request, framed again with a Content-Length, and the peer it came from.
struct EdgeRequest {
  std::string bytes;
  std::string peer_ip;
  int peer_port = 0;
};

// The answer's bytes as they go on the wire; `close` ends the connection after them.
struct EdgeAnswer {
  std::string bytes;
  bool close = false;
};

using EdgeHandler = std::function<EdgeAnswer(const EdgeRequest&)>;

// Reads one request at a time out of a connection's incoming bytes.
class RequestReader {
public:
  enum class State { reading, ready, refused };

  explicit RequestReader(const EdgeLimits& limits) : limits_(limits) {}

  // Consumes from the front of `in` what belongs to the current request (a pipelined next
  // request stays in `in`). `ready`: take_request() holds it; `refused`: status() and reason().
  State feed(std::string& in);
  // The request as a Content-Length-framed message, without Transfer-Encoding and Expect.
  std::string take_request();
  void reset();

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // The head is read, the client waits for "100 Continue" before it sends the body.
  bool wants_continue() const { return phase_ != Phase::head && expect_continue_; }

private:
  enum class Phase { head, body, chunk_size, chunk_data, chunk_end, trailers, done };
  State refuse(int status, std::string reason);
  State parse_head(const std::vector<std::string>& lines);
  // One line ending in LF (a CR before it is dropped) from the front of `in`, or nothing yet.
  bool next_line(std::string& in, std::string& line, std::size_t limit, bool& too_long);

  EdgeLimits limits_;
  Phase phase_ = Phase::head;
  std::vector<std::string> head_lines_;
  std::size_t head_bytes_ = 0;
  std::size_t lines_ = 0;
  std::size_t content_length_ = 0;
  std::size_t chunk_left_ = 0;
  bool expect_continue_ = false;
  std::string body_;
  int status_ = 0;
  std::string reason_;
};

class HttpEdge {
public:
  HttpEdge(EdgeHandler handler, EdgeLimits limits, std::function<void(const std::string&)> log);
  ~HttpEdge();
  HttpEdge(const HttpEdge&) = delete;
  HttpEdge& operator=(const HttpEdge&) = delete;

  // Listens on host:port (0 picks a free port); the port, or 0 when that failed.
  int bind(const std::string& host, int port);
  // Serves until stop(); false when the loop could not be set up.
  bool run();
  // Safe from any thread, also before run().
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vornitel::accountd
