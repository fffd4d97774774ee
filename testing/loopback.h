// Sockets on this machine for tests and benchmarks: free ports, a port
// held busy, and client connections to the service.
#pragma once

#include <cstdint>
#include <string>

namespace harness {

// A port that nothing listens on right now (bound to port 0, read, closed).
// Anyone may take it before the caller does: StartOnFreePort copes with that.
// 0 when no socket could be bound.
uint16_t FreePort();

// Whether a socket can be bound to ::1 on this machine.
bool Ipv6LoopbackAvailable();

// A listening socket on every local address (dual-stack when the machine
// has IPv6), closed on destruction. Used to make a port busy. Port 0 lets
// the kernel choose one, which is then held from the start: no test beside
// this one can take it in between, as it can take a port from FreePort.
class PortBlocker {
 public:
  explicit PortBlocker(uint16_t port);
  ~PortBlocker();
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The port it holds; 0 when !ok().
  uint16_t port() const;

 private:
  int fd_ = -1;
};

// A blocking TCP connection to host:port ("127.0.0.1" or "::1"); -1 when
// the host is not an address or the connection was refused. The caller owns
// the descriptor.
int ConnectTcp(const std::string& host, uint16_t port);

// A connected TCP socket to 127.0.0.1:`port` whose reads give up after
// `read_timeout_seconds` of silence; -1 when no connection could be made.
// The caller owns the descriptor.
int ConnectToLoopback(uint16_t port, int read_timeout_seconds);

}  // namespace harness
