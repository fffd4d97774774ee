// Ports and client sockets on this machine.

#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/posix.h"

namespace harness {
namespace {

// The host is tried as an IPv4 literal first, then as IPv6, written into zeroed storage. No name
// lookup is done, so any other string fails.
bool FillAddress(const std::string& host, uint16_t port, sockaddr_storage* address,
                 socklen_t* length) {
  *address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// A socket bound to `port` on every local address: [::] without v6-only

int BindAnyAddress(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    // Only a busy port gives up here. Any other failure, such as a host without IPv6, falls back
    // to an IPv4 socket on 0.0.0.0.
    const bool busy = errno == EADDRINUSE;
    ::close(fd);
    if (busy) return -1;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  ::close(fd);
  return -1;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // On a socket bound to port 0, getsockname gives the port the kernel chose. The family decides
  // which structure holds that port.
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

int ConnectTcp(const std::string& host, uint16_t port) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!FillAddress(host, port, &address, &length)) return -1;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectToLoopback(uint16_t port, int read_timeout_seconds) {
  // Only a successful connect releases the descriptor to the caller. The failing path returns -1
  // without releasing it.
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // SO_RCVTIMEO makes a blocking read fail after this many seconds without data.
  const timeval timeout{read_timeout_seconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  return fd.release();
}

uint16_t FreePort() {
  // Port 0 lets the kernel pick a free port. The socket is closed right after, so the port is free
  // but not held.
  const int fd = BindAnyAddress(0);
  if (fd < 0) return 0;
  const uint16_t port = BoundPort(fd);
  ::close(fd);
  return port;
}

bool Ipv6LoopbackAvailable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // Only the address is tested, since port 0 needs no particular port.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

PortBlocker::PortBlocker(uint16_t port) : fd_(BindAnyAddress(port)) {
  // If listen fails, the socket is closed, so ok() is false and port() returns 0.
  if (fd_ >= 0 && ::listen(fd_, 4) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortBlocker::~PortBlocker() {
  if (fd_ >= 0) ::close(fd_);
}

// The port is read back from the socket, so a blocker made with port 0 reports the kernel's
// choice.
uint16_t PortBlocker::port() const { return fd_ >= 0 ? BoundPort(fd_) : 0; }

}  // namespace harness
