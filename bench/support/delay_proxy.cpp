// The delaying proxy: one thread per direction of each connection, each holding the chunks it
// read until their time has come.
#include "support/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vornitel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Relays loopback TCP connections to another local port and delivers the bytes late, so the client
// sees a longer round trip. Construction opens the listening socket and starts an accept thread,
// which pairs each client with its own connection to the target and starts two pumps, one for each
// direction. Each pump adds half the round trip, so a request and its answer together cost a whole
// one. A shared stop flag ends the threads, and sockets are closed only after the pumps using them
// have been joined.
void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A send may take only part of the data, so it repeats from the first unsent byte.
bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Piece {
  Clock::time_point due;
  std::string data; // empty: the sending side closed
};

} // namespace

struct DelayProxy::Impl {
  std::uint16_t target_port = 0;
  std::chrono::milliseconds half{0};
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};

  // Both pumps hold a reference to their link, so links live in a list, whose elements stay put
  // when others are added or erased.
  struct Link {
    int client = -1;
    int server = -1;
    std::thread up;   // client to server
    std::thread down; // server to client
    // Counts the pumps that are done; at 2 both threads can be joined without a real wait.
    std::atomic<int> finished{0};
  };
  std::mutex mu;
  std::list<Link> links;
  std::thread acceptor;

  // Moves bytes from `src` to `dst`, each chunk `half` after it arrived (the first one
  // `extra_first` later still), and passes a close on the same way.
  void pump(int src, int dst, std::chrono::milliseconds extra_first, Link& link) {
    std::deque<Piece> queue;
    bool closed = false;
    bool first = true;
    char buf[64 * 1024];
    while (!stopping) {
      const auto now = Clock::now();
      // Only the front is tested, which keeps the byte order: with half 15 ms and 30 ms extra, a
      // first chunk read at 0 is due at 45, and one read at 5 is due at 20 but still leaves after
      // it.
      while (!queue.empty() && queue.front().due <= now) {
        Piece& p = queue.front();
        if (p.data.empty()) {
          ::shutdown(dst, SHUT_WR);
          link.finished++;
          return;
        }
        if (!send_all(dst, p.data)) {
          ::shutdown(src, SHUT_RD);
          link.finished++;
          return;
        }
        queue.pop_front();
      }
      int timeout_ms = 50;
      if (!queue.empty()) {
        // Rounded up so that the poll does not wake just before the piece is due, and capped at 50
        // ms so that `stopping` is noticed: 14.2 ms left gives a wait of 15.
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 50));
      }
      pollfd p{src, POLLIN, 0};
      // After the source has closed it would poll as readable at once each time, so the poll then
      // watches nothing and only sleeps.
      const int ready = ::poll(closed ? nullptr : &p, closed ? 0 : 1, timeout_ms);
      if (ready <= 0 || closed) {
        continue;
      }
      const ssize_t n = ::recv(src, buf, sizeof buf, 0);
      const auto arrived = Clock::now();
      if (n <= 0) {
        // End of stream and a receive error both queue an empty piece, so the close reaches `dst`
        // after the bytes read before it.
        queue.push_back({arrived + half, {}});
        closed = true;
        continue;
      }
      queue.push_back({arrived + half + (first ? extra_first : std::chrono::milliseconds(0)),
                       std::string(buf, static_cast<std::size_t>(n))});
      first = false;
    }
    link.finished++;
  }

  void start() {
    std::signal(SIGPIPE, SIG_IGN);
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one, which is read back below.
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 128) != 0) {
      throw std::runtime_error("delay proxy: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { accept_loop(); });
  }

  int connect_target() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return fd;
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      const int server = connect_target();
      // With no target the client is dropped and not counted as accepted.
      if (server < 0) {
        ::close(client);
        continue;
      }
      no_delay(client);
      no_delay(server);
      ++accepted;
      std::lock_guard lock(mu);
      // Finished links are cleared only when a new connection arrives or at stop; until then their
      // sockets stay open.
      reap();
      Link& link = links.emplace_back();
      link.client = client;
      link.server = server;
      // The extra 2 * half stands for the connect's round trip, which loopback completes at once:
      // at 30 ms the first request is held 45 ms and its answer 15, two round trips in all.
      link.up = std::thread([this, &link] { pump(link.client, link.server, 2 * half, link); });
      link.down = std::thread(
          [this, &link] { pump(link.server, link.client, std::chrono::milliseconds(0), link); });
    }
  }

  // Joins the links whose two directions are both done. Called with `mu` held.
  void reap() {
    for (auto it = links.begin(); it != links.end();) {
      if (it->finished == 2) {
        close_link(*it);
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void close_link(Link& link) {
    // Joined before closing, since a descriptor number freed earlier could be reused while a pump
    // still reads or writes it.
    link.up.join();
    link.down.join();
    ::close(link.client);
    ::close(link.server);
  }

  void stop() {
    stopping = true;
    if (acceptor.joinable()) {
      // Joined before `mu` is taken: the acceptor needs that lock to add a link, and once it has
      // ended no new link can appear.
      acceptor.join();
    }
    std::lock_guard lock(mu);
    for (auto& link : links) {
      close_link(link); // each pump notices `stopping` within 50 ms
    }
    links.clear();
    if (listen_fd >= 0) {
      ::close(listen_fd);
    }
  }
};

DelayProxy::DelayProxy(std::uint16_t target_port, std::chrono::milliseconds round_trip)
    : impl_(std::make_unique<Impl>()) {
  impl_->target_port = target_port;
  // Whole milliseconds: a round trip of 31 gives 15 each way, 30 in all.
  impl_->half = round_trip / 2;
  impl_->start();
}

DelayProxy::~DelayProxy() { impl_->stop(); }

std::string DelayProxy::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::size_t DelayProxy::connections_accepted() const { return impl_->accepted; }

} // namespace vornitel::bench
