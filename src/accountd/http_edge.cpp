// The bounded front of the account service: request framing and the epoll loop.
#include "accountd/http_edge.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vornitel::accountd {
namespace {

// Bounds a chunk's size line together with its extensions; a longer one is refused with 400.
constexpr std::size_t CHUNK_LINE_MAX = 1024;
constexpr std::size_t READ_SIZE = 16 * 1024;
// A refused client may still be sending; its bytes are read and dropped for a moment so that
// the refusal is not lost to a reset, but never for long.
constexpr std::chrono::milliseconds LINGER_TIME{1000};
constexpr std::size_t LINGER_BYTES_MAX = 1024 * 1024;
constexpr int TICK_MS = 100;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 0x7f would be as plain char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Strips spaces and tabs at both ends only, so "  a b\t" gives "a b". An all-blank value returns
// early because substr would throw on npos.
std::string trim_ows(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// strchr also finds the terminating NUL, so this relies on parse_head having refused every NUL
// before it calls here.
bool is_token(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

const char* status_text(int status) {
  switch (status) {
  case 400:
    return "Bad Request";
  case 408:
    return "Request Timeout";
  case 413:
    return "Payload Too Large";
  case 414:
    return "URI Too Long";
  case 417:
    return "Expectation Failed";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  default:
    return "Error";
  }
}

// The reason goes into the JSON as it is, so it must hold nothing that needs escaping; the callers
// pass fixed phrases.
std::string refusal(int status, const std::string& reason) {
  const std::string body = "{\"error\":\"" + reason + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

// ---- framing ----

RequestReader::State RequestReader::refuse(int status, std::string reason) {
  // A non-zero status together with Phase::done makes the refusal stick: further calls of feed()
  // return refused until reset().
  status_ = status;
  reason_ = std::move(reason);
  phase_ = Phase::done;
  return State::refused;
}

// The limit counts the bytes before the LF, a CR included. With limit 2, "\r\n" gives an empty
// line, "ab" waits for more, and "abc" sets too_long, as no LF can now come in time. On false,
// `in` is left untouched, so the scan starts again when more bytes arrive.
bool RequestReader::next_line(std::string& in, std::string& line, std::size_t limit,
                              bool& too_long) {
  const std::size_t scan = std::min(in.size(), limit + 1);
  const auto lf = in.find('\n');
  if (lf == std::string::npos || lf >= scan) {
    too_long = in.size() > limit;
    return false;
  }
  line.assign(in, 0, lf);
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  in.erase(0, lf + 1);
  return true;
}

// Checks a complete head and rebuilds head_lines_ with only the lines to be passed on. The framing
// headers and Expect are left out, since take_request() writes its own Content-Length for the
// decoded body. On success it picks the phase that reads the body.
RequestReader::State RequestReader::parse_head(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // A CR or NUL inside a line is read differently by different parsers: never pass it on.
    if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos) {
      return refuse(400, "bad characters in the request head");
    }
  }
  const std::string& start = lines.front();
  const auto sp1 = start.find(' ');
  const auto sp2 = sp1 == std::string::npos ? sp1 : start.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, with a token before the first and a non-empty target between
  // them. A missing space makes sp2 npos, which ends the test before the other positions are used.
  if (sp2 == std::string::npos || start.find(' ', sp2 + 1) != std::string::npos ||
      !is_token(start.substr(0, sp1)) || sp2 == sp1 + 1) {
    return refuse(400, "bad request line");
  }
  const std::string version = start.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return refuse(400, "unsupported HTTP version");
  }
  std::string transfer_encoding;
  bool has_te = false;
  std::string content_length;
  head_lines_.assign(1, start);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto colon = line.find(':');
    // line[0] exists because feed() ends the head at the first empty line. A leading blank would
    // be a folded continuation of the previous header and is refused; so is a blank before the
    // colon, as it is no token character.
    if (line[0] == ' ' || line[0] == '\t' || colon == std::string::npos ||
        !is_token(line.substr(0, colon))) {
      return refuse(400, "bad header line");
    }
    const std::string name = lower(line.substr(0, colon));
    const std::string value = trim_ows(line.substr(colon + 1));
    if (name == "content-length") {
      // Eighteen digits fit in 64 bits, so stoull below cannot overflow. Repeated headers pass
      // only if their text is identical: "5" twice is accepted, "5" and "05" are not.
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string::npos ||
          (!content_length.empty() && content_length != value)) {
        return refuse(400, "bad Content-Length");
      }
      content_length = value;
    } else if (name == "transfer-encoding") {
      // Repeated headers are joined as one list, so "gzip" and "chunked" become "gzip,chunked" and
      // get 501. has_te is kept apart from the text so that an empty value still counts as
      // present.
      transfer_encoding += (has_te ? "," : "") + value;
      has_te = true;
    } else if (name == "expect") {
      if (lower(value) != "100-continue") {
        return refuse(417, "unsupported expectation");
      }
      expect_continue_ = true;
    } else {
      head_lines_.push_back(line);
    }
  }
  if (has_te) {
    // Both framings at once is how requests are smuggled past a proxy: never guess.
    if (!content_length.empty() || version == "HTTP/1.0") {
      return refuse(400, "conflicting body framing");
    }
    if (lower(trim_ows(transfer_encoding)) != "chunked") {
      return refuse(501, "unsupported Transfer-Encoding");
    }
    phase_ = Phase::chunk_size;
    return State::reading;
  }
  // Without any framing header the length is 0, and the body phase then completes at once with an
  // empty body.
  content_length_ = content_length.empty() ? 0 : std::stoull(content_length);
  if (content_length_ > limits_.body_max_bytes) {
    return refuse(413, "request body too large");
  }
  phase_ = Phase::body;
  return State::reading;
}

