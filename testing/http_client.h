// A raw HTTP/1.1 client for tests and benchmarks: keep-alive connections
// to the service, replies read byte for byte (Content-Length, chunked, or up
// to the close), with every wait bounded. Malformed replies are reported
// through ReportProblem (problem.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kWaitLimit{5000};

// One parsed HTTP reply.
struct HttpReply {
  std::string status_line;  // without CRLF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;                   // decoded when chunked
  std::vector<size_t> chunk_sizes;    // when chunked, without the last 0
  std::string raw;                    // the bytes as received

  // The value of the header `name` (any case), if present exactly once;
  // nothing when absent. Reports a problem (problem.h) when it repeats.
  std::optional<std::string> Header(std::string_view name) const;
  bool Has(std::string_view name) const { return HeaderCount(name) > 0; }
  size_t HeaderCount(std::string_view name) const;
};

// A client TCP connection to the service.
class Connection {
 public:
  // Connects to host:port ("127.0.0.1" or "::1"); check ok().
  explicit Connection(uint16_t port, const std::string& host = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Writes all of `bytes`; false when the peer refused them.
  bool Send(std::string_view bytes);

  // Reads the next reply: framed by Content-Length, chunked encoding or the
  // end of the connection; a reply to HEAD (`head`) ends with its headers.
  // Nothing when the reply is incomplete when the time runs out or the
  // connection ends.
  std::optional<HttpReply> ReadReply(bool head = false,
                                     std::chrono::milliseconds limit = kWaitLimit);

  // True when the server closes the connection (within the limit) without
  // sending any further bytes.
  bool WaitForClose(std::chrono::milliseconds limit = kWaitLimit);

  // Closes at once; with `reset`, the peer sees a reset instead of an end.
  void Close(bool reset = false);

  // Ends what this side sends; replies can still be read.
  void CloseWrite();

  // Bytes received but not yet consumed by ReadReply.
  const std::string& pending() const { return buffer_; }

  // Up to `max` of the bytes that have arrived, without taking them from
  // the system: a client that "never reads" can still see how its reply
  // begins. Empty when nothing has arrived.
  std::string Peek(size_t max) const;

 private:
  // Reads more bytes into buffer_ before `deadline`. 0: connection ended
  // (closed or reset), -1: other error or time out, else the count.
  long Fill(Clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

// Sends `request` on a new connection and reads one reply.
std::optional<HttpReply> Exchange(uint16_t port, std::string_view request, bool head = false,
                                  const std::string& host = "127.0.0.1");

// `raw` with the value of its Date header replaced by "<date>", for
// comparing whole replies.
std::string WithoutDate(std::string raw);

// Whether `value` is an HTTP date (RFC 1123, GMT) within a minute of now.
bool IsCurrentHttpDate(const std::string& value);

}  // namespace harness
