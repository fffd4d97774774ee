// Concurrency benchmark for the built lookupd binary, driven from outside over
// loopback TCP. Two measurements:
//
//   A. Slow lookups do not hold up others. A table of 1,000,000 rows; in each
//      round 8 connections ask for a guid that is not there (a scan to the
//      last row), and while they are in flight a new connection asks for the
//      guid of the first row. The fast request's time from connect to full
//      reply is measured, and the slow replies must arrive after it.
//
//   B. Idle keep-alive connections are cheap. 10,000 connections each make one
//      "GET /" and then stay open; the service's VmRSS is read before and
//      after, and a fresh lookup must still be answered.
//
// Usage: http_concurrency [path/to/lookupd]
// (the default is LOOKUPD_BINARY when the build defines it).
//
// Exit status: 0 when everything ran and both goals were met, 2 when a goal
// was missed, 1 when the measurement itself failed.
//
// Every wait is bounded and every connection goes to 127.0.0.1 only. The
// service processes are started here and stopped by their PID.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/test_db.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Settings ---------------------------------------------------------------

constexpr int kBigTableRows = 1'000'000;
// Each round gives one fast-latency sample, and the reported worst is the largest of the 5.
constexpr int kRounds = 5;
constexpr int kSlowPerRound = 8;
constexpr auto kInFlightPause = 15ms;      // slow requests get going before the fast one
constexpr auto kRoundLimit = 30s;          // everything in one round, or the solo scan
// Measurement A passes only when every round's fast reply took at most this many milliseconds and
// all 8 slow requests were still unanswered when it completed.
constexpr double kFastGoalMs = 50.0;

// This also sets the descriptor limit main demands: 10,000 + 64 = 10,064.
constexpr int kIdleConnections = 10'000;
// This is passed to Drive as its window. Connections beyond it stay idle until a started one is
// settled or has reached kDone.
constexpr size_t kConnectWindow = 256;     // connections being set up at once
constexpr auto kIdleSetupLimit = 120s;
// The goal is in bytes, while VmRSS is in kB. A growth of 50,000 kB over 10,000 connections is
// 50,000 × 1024 / 10,000 = 5120 bytes, which is within 10,240.
constexpr double kBytesPerConnectionGoal = 10 * 1024;

// The failure texts of WaitUntilAccepting and Stop spell out "10 s" and "5 s", so they must change
// together with these limits.
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 5s;

// Returns fractional milliseconds, so sub-millisecond latencies keep their digits in the "%.2f ms"
// output.
double MsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Failure marks a failure of the measurement itself. main catches it as std::exception and exits
// with 1, which is kept apart from 2 for a missed goal.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string ErrnoText(int error) { return std::strerror(error); }

// ---- HTTP reply parsing -----------------------------------------------------

struct HttpReply {
  // The status is taken from the three characters after "HTTP/1.x ". It stays 0 until a reply head
  // has been parsed.
  int status = 0;
  std::string body;
};

// kIncomplete means read more and parse again from the start, and kBad makes Advance fail the
// connection.
enum class ParseOutcome { kIncomplete, kComplete, kBad };

// Each byte goes through tolower as unsigned char, because tolower on a negative char value is
// undefined. A text shorter than the prefix never matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Decodes a chunked body starting at `at`; kIncomplete until the last chunk
// and the blank line after it are there.
ParseOutcome DecodeChunked(std::string_view in, size_t at, std::string* body) {
  // The whole input is decoded again from its start on every call, so the body is cleared first to
  // keep chunks from an earlier partial pass from being appended twice.
  body->clear();
  for (;;) {
    const size_t line_end = in.find("\r\n", at);
    if (line_end == std::string_view::npos) return ParseOutcome::kIncomplete;
    size_t size = 0;
    const std::string size_text(in.substr(at, line_end - at));
    char* end = nullptr;
    // The chunk size is hex, and strtoul stops at the first non-hex byte, so "1a" gives 26 and any
    // ";ext" after the digits is ignored. A line with no hex digit at all is kBad.
    size = std::strtoul(size_text.c_str(), &end, 16);
    if (end == size_text.c_str()) return ParseOutcome::kBad;
    at = line_end + 2;
    if (size == 0) {
      // The zero-size chunk counts as complete only when a blank line immediately follows it.
      // Anything else there keeps the reply kIncomplete.
      return in.find("\r\n", at) == at ? ParseOutcome::kComplete : ParseOutcome::kIncomplete;
    }
    // Needs the chunk data plus its CRLF. For example, a size of 26 at offset 100 needs at least
    // 128 bytes. The two bytes after the data are skipped without being checked.
    if (in.size() < at + size + 2) return ParseOutcome::kIncomplete;
    body->append(in.substr(at, size));
    at += size + 2;
  }
}