// Runs the phases until the bytes run out or the request is decided. Everything needed to resume
// is in the members, so a request may arrive in pieces of any size. Input is consumed only in
// whole lines, whole sized bodies or available chunk data.
RequestReader::State RequestReader::feed(std::string& in) {
  std::string line;
  bool too_long = false;
  while (true) {
    switch (phase_) {
    case Phase::head: {
      // The head is collected in `head_lines_` first and checked once complete.
      if (!next_line(in, line, limits_.head_max_bytes - head_bytes_, too_long)) {
        if (too_long) {
          return head_lines_.empty() ? refuse(414, "request line too long")
                                     : refuse(431, "request head too large");
        }
        return State::reading;
      }
      // Two is added for the line ending even when it was a bare LF. Blank lines before the
      // request count as well, so a client cannot send them forever. The check that follows keeps
      // head_bytes_ within the maximum, so the subtraction above cannot wrap.
      head_bytes_ += line.size() + 2;
      if (head_bytes_ > limits_.head_max_bytes) {
        return refuse(431, "request head too large");
      }
      if (line.empty()) {
        if (head_lines_.empty()) {
          continue; // blank lines before a request are allowed
        }
        // The lines are moved out first because parse_head refills head_lines_ while it reads its
        // argument; passing the member itself would overwrite the input.
        const std::vector<std::string> lines = std::move(head_lines_);
        head_lines_.clear();
        if (parse_head(lines) == State::refused) {
          return State::refused;
        }
        continue;
      }
      if (++lines_ > limits_.header_lines_max + 1) { // the request line and the headers
        return refuse(431, "too many header lines");
      }
      head_lines_.push_back(line);
      continue;
    }
    case Phase::body:
      // A sized body stays in `in` until it is complete; its length was checked against the limit
      // in parse_head.
      if (in.size() < content_length_) {
        return State::reading;
      }
      body_.assign(in, 0, content_length_);
      in.erase(0, content_length_);
      phase_ = Phase::done;
      return State::ready;
    case Phase::chunk_size: {
      if (!next_line(in, line, CHUNK_LINE_MAX, too_long)) {
        return too_long ? refuse(400, "bad chunk") : State::reading;
      }
      // For "1A;x=1", hex is "1A" (26 bytes) and rest is ";x=1", an extension that is ignored.
      // Eight digits at most keep stoul within 32 bits. Anything but blanks or a ';' after the
      // digits is refused.
      const auto digits = line.find_first_not_of("0123456789abcdefABCDEF");
      const std::string hex = line.substr(0, digits);
      const std::string rest = digits == std::string::npos ? "" : trim_ows(line.substr(digits));
      if (hex.empty() || hex.size() > 8 || (!rest.empty() && rest[0] != ';')) {
        return refuse(400, "bad chunk");
      }
      const std::size_t size = std::stoul(hex, nullptr, 16);
      if (size == 0) {
        phase_ = Phase::trailers;
        continue;
      }
      // Checked against the announced size before any of its data is taken, so the decoded body
      // never grows past the limit, however many chunks it comes in.
      if (body_.size() + size > limits_.body_max_bytes) {
        return refuse(413, "request body too large");
      }
      chunk_left_ = size;
      phase_ = Phase::chunk_data;
      continue;
    }
    case Phase::chunk_data: {
      // Takes whatever part of the chunk is here; chunk_left_ remembers the remainder for the next
      // call.
      const std::size_t take = std::min(in.size(), chunk_left_);
      body_.append(in, 0, take);
      in.erase(0, take);
      chunk_left_ -= take;
      if (chunk_left_ > 0) {
        return State::reading;
      }
      phase_ = Phase::chunk_end;
      continue;
    }
    case Phase::chunk_end:
      // Only the line ending may follow the chunk's data. Other bytes mean the announced size was
      // wrong, and reading on would take data for a size line.
      if (!next_line(in, line, 2, too_long)) {
        return too_long ? refuse(400, "bad chunk") : State::reading;
      }
      if (!line.empty()) {
        return refuse(400, "bad chunk");
      }
      phase_ = Phase::chunk_size;
      continue;
    case Phase::trailers:
      // Trailers are read under the head's bounds and dropped: nothing here uses them.
      if (!next_line(in, line,
                     limits_.head_max_bytes - std::min(head_bytes_, limits_.head_max_bytes),
                     too_long)) {
        return too_long ? refuse(431, "request head too large") : State::reading;
      }
      head_bytes_ += line.size() + 2;
      if (head_bytes_ > limits_.head_max_bytes || ++lines_ > limits_.header_lines_max + 1) {
        return refuse(431, "request head too large");
      }
      if (line.empty()) {
        phase_ = Phase::done;
        return State::ready;
      }
      continue;
    case Phase::done:
      // Repeats the outcome already reached without touching `in`, where the next request may be
      // waiting.
      return status_ != 0 ? State::refused : State::ready;
    }
  }
}

