// A loopback TCP proxy that adds a network round trip in front of a loopback server, for
// benchmarks of request patterns (connection set-up, reuse) that loopback alone makes free.
//
//   vornitel::testing::FakeProvider fake;
//   vornitel::bench::DelayProxy proxy(fake.port(), std::chrono::milliseconds(30));
//   settings.em_list_host = proxy.host(); // "127.0.0.1:PORT", every exchange now costs 30 ms
//
// Each chunk read on one side is written to the other half a round trip later, in both
// directions and in order. Loopback completes the TCP handshake at once, so the first chunk a
// client sends on a new connection waits one more round trip, standing in for it. A close is
// passed on with the same delay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vornitel::bench {

class DelayProxy {
public:
  DelayProxy(std::uint16_t target_port, std::chrono::milliseconds round_trip);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::string host() const; // "127.0.0.1:PORT"
  std::size_t connections_accepted() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vornitel::bench