// One reply at the start of `in` (the only one expected on the connection).
ParseOutcome ParseReply(std::string_view in, HttpReply* reply) {
  // Nothing is parsed until the blank line ending the head has arrived.
  const size_t header_end = in.find("\r\n\r\n");
  if (header_end == std::string_view::npos) return ParseOutcome::kIncomplete;
  const std::string_view head = in.substr(0, header_end);
  // At least 12 bytes are needed so that "HTTP/1.1 200" holds the status code at offsets 9 to 11.
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return ParseOutcome::kBad;
  // atoi of "200" gives 200. Non-digit text there gives 0, which every caller's status check
  // rejects.
  reply->status = std::atoi(std::string(head.substr(9, 3)).c_str());

  std::optional<size_t> content_length;
  bool chunked = false;
  // Starts at the end of the status line. Each pass takes the text up to the next CRLF, and the
  // last header line runs to the end of the head (npos).
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : next - at - 2);
    if (StartsWithNoCase(line, "content-length:")) {
      // substr(15) skips the 15 characters of "content-length:", and strtoul skips the spaces
      // before the number. If the header repeats, the last one wins.
      content_length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    } else if (StartsWithNoCase(line, "transfer-encoding:")) {
      // Any value containing "chunked" sets this. Chunked framing is checked first below, so it
      // wins over a Content-Length in the same head.
      chunked = line.find("chunked") != std::string_view::npos;
    }
    at = next;
  }
  const size_t body_start = header_end + 4;
  if (chunked) return DecodeChunked(in, body_start, &reply->body);
  if (!content_length) return ParseOutcome::kBad;  // this client needs a framed reply
  // For example, a head ending at 90 gives a body start of 94, and a Content-Length of 10 then
  // needs 104 bytes. Bytes past the body are ignored.
  if (in.size() < body_start + *content_length) return ParseOutcome::kIncomplete;
  reply->body.assign(in.substr(body_start, *content_length));
  return ParseOutcome::kComplete;
}