std::string RequestReader::take_request() {
  std::string out;
  // The extra 64 bytes cover the Content-Length line and the blank line after it.
  out.reserve(head_bytes_ + body_.size() + 64);
  for (const auto& line : head_lines_) {
    out += line;
    out += "\r\n";
  }
  out += "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
  out += body_;
  return out;
}

// Clears every trace of the last request, since a leftover status_ or expect_continue_ would
// decide the next one. The connection's input is not held here, so pipelined bytes survive.
void RequestReader::reset() {
  phase_ = Phase::head;
  head_lines_.clear();
  head_bytes_ = 0;
  lines_ = 0;
  content_length_ = 0;
  chunk_left_ = 0;
  expect_continue_ = false;
  body_.clear();
  status_ = 0;
  reason_.clear();
}

// ---- the loop ----

namespace {

using Clock = std::chrono::steady_clock;

enum class Phase { reading, busy, writing, lingering };

// One client connection, used by the loop thread alone. It does not close its descriptor when
// destroyed: close_conn() does that, or the destructor of HttpEdge for those still open.
struct Conn {
  explicit Conn(const EdgeLimits& limits) : reader(limits) {}
  int fd = -1;
  std::string peer_ip;
  int peer_port = 0;
  std::string in;
  std::string out;
  std::size_t out_pos = 0;
  RequestReader reader;
  Phase phase = Phase::reading;
  // Set by the first byte of a request. It decides what a missed deadline means: a 408 for a
  // request under way, a silent close for a client that sent nothing.
  bool request_started = false;
  bool continue_sent = false;
  bool close_after_write = false;
  std::size_t lingered = 0;
  // Its meaning follows the phase: end of idling, of the request's arrival, of the write or of the
  // linger. It is ignored while busy, so a slow handler does not time out its client.
  Clock::time_point deadline;
  Clock::time_point since; // when the connection last began to wait for the client
};

struct Job {
  std::uint64_t id;
  EdgeRequest request;
};

struct Done {
  std::uint64_t id;
  EdgeAnswer answer;
};

// Connection ids start at 2, so they never meet these two keys. Ids are used rather than
// descriptors because the system reuses a descriptor soon after close, and a stale event or late
// answer could then reach another client.
constexpr std::uint64_t LISTEN_KEY = 0;
constexpr std::uint64_t WAKE_KEY = 1;

} // namespace

