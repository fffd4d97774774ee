// A raw HTTP/1.1 client for tests and benchmarks.

#include "testing/http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>

#include "testing/loopback.h"
#include "testing/problem.h"

namespace harness {
namespace {

using std::chrono::milliseconds;

// The result is clamped at 0 so that poll returns at once after the deadline, because a negative
// timeout would make poll wait forever.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Names are compared without regard to case. The scan goes on after a match, so a repeated header
// is reported and the last value wins.
std::optional<std::string> HttpReply::Header(std::string_view name) const {
  const std::string wanted = Lower(name);
  std::optional<std::string> value;
  for (const auto& [header, header_value] : headers) {
    if (Lower(header) != wanted) continue;
    if (value) ReportProblem("header " + std::string(name) + " appears more than once");
    value = header_value;
  }
  return value;
}

size_t HttpReply::HeaderCount(std::string_view name) const {
  const std::string wanted = Lower(name);
  size_t count = 0;
  for (const auto& header : headers) count += Lower(header.first) == wanted ? 1 : 0;
  return count;
}

Connection::Connection(uint16_t port, const std::string& host) : fd_(ConnectTcp(host, port)) {}

Connection::~Connection() { Close(); }

// SO_LINGER turned on with a zero time makes close drop any unsent data and send a reset.
void Connection::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  }
  ::close(fd_);
  fd_ = -1;
}

void Connection::CloseWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Connection::Send(std::string_view bytes) {
  const auto deadline = Clock::now() + kWaitLimit;
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT makes a full
    // send buffer fall through to poll, which bounds the wait by the deadline.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    // A zero result or a transient error waits for writability and then tries again.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd wait{fd_, POLLOUT, 0};
    if (::poll(&wait, 1, RemainingMs(deadline)) <= 0) return false;
  }
  return bytes.empty();
}

long Connection::Fill(Clock::time_point deadline) {
  // Once ended_ is set, later calls report the end again without touching the socket.
  if (fd_ < 0 || ended_) return 0;
  pollfd wait{fd_, POLLIN, 0};
  if (::poll(&wait, 1, RemainingMs(deadline)) <= 0) return -1;
  char chunk[65536];
  const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
  // A reset ends the connection as a close does.
  if (got == 0 || (got < 0 && errno == ECONNRESET)) {
    ended_ = true;
    return 0;
  }
  if (got < 0) return -1;
  buffer_.append(chunk, static_cast<size_t>(got));
  return got;
}

std::string Connection::Peek(size_t max) const {
  std::string bytes(max, '\0');
  // MSG_PEEK leaves the bytes queued in the socket, and MSG_DONTWAIT returns at once. An error or
  // no data gives an empty string.
  const ssize_t got = fd_ < 0 ? -1 : ::recv(fd_, bytes.data(), max, MSG_PEEK | MSG_DONTWAIT);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

std::optional<HttpReply> Connection::ReadReply(bool head, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  size_t header_end;
  // Bytes left in buffer_ by an earlier call are searched first, so pipelined replies are parsed
  // without another read.
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (Fill(deadline) <= 0) return std::nullopt;
  }

  HttpReply reply;
  const std::string head_text = buffer_.substr(0, header_end);
  size_t line_end = head_text.find("\r\n");
  reply.status_line = head_text.substr(0, line_end);
  // The code sits at offsets 9 to 11 of "HTTP/1.1 200 OK". A shorter line leaves status at 0.
  if (reply.status_line.size() >= 12) {
    reply.status = std::atoi(reply.status_line.substr(9, 3).c_str());
  }
  // Each pass takes the line after line_end. The last header line has no CRLF after it in
  // head_text, so find returns npos, substr takes the rest, and the loop ends.
  while (line_end != std::string::npos) {
    const size_t begin = line_end + 2;
    line_end = head_text.find("\r\n", begin);
    const std::string line = head_text.substr(begin, line_end - begin);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ReportProblem("malformed header line \"" + line + "\"");
      continue;
    }
    const size_t value_begin = line.find_first_not_of(' ', colon + 1);
    reply.headers.emplace_back(line.substr(0, colon),
                               value_begin == std::string::npos ? "" : line.substr(value_begin));
  }
  // The 4 counts the CRLF CRLF that ends the headers.
  size_t consumed = header_end + 4;

  const std::optional<std::string> length = reply.Header("Content-Length");
  const std::optional<std::string> coding = reply.Header("Transfer-Encoding");
  if (head) {
    // No body follows a reply to HEAD.
  } else if (coding && Lower(*coding) == "chunked") {
    size_t at = consumed;
    for (;;) {
      size_t size_end;
      while ((size_end = buffer_.find("\r\n", at)) == std::string::npos) {
        if (Fill(deadline) <= 0) return std::nullopt;
      }
      // The chunk size is hex. For "1a" it is 26, so data_end is size_end + 2 + 26 + 2, which
      // covers the size line's CRLF, the data and its CRLF.
      const size_t size = std::strtoul(buffer_.substr(at, size_end - at).c_str(), nullptr, 16);
      const size_t data_end = size_end + 2 + size + 2;  // data, then CRLF
      while (buffer_.size() < data_end) {
        if (Fill(deadline) <= 0) return std::nullopt;
      }
      if (buffer_.compare(data_end - 2, 2, "\r\n") != 0) {
        ReportProblem("chunk of " + std::to_string(size) + " bytes not followed by CRLF");
        return std::nullopt;
      }
      at = data_end;
      if (size == 0) break;  // no trailers are expected
      reply.chunk_sizes.push_back(size);
      reply.body.append(buffer_, size_end + 2, size);
    }
    consumed = at;
  } else if (length) {
    const size_t size = std::strtoul(length->c_str(), nullptr, 10);
    while (buffer_.size() < consumed + size) {
      if (Fill(deadline) <= 0) return std::nullopt;
    }
    reply.body = buffer_.substr(consumed, size);
    consumed += size;
  } else {
    // Delimited by the end of the connection.
    for (;;) {
      const long got = Fill(deadline);
      if (got == 0) break;
      if (got < 0) return std::nullopt;
    }
    reply.body = buffer_.substr(consumed);
    consumed = buffer_.size();
  }
  // raw holds exactly this reply's bytes. Anything after them stays in buffer_ for the next
  // ReadReply.
  reply.raw = buffer_.substr(0, consumed);
  buffer_.erase(0, consumed);
  return reply;
}

bool Connection::WaitForClose(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const long got = Fill(deadline);
    // Leftover bytes in buffer_ mean the server sent more than was read, so that close does not
    // count.
    if (got == 0) return buffer_.empty();
    if (got < 0) return false;
  }
}

std::optional<HttpReply> Exchange(uint16_t port, std::string_view request, bool head,
                                  const std::string& host) {
  Connection connection(port, host);
  if (!connection.ok() || !connection.Send(request)) return std::nullopt;
  return connection.ReadReply(head);
}

std::string WithoutDate(std::string raw) {
  // format_first_only replaces only the first Date header.
  static const std::regex kDate("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(raw, kDate, "\r\nDate: <date>\r\n",
                            std::regex_constants::format_first_only);
}

bool IsCurrentHttpDate(const std::string& value) {
  static const std::regex kForm(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$)");
  if (!std::regex_match(value, kForm)) return false;
  std::tm parts{};
  if (::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts) == nullptr) return false;
  // timegm reads the parts as UTC, which matches GMT. The date must fall within 60 seconds on
  // either side of now.
  const time_t when = ::timegm(&parts);
  const time_t now = std::time(nullptr);
  return when >= now - 60 && when <= now + 60;
}

}  // namespace harness