// An HTTP/1.1 request with no Connection header, so the server is not asked to close after
// replying. The Host header is required by HTTP/1.1 and its value here is arbitrary.
std::string GetRequest(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// ---- Client connections: non-blocking sockets driven by poll ----------------

enum class Stage { kIdle, kConnecting, kSending, kReading, kDone, kFailed };

// One client request on its own socket. Drive compares stages with >=, so the enumerators must
// stay in the order kIdle, kConnecting, kSending, kReading, kDone, and reached() treats kFailed
// separately.
struct Conn {
  int fd = -1;
  Stage stage = Stage::kIdle;
  std::string out;
  // The bytes of `out` already sent, so a send cut short by EAGAIN resumes from here on the next
  // POLLOUT.
  size_t sent = 0;
  // Every byte received so far. ParseReply reads it whole again after each read.
  std::string in;
  HttpReply reply;
  // `started` is set in StartConnect and `finished` when the reply parses complete. Their
  // difference is the connect-to-reply latency every table prints.
  Clock::time_point started;
  Clock::time_point finished;
  std::string error;

  Conn() = default;
  explicit Conn(std::string request) : out(std::move(request)) {}
  // The constructor starts with fd -1 and then move-assigns, so the source ends holding -1 and its
  // destructor closes nothing. Vector growth during emplace_back relies on this.
  Conn(Conn&& other) noexcept { *this = std::move(other); }
  Conn& operator=(Conn&& other) noexcept {
    // The descriptor is swapped rather than copied, so each socket has exactly one owner. The
    // source receives this object's old fd and closes it when it is destroyed.
    std::swap(fd, other.fd);
    stage = other.stage;
    out = std::move(other.out);
    sent = other.sent;
    in = std::move(other.in);
    reply = std::move(other.reply);
    started = other.started;
    finished = other.finished;
    error = std::move(other.error);
    return *this;
  }
  // Destroying a Conn closes its socket. Clearing a vector of Conns therefore closes every
  // connection in it.
  ~Conn() { Close(); }

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Fail records the reason and closes the socket. Drive then counts the connection as reached and
  // stops polling it.
  void Fail(std::string why) {
    error = std::move(why);
    stage = Stage::kFailed;
    Close();
  }
  bool Settled() const { return stage == Stage::kDone || stage == Stage::kFailed; }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A non-blocking connect. Over loopback it may finish at once (kSending), or report EINPROGRESS
// (kConnecting, with completion later shown as POLLOUT). Any other error fails the Conn.
void StartConnect(Conn& conn, uint16_t port) {
  conn.started = Clock::now();
  conn.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (conn.fd < 0) return conn.Fail("socket: " + ErrnoText(errno));
  const sockaddr_in address = Loopback(port);
  if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    conn.stage = Stage::kSending;
  } else if (errno == EINPROGRESS) {
    conn.stage = Stage::kConnecting;
  } else {
    conn.Fail("connect: " + ErrnoText(errno));
  }
}

// Connecting and sending both wait for writability, and only reading waits for input. Idle and
// settled Conns are never polled.
short WantedEvents(const Conn& conn) {
  return conn.stage == Stage::kReading ? POLLIN : POLLOUT;
}

// Moves `conn` on as far as it goes without waiting.
void Advance(Conn& conn, short revents) {
  if (conn.stage == Stage::kConnecting) {
    // A finished connect shows as POLLOUT, or as an error or hangup. SO_ERROR then tells success
    // from failure.
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return conn.Fail("connect: " + ErrnoText(error));
    conn.stage = Stage::kSending;
  }
  if (conn.stage == Stage::kSending) {
    // Sends until the request is out or the socket buffer is full. An empty request, like the
    // startup probe's, goes straight to kReading.
    while (conn.sent < conn.out.size()) {
      const ssize_t n = ::send(conn.fd, conn.out.data() + conn.sent, conn.out.size() - conn.sent,
                               MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) return conn.Fail("send: " + ErrnoText(errno));
      conn.sent += static_cast<size_t>(n);
    }
    conn.stage = Stage::kReading;
    return;  // the reply cannot be there yet; wait for POLLIN
  }
  // Reads until EAGAIN so that everything already buffered is parsed in one pass.
  if (conn.stage == Stage::kReading && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return conn.Fail("recv: " + ErrnoText(errno));
      // A close before a complete reply is a failure. After kDone the socket is no longer polled,
      // so a later close by the server goes unseen.
      if (n == 0) return conn.Fail("connection closed before the reply was complete");
      conn.in.append(buffer, static_cast<size_t>(n));
    }
    switch (ParseReply(conn.in, &conn.reply)) {
      case ParseOutcome::kIncomplete:
        return;
      case ParseOutcome::kBad:
        // The error text carries the first 80 received bytes for diagnosis.
        return conn.Fail("unreadable reply: " + conn.in.substr(0, 80));
      case ParseOutcome::kComplete:
        conn.finished = Clock::now();
        conn.stage = Stage::kDone;
        return;
    }
  }
}