// The loop thread alone touches conns and the epoll set. A complete request goes to a worker
// through jobs, its answer returns through done, and both queues are guarded by mutex. The eventfd
// wakes the loop for the answers. A connection goes from reading to busy to writing, then back to
// reading or on to lingering.
struct HttpEdge::Impl {
  EdgeHandler handler;
  EdgeLimits limits;
  // Called from the loop and from the workers, so it must bear concurrent calls, as must handler
  // when there are several workers.
  std::function<void(const std::string&)> log;
  int listen_fd = -1;
  int wake_fd = -1;
  int epoll_fd = -1;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable jobs_ready;
  std::deque<Job> jobs;
  std::deque<Done> done;
  std::vector<std::thread> workers;

  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::uint64_t next_id = 2;
  bool accepting = true;

  // Wakes add up in the eventfd's counter, so several may be served by one pass of on_done(). A
  // write could fail only with the counter full, and then the loop has a wake pending anyway.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Sets the events that fit the current phase, so it must follow a phase change that has to wait
  // for the socket. Epoll reports errors and hang-ups even with an empty mask, which is how the
  // loop notices a client lost while busy.
  void watch(std::uint64_t id, Conn& c) {
    epoll_event ev{};
    ev.data.u64 = id;
    switch (c.phase) {
    case Phase::reading:
    case Phase::lingering:
      ev.events = EPOLLIN | EPOLLRDHUP;
      break;
    case Phase::writing:
      ev.events = EPOLLOUT;
      break;
    case Phase::busy:
      ev.events = 0; // nothing is read while the worker answers: pipelined floods wait outside
      break;
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Destroys the Conn, so references to it dangle afterwards. Callers that may have come through
  // here look the id up again before using one.
  void close_conn(std::uint64_t id) {
    const auto it = conns.find(id);
    if (it == conns.end()) {
      return;
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second->fd, nullptr);
    ::close(it->second->fd);
    conns.erase(it);
  }

  void worker_loop() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex);
        // stopping is tested first after the wait, so jobs still queued at shutdown are dropped
        // rather than run.
        jobs_ready.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) {
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      EdgeAnswer answer;
      try {
        // Runs without the lock, so handlers work in parallel and the loop can go on queueing. A
        // std::exception becomes a 500 that closes the connection, and the worker lives on.
        answer = handler(job.request);
      } catch (const std::exception& e) {
        log(std::string("request failed: ") + e.what());
        answer = {refusal(500, "internal error"), true};
      }
      {
        std::lock_guard lock(mutex);
        done.push_back({job.id, std::move(answer)});
      }
      wake();
    }
  }

  // Tries to send at once, without waiting for epoll; most of the work is in write_some(). The
  // deadline covers the whole answer and is not extended by progress. The Conn may be gone on
  // return.
  void start_write(std::uint64_t id, Conn& c, std::string bytes, bool close) {
    c.out = std::move(bytes);
    c.out_pos = 0;
    c.close_after_write = close;
    c.phase = Phase::writing;
    c.deadline = Clock::now() + limits.write_time;
    write_some(id, c);
  }

  void refuse(std::uint64_t id, Conn& c, int status, const std::string& reason) {
    log("refused " + std::to_string(status) + " (" + reason + ") from " + c.peer_ip);
    start_write(id, c, refusal(status, reason), true);
  }

  // Reading again: the next request, perhaps already (partly) in `in`.
  void await_request(std::uint64_t id, Conn& c) {
    c.reader.reset();
    c.phase = Phase::reading;
    c.request_started = false;
    c.continue_sent = false;
    // Restarting the wait here makes a recently served client one of the last that evict_one()
    // picks.
    c.since = Clock::now();
    c.deadline = c.since + limits.idle_time;
    watch(id, c);
    // Pipelined bytes are already out of the socket, so epoll would not report them and they must
    // be read now. This comes last because advance() may destroy the Conn.
    if (!c.in.empty()) {
      advance(id, c);
    }
  }

  void write_some(std::uint64_t id, Conn& c) {
    while (c.out_pos < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_pos += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket's buffer is full: out_pos keeps the place, and the loop calls again when
        // there is room.
        watch(id, c);
        return;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      close_conn(id);
      return;
    }
    // Gives the memory back, as a kept-alive connection may sit idle for long after a large
    // answer.
    c.out.clear();
    c.out.shrink_to_fit();
    if (c.close_after_write) {
      ::shutdown(c.fd, SHUT_WR);
      // The client now sees the end of the stream. Its remaining bytes are read and dropped until
      // it closes, the byte cap is passed or the deadline comes.
      c.phase = Phase::lingering;
      c.in.clear();
      c.in.shrink_to_fit();
      c.deadline = Clock::now() + LINGER_TIME;
      watch(id, c);
      return;
    }
    await_request(id, c);
  }

  // Runs the reader over what has arrived.
  void advance(std::uint64_t id, Conn& c) {
    // The deadline is set once, at the first bytes, and later ones do not move it, so a client
    // sending a byte at a time still runs out of time.
    if (!c.in.empty() && !c.request_started) {
      c.request_started = true;
      c.deadline = Clock::now() + limits.request_time;
    }
    switch (c.reader.feed(c.in)) {
    case RequestReader::State::refused:
      refuse(id, c, c.reader.status(), c.reader.reason());
      return;
    case RequestReader::State::reading:
      if (c.reader.wants_continue() && !c.continue_sent) {
        // Remembered so that further pieces of the same body do not bring out the interim answer
        // again.
        c.continue_sent = true;
        static constexpr char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // Into an empty send buffer; a client that cannot take 25 bytes just times out.
        [[maybe_unused]] const auto n = ::send(c.fd, CONTINUE, sizeof CONTINUE - 1, MSG_NOSIGNAL);
      }
      return;
    case RequestReader::State::ready:
      break;
    }
    // From here the loop leaves the connection's input alone until on_done() brings the answer, so
    // answers go out in the order of the requests.
    c.phase = Phase::busy;
    watch(id, c);
    {
      std::lock_guard lock(mutex);
      jobs.push_back({
          id, EdgeRequest{c.reader.take_request(), c.peer_ip, c.peer_port}
      });
    }
    jobs_ready.notify_one();
  }

  void on_readable(std::uint64_t id, Conn& c) {
    char buf[READ_SIZE];
    // A few reads per turn, so that one fast sender does not hold the loop.
    for (int round = 0; round < 4; ++round) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      if (n <= 0) {
        close_conn(id); // the client left; a half-sent request has nobody to answer
        return;
      }
      if (c.phase == Phase::lingering) {
        c.lingered += static_cast<std::size_t>(n);
        if (c.lingered > LINGER_BYTES_MAX) {
          close_conn(id);
          return;
        }
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      advance(id, c);
      // advance() may have destroyed the Conn, so the lookup must come before c.phase is read. In
      // any phase but reading, no more input is wanted now.
      const auto it = conns.find(id);
      if (it == conns.end() || c.phase != Phase::reading) {
        return;
      }
    }
  }

  // Past the cap the connection that has waited longest for its client goes; busy ones stay.
  void evict_one() {
    std::uint64_t victim = 0;
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& [id, c] : conns) {
      if (c->phase != Phase::busy && c->since < oldest) {
        oldest = c->since;
        victim = id;
      }
    }
    // Zero is no connection's id and means that none could be picked; nothing is closed when all
    // are busy.
    if (victim != 0) {
      close_conn(victim);
    }
  }

  void on_accept() {
    // Takes all waiting connections until the non-blocking accept has no more.
    while (true) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting until the next tick rather than spin.
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
          accepting = false;
          // Closing one connection frees a descriptor, so that the retry after the next tick has a
          // chance.
          evict_one();
        }
        return;
      }
      if (conns.size() >= limits.connections_max) {
        evict_one();
      }
      const int one = 1;
      // Without this, a small last segment of an answer could be held back until the client
      // acknowledges earlier data.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>(limits);
      c->fd = fd;
      char text[INET6_ADDRSTRLEN] = {};
      if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        c->peer_port = ntohs(a->sin_port);
      } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        c->peer_port = ntohs(a->sin6_port);
      }
      c->peer_ip = text;
      c->since = Clock::now();
      c->deadline = c->since + limits.request_time; // a new connection owes its first request
      const std::uint64_t id = next_id++;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = id;
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      conns.emplace(id, std::move(c));
    }
  }

  void on_tick() {
    const auto now = Clock::now();
    // The ids are collected first because close_conn() erases from conns, which would break the
    // iteration. Handling one id never removes another, so at() below finds each.
    std::vector<std::uint64_t> late;
    for (const auto& [id, c] : conns) {
      if (c->phase != Phase::busy && now >= c->deadline) {
        late.push_back(id);
      }
    }
    for (const auto id : late) {
      Conn& c = *conns.at(id);
      if (c.phase == Phase::reading && c.request_started) {
        refuse(id, c, 408, "request took too long");
        // Whatever the client does with it, the connection is gone at the next tick.
        if (const auto it = conns.find(id);
            it != conns.end() && it->second->phase == Phase::writing) {
          it->second->deadline = now;
        }
      } else {
        close_conn(id);
      }
    }
    if (!accepting) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = LISTEN_KEY;
      // If adding fails, accepting stays false and the next tick tries again.
      accepting = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) == 0;
    }
  }

  void on_done() {
    std::uint64_t count = 0;
    // Reading resets the counter and must come before the swap. An answer queued after the swap
    // then has its own wake; in the other order that wake could be swallowed and the answer left
    // waiting.
    [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
    std::deque<Done> finished;
    {
      std::lock_guard lock(mutex);
      // The answers are taken out so that the lock is free below: start_write() can run on into a
      // pipelined request, and advance() would then lock the same mutex again and deadlock.
      finished.swap(done);
    }
    for (auto& d : finished) {
      const auto it = conns.find(d.id);
      if (it == conns.end()) {
        continue;
      }
      start_write(d.id, *it->second, std::move(d.answer.bytes), d.answer.close);
    }
  }
};

HttpEdge::HttpEdge(EdgeHandler handler, EdgeLimits limits,
                   std::function<void(const std::string&)> log)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
  // An empty log is replaced by one that does nothing, so no caller has to test it.
  impl_->log = log ? std::move(log) : [](const std::string&) {};
  // Created here rather than in run(), so that stop() can already signal it.
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HttpEdge::~HttpEdge() {
  // This does not wait for run(), which must have returned before: conns and the descriptors are
  // used below without a lock.
  stop();
  for (auto& [id, c] : impl_->conns) {
    ::close(c->fd);
  }
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
  }
  if (impl_->epoll_fd >= 0) {
    ::close(impl_->epoll_fd);
  }
  if (impl_->wake_fd >= 0) {
    ::close(impl_->wake_fd);
  }
}

int HttpEdge::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return 0;
  }
  int bound_port = 0;
  // Tries the resolved addresses in order and keeps the first that can be bound and listened on.
  for (addrinfo* ai = found; ai != nullptr && bound_port == 0; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      continue;
    }
    const int one = 1;
    // Lets a restarted service bind its port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      continue;
    }
    // The port is read back from the socket because a request for port 0 leaves the choice to the
    // system.
    bound_port = addr.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                     : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    impl_->listen_fd = fd;
  }
  freeaddrinfo(found);
  return bound_port;
}