// Drives every connection until it has reached at least `target` (kReading:
// the request is sent; kDone: the reply is in) or failed, starting idle ones
// as long as fewer than `window` are being worked on. Returns false when the
// deadline passed first.
bool Drive(std::span<Conn> conns, uint16_t port, Stage target, Clock::time_point deadline,
           size_t window = SIZE_MAX) {
  // A failed Conn counts as reached so the loop stops waiting on it. Because of the enum order,
  // kDone also satisfies a kReading target.
  auto reached = [target](const Conn& c) { return c.stage == Stage::kFailed || c.stage >= target; };
  size_t next_idle = 0;
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  for (;;) {
    size_t active = 0;
    // Counts Conns that have started but not yet reached the target. With the default window of
    // SIZE_MAX, every idle Conn starts on the first pass.
    for (const Conn& c : conns) active += c.stage != Stage::kIdle && !reached(c) ? 1 : 0;
    while (active < window && next_idle < conns.size()) {
      Conn& c = conns[next_idle++];
      // Conns that an earlier Drive already started, such as the slow ones driven first to
      // kReading and then to kDone, are skipped here but still polled below.
      if (c.stage != Stage::kIdle) continue;
      StartConnect(c, port);
      // Called with revents 0: a Conn already in kSending sends at once, while one in kConnecting
      // waits for poll.
      Advance(c, 0);  // a connect that finished at once sends straight away
      if (!reached(c)) ++active;
    }
    fds.clear();
    polled.clear();
    for (Conn& c : conns) {
      if (c.stage == Stage::kIdle || reached(c)) continue;
      fds.push_back(pollfd{c.fd, WantedEvents(c), 0});
      polled.push_back(&c);
    }
    // Finishes when nothing is left to poll and every idle Conn has been started.
    if (fds.empty() && next_idle >= conns.size()) return true;
    const auto left = deadline - Clock::now();
    if (left <= 0s) return false;
    // Waits at most 100 ms and at most the time left, rounded up so that a 0.3 ms remainder waits
    // 1 ms instead of spinning at 0. The deadline is checked again after every wait.
    const int wait_ms = static_cast<int>(
        std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 100));
    // EINTR just loops again. Any other poll error throws, since the measurement cannot go on.
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      throw Failure("poll: " + ErrnoText(errno));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // polled[i] pairs with fds[i] because both were filled in the same loop, and the span never
      // reallocates, so the pointers stay valid.
      if (fds[i].revents != 0) Advance(*polled[i], fds[i].revents);
    }
  }
}

// A single request on a new connection, timed from connect to full reply.
struct TimedReply {
  HttpReply reply;
  double ms = 0;
};

// Throws when there is no reply within `limit` or the connection fails. It does not check the
// status, which is left to the callers' Expect functions.
TimedReply TimedGet(uint16_t port, std::string_view path, std::chrono::seconds limit) {
  Conn conn(GetRequest(path));
  const Clock::time_point deadline = Clock::now() + limit;
  if (!Drive(std::span(&conn, 1), port, Stage::kDone, deadline)) {
    throw Failure("GET " + std::string(path) + ": no reply within " +
                  std::to_string(limit.count()) + " s");
  }
  if (conn.stage == Stage::kFailed) throw Failure("GET " + std::string(path) + ": " + conn.error);
  // The time runs from socket creation to the moment the reply parsed complete.
  return TimedReply{std::move(conn.reply), MsSince(conn.started, conn.finished)};
}

// ---- The service process ----------------------------------------------------