bool HttpEdge::run() {
  Impl& m = *impl_;
  if (m.listen_fd < 0 || m.wake_fd < 0) {
    return false;
  }
  m.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (m.epoll_fd < 0) {
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = LISTEN_KEY;
  epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, m.listen_fd, &ev);
  ev.data.u64 = WAKE_KEY;
  epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, m.wake_fd, &ev);
  // At least one worker is started even if the limit is zero or negative; without any, queued
  // requests would stay busy forever.
  for (int i = 0; i < std::max(1, m.limits.workers); ++i) {
    m.workers.emplace_back([&m] { m.worker_loop(); });
  }
  auto next_tick = Clock::now();
  std::vector<epoll_event> events(256);
  while (!m.stopping) {
    // The timeout keeps the ticks coming when no socket is active. An interrupted wait returns -1,
    // which just skips the event loop below.
    const int n = epoll_wait(m.epoll_fd, events.data(), static_cast<int>(events.size()), TICK_MS);
    for (int i = 0; i < n && !m.stopping; ++i) {
      const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
      const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      if (key == LISTEN_KEY) {
        m.on_accept();
        continue;
      }
      if (key == WAKE_KEY) {
        m.on_done();
        continue;
      }
      // An earlier event of the same batch may have closed this connection, for instance by
      // eviction on accept.
      const auto it = m.conns.find(key);
      if (it == m.conns.end()) {
        continue;
      }
      Conn& c = *it->second;
      if (what & EPOLLERR) {
        m.close_conn(key);
      } else if (c.phase == Phase::writing && (what & (EPOLLOUT | EPOLLHUP))) {
        m.write_some(key, c);
      } else if ((c.phase == Phase::reading || c.phase == Phase::lingering) &&
                 (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
        m.on_readable(key, c);
      } else if (c.phase == Phase::busy && (what & EPOLLHUP)) {
        // Gone for good; the worker's answer will find no connection.
        m.close_conn(key);
      }
    }
    // Checked by the clock and not by an epoll timeout, because steady traffic might never let one
    // happen. A deadline may thus be noticed about 100 ms late.
    if (Clock::now() >= next_tick) {
      m.on_tick();
      next_tick = Clock::now() + std::chrono::milliseconds(TICK_MS);
    }
  }
  {
    // Taking the mutex after stopping is set closes a gap: a worker that tested the old value is
    // waiting by the time the lock is free, so the notify below reaches it.
    std::lock_guard lock(m.mutex);
    m.jobs.clear();
  }
  m.jobs_ready.notify_all();
  for (auto& t : m.workers) {
    // Waits for handlers already running. Their answers are queued but no longer sent.
    t.join();
  }
  m.workers.clear();
  return true;
}

void HttpEdge::stop() {
  // Set before the wake-ups so that whoever wakes sees it. It is never cleared, so a run() started
  // later serves nothing, ends its workers and returns true.
  impl_->stopping = true;
  impl_->jobs_ready.notify_all();
  if (impl_->wake_fd >= 0) {
    impl_->wake();
  }
}

} // namespace vornitel::accountd