uint16_t FreePort() {
  // Binds port 0, reads back the port the kernel chose, and closes the socket, then hands that
  // number to the service's -p argument.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failure("socket: " + ErrnoText(errno));
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int error = errno;
    ::close(fd);
    throw Failure("finding a free port: " + ErrnoText(error));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A numeric field ("VmRSS:", "Threads:") of /proc/<pid>/status; -1 if absent.
long StatusField(pid_t pid, std::string_view field) {
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(std::string(field) + ":");
  if (at == std::string::npos) return -1;
  // strtol skips the tab and spaces after the colon. For example, "VmRSS:\t  5120 kB" gives 5120
  // (kB), while Threads is a plain count.
  return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

// Counts the entries of /proc/<pid>/fd, which includes every descriptor the service holds and not
// only its sockets. Any error gives -1.
long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

// lookupd running in `dir`, its standard output and error going to
// `dir`/lookupd.log. Stopped (SIGTERM, then SIGKILL) on destruction.
class Service {
 public:
  Service(const std::string& binary, const std::string& dir) : port_(FreePort()) {
    log_path_ = dir + "/lookupd.log";
    const std::string port_text = std::to_string(port_);
    // The parent's PID is taken before fork, so the child can tell whether its parent is already
    // gone.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw Failure("fork: " + ErrnoText(errno));
    if (pid_ == 0) {
      // The service goes away with this program, even if it is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // PR_SET_PDEATHSIG only covers a parent that dies after the call. If getppid already
      // differs, the parent died earlier and the child leaves with 126.
      if (::getppid() != parent) ::_exit(126);
      // The log is truncated for each start. The service runs in `dir`, where MakeDatabase put
      // sqlite-test/data.db, with stdin from /dev/null and stdout and stderr to the log.
      const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_RDONLY);
      if (log < 0 || null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execl(binary.c_str(), binary.c_str(), "-p", port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The constructor returns only once a connection to the port succeeds, so no measurement
    // starts before the service listens.
    try {
      WaitUntilAccepting();
    } catch (...) {
      Stop();  // the destructor does not run for a constructor that throws
      throw;
    }
  }
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

  // SIGTERM, bounded wait, SIGKILL if it has not ended. Returns how it ended.
  std::string Stop() {
    // pid_ is -1 after a Stop or after the child ended during startup, so a second Stop, such as
    // the destructor's after an explicit one, does nothing.
    if (pid_ <= 0) return "not running";
    ::kill(pid_, SIGTERM);
    const Clock::time_point deadline = Clock::now() + kStopLimit;
    int status = 0;
    std::string how;
    for (;;) {
      // Checks every 10 ms without blocking until the child is reaped or kStopLimit passes.
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (got < 0) {
        how = "waitpid: " + ErrnoText(errno);
        break;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        how = "did not end on SIGTERM within 5 s; killed";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (how.empty()) {
      // For example, a normal exit(0) reads "exited with status 0", and an unhandled SIGTERM reads
      // "ended by signal 15".
      how = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    // Marked as stopped so the destructor never signals a PID that may since have been reused.
    pid_ = -1;
    return how;
  }

 private:
  void WaitUntilAccepting() {
    const Clock::time_point deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
      int status = 0;
      // A child that already exited, for example with 127 after a failed execl, is reaped here.
      // pid_ is cleared so the Stop in the constructor's catch does nothing, and the log goes into
      // the error.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw Failure("lookupd ended before serving; its log:\n" + ReadText(log_path_));
      }
      // A probe with an empty request: reaching kReading only means the connect succeeded. Each
      // attempt is limited to 200 ms and to the overall deadline.
      Conn probe;
      if (Drive(std::span(&probe, 1), port_, Stage::kReading,
                std::min(deadline, Clock::now() + 200ms)) &&
          probe.stage == Stage::kReading) {
        return;  // connected (and "sent" an empty request); the probe closes
      }
      // Pauses 20 ms before the next attempt, for example while connects are still refused.
      std::this_thread::sleep_for(20ms);
    }
    throw Failure("lookupd did not accept connections on port " + std::to_string(port_) +
                  " within 10 s");
  }

  // port_ is declared first and set in the initializer list, so it is known before fork and can go
  // into the child's arguments.
  uint16_t port_;
  pid_t pid_ = -1;
  std::string log_path_;
};

// ---- Databases --------------------------------------------------------------

std::string SqlQuote(std::string_view text) {
  // Single quotes are doubled, so it's becomes 'it''s', making the tip path a valid SQL string
  // literal.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// sqlite-test/data.db under `dir` with `rows` accounts: row 1 has the guid
// "first", row i > 1 the guid "guid-<i>". Every row points at one small tip
// file. One statement, one transaction.
void MakeDatabase(const std::string& dir, int rows) {
  std::filesystem::create_directories(dir + "/sqlite-test");
  const std::string tip_path = dir + "/tip.txt";
  if (!harness::WriteFile(tip_path, "a small tip\n")) throw Failure("cannot write " + tip_path);
  // The recursive CTE counts i from 1 to `rows`, and a single INSERT inside BEGIN/COMMIT fills the
  // table. With rows = 3 the guids are first, guid-2 and guid-3.
  const std::string sql =
      std::string(harness::kAccountTableSql) +
      ";\nBEGIN;\n"
      "INSERT INTO account\n"
      "  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ")\n"
      "  SELECT i, 'name ' || i, CASE WHEN i = 1 THEN 'first' ELSE 'guid-' || i END,\n"
      "         1, 1700000000, 1900000000, 'tip text', " + SqlQuote(tip_path) +
      ", 'text', 1.5, 'wx' || i FROM n;\n"
      "COMMIT;";
  // ExecSql's result is treated as error text, and an empty one means success.
  const std::string error = harness::ExecSql(dir + "/sqlite-test/data.db", sql);
  if (!error.empty()) throw Failure("building the database: " + error);
}

void ExpectFirstRecord(const HttpReply& reply, std::string_view what) {
  // Matches the substring "guid":"first" in the body instead of parsing the JSON.
  if (reply.status != 200 || reply.body.find("\"guid\":\"first\"") == std::string::npos) {
    throw Failure(std::string(what) + ": expected the record of guid \"first\", got status " +
                  std::to_string(reply.status) + " body \"" + reply.body.substr(0, 120) + "\"");
  }
}

void ExpectEmpty200(const HttpReply& reply, std::string_view what) {
  // A guid with no row, as well as GET /, is expected to give status 200 with an empty body.
  if (reply.status != 200 || !reply.body.empty()) {
    throw Failure(std::string(what) + ": expected an empty 200, got status " +
                  std::to_string(reply.status) + " with " + std::to_string(reply.body.size()) +
                  " body bytes");
  }
}

// ---- A. Slow lookups do not hold up others ----------------------------------

bool RunSlowVersusFast(const std::string& binary) {
  std::printf("A. Slow lookups vs. a fast one: %d rows, %d slow connections per round\n",
              kBigTableRows, kSlowPerRound);
  harness::TempDir dir;
  const Clock::time_point build_start = Clock::now();
  MakeDatabase(dir.path(), kBigTableRows);
  std::printf("   database built in %.0f ms\n", MsSince(build_start, Clock::now()));

  // The service starts only after the database is complete, so every lookup sees all 1,000,000
  // rows.
  Service service(binary, dir.path());

  // One uncontested full scan, printed as a baseline next to the fast latency.
  const TimedReply solo = TimedGet(service.port(), "/id=missing", 30s);
  ExpectEmpty200(solo.reply, "GET /id=missing alone");
  std::printf("   full scan alone (GET /id=missing): %.1f ms\n\n", solo.ms);

  std::printf("   %-6s %-20s %-26s %s\n", "round", "fast GET /id=first",
              "slow in flight when done", "slow replies done (from connect)");
  double worst = 0;
  bool all_in_flight = true;
  for (int round = 1; round <= kRounds; ++round) {
    // One deadline covers sending the slow requests, the fast request and the slow replies of the
    // round.
    const Clock::time_point deadline = Clock::now() + kRoundLimit;
    std::vector<Conn> slow;
    for (int i = 0; i < kSlowPerRound; ++i) slow.emplace_back(GetRequest("/id=missing"));
    // The slow Conns are driven only to kReading: their requests are sent and their replies left
    // pending, so they are in flight while the fast request runs.
    if (!Drive(slow, service.port(), Stage::kReading, deadline)) {
      throw Failure("round " + std::to_string(round) + ": slow requests not sent in time");
    }
    for (const Conn& c : slow) {
      if (c.stage == Stage::kFailed) throw Failure("slow request: " + c.error);
    }
    std::this_thread::sleep_for(kInFlightPause);

    // Only the fast Conn is polled here. Any slow reply that arrives meanwhile waits in its socket
    // buffer and is seen by the zero-timeout poll below.
    Conn fast(GetRequest("/id=first"));
    if (!Drive(std::span(&fast, 1), service.port(), Stage::kDone, deadline) ||
        fast.stage != Stage::kDone) {
      throw Failure("round " + std::to_string(round) + ": fast request: " +
                    (fast.error.empty() ? "no reply in time" : fast.error));
    }
    ExpectFirstRecord(fast.reply, "fast request");
    const double fast_ms = MsSince(fast.started, fast.finished);

    // Has any slow reply (or any byte of one) arrived by now?
    std::vector<pollfd> fds;
    // A zero-timeout poll marks a socket with any byte, error or hangup. Only revents of 0 count
    // as still in flight, so if 1 of 8 has data the round shows 7/8 and the goal is missed.
    for (const Conn& c : slow) fds.push_back(pollfd{c.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 0);
    const long in_flight = std::count_if(fds.begin(), fds.end(),
                                         [](const pollfd& p) { return p.revents == 0; });

    // The slow Conns are past kIdle, so this Drive only polls them until their replies are
    // complete.
    if (!Drive(slow, service.port(), Stage::kDone, deadline)) {
      throw Failure("round " + std::to_string(round) + ": slow replies not in within 30 s");
    }
    // Starts at 1e300 so the first slow time always replaces it.
    double first_slow = 1e300;
    double last_slow = 0;
    for (const Conn& c : slow) {
      if (c.stage != Stage::kDone) throw Failure("slow request: " + c.error);
      ExpectEmpty200(c.reply, "slow request");
      // Slow times are measured from their own connect, so they include kInFlightPause and the
      // whole fast request.
      first_slow = std::min(first_slow, MsSince(c.started, c.finished));
      last_slow = std::max(last_slow, MsSince(c.started, c.finished));
    }
    worst = std::max(worst, fast_ms);
    // Every round must have all 8 slow requests unanswered; a single miss makes the goal fail.
    all_in_flight = all_in_flight && in_flight == kSlowPerRound;
    char fast_text[32];
    char flight_text[32];
    std::snprintf(fast_text, sizeof fast_text, "%.2f ms", fast_ms);
    std::snprintf(flight_text, sizeof flight_text, "%ld/%d", in_flight, kSlowPerRound);
    std::printf("   %-6d %-20s %-26s %.0f .. %.0f ms\n", round, fast_text, flight_text,
                first_slow, last_slow);
  }
  const bool met = worst <= kFastGoalMs && all_in_flight;
  std::printf("\n   max fast latency %.2f ms (full scan alone %.1f ms)\n", worst, solo.ms);
  std::printf("   within %.0f ms: %s; all slow lookups still in flight: %s\n", kFastGoalMs,
              worst <= kFastGoalMs ? "yes" : "NO", all_in_flight ? "yes" : "NO");
  // Stopped explicitly so that how it ended is printed. The destructor then finds nothing to stop.
  std::printf("   service stop: %s\n\n", service.Stop().c_str());
  return met;
}

// ---- B. Idle keep-alive connections are cheap -------------------------------

bool RunIdleConnections(const std::string& binary, rlim_t hard_limit) {
  std::printf("B. Idle keep-alive connections: %d connections, each after one GET /\n",
              kIdleConnections);
  harness::TempDir dir;
  // A small table is enough, since only the row of guid "first" is looked up here.
  MakeDatabase(dir.path(), 100);
  Service service(binary, dir.path());
  const pid_t pid = service.pid();

  // Reads the service's own limits to print the "Max open files" line it inherited, or "?" when
  // that line is not found.
  const std::string limits = ReadText("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max open files");
  std::printf("   RLIMIT_NOFILE hard limit %llu (raised soft limit to it; the service inherits:"
              " \"%s\")\n",
              static_cast<unsigned long long>(hard_limit),
              at == std::string::npos ? "?" : limits.substr(at, limits.find('\n', at) - at).c_str());

  // Warm up, so the baseline holds what any first request sets up.
  ExpectEmpty200(TimedGet(service.port(), "/", 10s).reply, "warm-up GET /");
  ExpectFirstRecord(TimedGet(service.port(), "/id=first", 10s).reply, "warm-up lookup");
  // A pause before the baseline readings, so they are taken with the service at rest.
  std::this_thread::sleep_for(200ms);
  const long rss_before = StatusField(pid, "VmRSS");
  const long threads_before = StatusField(pid, "Threads");

  std::vector<Conn> idle;
  // Reserving avoids reallocation moves of 10,000 Conns while they are added.
  idle.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) idle.emplace_back(GetRequest("/"));
  const Clock::time_point setup_start = Clock::now();
  // Each Conn connects, sends GET /, reads the empty 200, and then keeps its socket open, because
  // kDone does not close. No more than 256 are being set up at a time.
  const bool in_time =
      Drive(idle, service.port(), Stage::kDone, setup_start + kIdleSetupLimit, kConnectWindow);
  const double setup_ms = MsSince(setup_start, Clock::now());
  long done = 0;
  std::string first_error;
  for (const Conn& c : idle) {
    if (c.stage == Stage::kDone && c.reply.status == 200 && c.reply.body.empty()) {
      ++done;
    } else if (first_error.empty()) {
      first_error = c.stage == Stage::kFailed ? c.error : "no empty 200 in time";
    }
  }
  std::printf("   %ld/%d connections answered and held open, in %.0f ms%s%s\n", done,
              kIdleConnections, setup_ms, first_error.empty() ? "" : "; first problem: ",
              first_error.c_str());
  // A connection that was not set up is a failure of the measurement (exit 1), not a missed goal.
  if (!in_time || done != kIdleConnections) throw Failure("not every idle connection was set up");

  // A pause before counting descriptors and memory, so the service has taken in the last
  // connections.
  std::this_thread::sleep_for(500ms);
  const long descriptors = OpenDescriptors(pid);
  // A new lookup must still be answered while the 10,000 connections stay open.
  const TimedReply check = TimedGet(service.port(), "/id=first", 10s);
  ExpectFirstRecord(check.reply, "lookup with the idle connections open");
  const long rss_after = StatusField(pid, "VmRSS");
  const long threads_after = StatusField(pid, "Threads");

  idle.clear();  // closes every connection
  std::this_thread::sleep_for(500ms);
  // This reading is only printed and takes no part in the goal.
  const long rss_closed = StatusField(pid, "VmRSS");

  // The VmRSS difference is in kB, so it is multiplied by 1024 and divided by the connection
  // count. A shrink gives a negative value, which meets the goal.
  const double per_connection =
      static_cast<double>(rss_after - rss_before) * 1024.0 / kIdleConnections;
  std::printf("   service descriptors open with the connections held: %ld\n", descriptors);
  std::printf("   fresh GET /id=first with them open: %.2f ms\n\n", check.ms);
  std::printf("   %-34s %12s %8s\n", "service", "VmRSS", "threads");
  std::printf("   %-34s %9ld kB %8ld\n", "before the connections", rss_before, threads_before);
  const std::string with_text = "with " + std::to_string(kIdleConnections) + " idle connections";
  std::printf("   %-34s %9ld kB %8ld\n", with_text.c_str(), rss_after, threads_after);
  std::printf("   %-34s %9ld kB\n", "after closing them", rss_closed);
  std::printf("   %-34s %9.0f bytes\n", "difference per idle connection", per_connection);
  std::printf("   within ~10 KB per connection: %s\n", per_connection <= kBytesPerConnectionGoal
                                                           ? "yes" : "NO");
  std::printf("   service stop: %s\n", service.Stop().c_str());
  return per_connection <= kBytesPerConnectionGoal;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef LOOKUPD_BINARY
  // The build may supply a default binary, and a command-line argument overrides it.
  std::string binary = LOOKUPD_BINARY;
#else
  std::string binary;
#endif
  if (argc > 1) binary = argv[1];
  // Accepts at most one argument, and a binary from either source is required.
  if (binary.empty() || argc > 2) {
    std::fprintf(stderr, "usage: %s path/to/lookupd\n", argc > 0 ? argv[0] : "http_concurrency");
    return 1;
  }
  // Made absolute because the child changes into the temporary directory before execl, where a
  // relative path would resolve differently.
  binary = std::filesystem::absolute(binary).string();
  if (::access(binary.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: not an executable file\n", binary.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // Room for 10,000 sockets here and, inherited, in the service.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // 10,000 sockets plus 64 spare for the other descriptors of this program or the service.
  const rlim_t needed = kIdleConnections + 64;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed) {
    std::fprintf(stderr, "RLIMIT_NOFILE hard limit %llu is below the %llu needed\n",
                 static_cast<unsigned long long>(files.rlim_max),
                 static_cast<unsigned long long>(needed));
    return 1;
  }
  // Raises the soft limit to the hard one. The forked service inherits it along with this
  // process's other limits.
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    std::fprintf(stderr, "setrlimit: %s\n", std::strerror(errno));
    return 1;
  }

  std::printf("lookupd: %s\n\n", binary.c_str());
  // Both measurements run even when A misses its goal. Only a Failure or another exception cuts
  // the run short, giving the exit statuses 0, 2 or 1.
  try {
    const bool a = RunSlowVersusFast(binary);
    const bool b = RunIdleConnections(binary, files.rlim_max);
    return a && b ? 0 : 2;
  } catch (const std::exception& failure) {
    // stdout is flushed first, so the table printed so far appears before the failure line when
    // both go to one terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "FAILED: %s\n", failure.what());
    return 1;
  }
}
