// Helpers for tests that drive the built lookupd binary from outside: start
// it in a directory, wait for it to serve, stop it, read what it logged, and
// talk raw HTTP to it over TCP; and the two accounts several suites look up.
//
// Every wait here is bounded, so a broken service fails a test instead of
// hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/test_db.h"

namespace blackbox {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kWaitLimit{5000};

// The time zone the service runs in: eight hours east of UTC, so that a
// local time never passes for GMT (or the other way round).
inline constexpr const char* kServiceTimeZone = "<+08>-8";
inline constexpr int64_t kServiceUtcOffsetSeconds = 8 * 3600;

// How a process ended, as waitpid reported it.
struct ExitInfo {
  bool exited = false;  // ended through exit; `code` is meaningful
  int code = -1;
  int signal = 0;  // the signal that ended it, when !exited
};

// A port that nothing listens on right now (bound to port 0, read, closed).
// Anyone may take it before the caller does: StartOnFreePort copes with that.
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

// One run of the binary. Standard output and standard error go to files in
// a scratch directory of its own, not in the working directory.
class ServiceProcess {
 public:
  // Starts `binary` with argv[0] = `argv0` and the arguments `args`, in
  // `working_dir`. Check started() before anything else.
  ServiceProcess(const std::string& working_dir, const std::vector<std::string>& args,
                 const std::string& argv0 = LOOKUPD_BINARY,
                 const std::string& binary = LOOKUPD_BINARY);
  // Stops the process if it still runs.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits (up to 30 s: an instrumented binary on a loaded machine can be
  // slow to start) until the start line for `port` is logged, this process
  // listens on the port, and the port accepts connections. Returns an empty
  // text on success, else what went wrong.
  std::string WaitUntilServing(uint16_t port);

  // Waits for the process to end by itself (bounded); nothing when it did
  // not end in time (it is then killed).
  std::optional<ExitInfo> WaitForExit(std::chrono::milliseconds limit = kWaitLimit);

  // SIGTERM, then waits; nothing when it did not end in time.
  std::optional<ExitInfo> Stop();

  bool running();

  // Empty when the process is still running after a short grace period (a
  // crash in progress shows up within it); else how it ended and what it
  // wrote to standard error.
  std::string StillRunning();

  std::string Stdout() const;
  std::string Stderr() const;

  // The logged messages, each without its "YYYY/MM/DD HH:MM:SS " prefix and
  // newline. Adds a test failure for any line without that prefix.
  std::vector<std::string> LogMessages() const;
  // The messages logged after the first `mark` ones.
  std::vector<std::string> LogMessagesSince(size_t mark) const;

  // Waits (bounded) until a message equal to `message` has been logged
  // after the first `mark` ones.
  bool WaitForLogMessage(const std::string& message, size_t mark = 0) const;

 private:
  testsupport::TempDir scratch_;  // holds the output files
  std::string working_dir_;       // canonical
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<ExitInfo> exit_;
};

// The arguments that make the service listen on `port`.
std::vector<std::string> PortArguments(uint16_t port);

// A service started on a port that FreePort drew, once it serves there.
struct StartedService {
  std::unique_ptr<ServiceProcess> process;  // null when no port could be drawn
  uint16_t port = 0;
  std::string error;  // empty when it serves
};

// Starts `binary` in `working_dir` with the arguments `arguments(port)` on a
// port that FreePort draws, and waits until it serves there. The port can
// be taken between the draw and the service's bind, by a test running
// beside this one or by a client's outgoing connection: the service then
// ends with "address already in use", and another port is drawn, a few
// times at most.
StartedService StartOnFreePort(
    const std::string& working_dir,
    const std::function<std::vector<std::string>(uint16_t)>& arguments = PortArguments,
    const std::string& argv0 = LOOKUPD_BINARY, const std::string& binary = LOOKUPD_BINARY);

// prlimit, which starts the service under a descriptor limit; tests that
// need one skip when the machine lacks it.
inline constexpr const char* kPrlimit = "/usr/bin/prlimit";

// StartOnFreePort under prlimit, with the descriptor limit `nofile`
// ("soft:hard").
StartedService StartOnFreePortWithDescriptorLimit(const std::string& working_dir,
                                                  const std::string& nofile);

// A fresh working directory with sqlite-test/data.db and some files, and
// the service serving there on a free port: one per test suite is enough
// for most tests.
class ServiceUnderTest {
 public:
  // `sql` makes the database (an empty file when `sql` is empty); `files`
  // are (path relative to the directory, bytes).
  ServiceUnderTest(const std::string& sql,
                   const std::vector<std::pair<std::string, std::string>>& files);
  ServiceUnderTest(const ServiceUnderTest&) = delete;
  ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

  // Empty when the service serves; else what went wrong.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  ServiceProcess& process() { return *process_; }
  // The number of messages logged so far, to pass to LogMessagesSince.
  size_t LogMark() const { return process_->LogMessages().size(); }

 private:
  testsupport::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServiceProcess> process_;
  std::string error_;
};

// Two accounts on the account table: "abc" (Ann, tip file tip.txt) and
// "big" (Big, tip file big.txt). Each suite writes the tip files itself, so
// "big" can be as large as its runs need.
inline const std::string kTwoAccountsSql =
    std::string(testsupport::kAccountTableSql) +
    ";INSERT INTO account VALUES"
    " (1, 'Ann', 'abc', 1, 0, 0, 't', 'tip.txt', 'f', 2.5, 'w'),"
    " (2, 'Big', 'big', 1, 0, 0, 't', 'big.txt', 'f', 1.5, 'w')";

// What a lookup of "abc" answers when tip.txt holds "hi\n" ("aGkK").
inline const std::string kAnnRecord =
    R"({"id":1,"name":"Ann","guid":"abc","enable":true,"tip_text":"t","tip_data":"aGkK",)"
    R"("tip_format":"f","coffee":2.5,"wechat":"w","remain_time":99999999999})";

// The result of running the binary to its end: for the runs that never
// serve (usage, errors).
struct FinishedRun {
  ExitInfo exit;
  bool ended = false;  // false: it had to be killed
  std::string out;
  std::string err;
};
FinishedRun RunToExit(const std::string& working_dir, const std::vector<std::string>& args,
                      const std::string& argv0 = LOOKUPD_BINARY);

// The log lines in `text`, each without its "YYYY/MM/DD HH:MM:SS " prefix
// and newline; a line still being written (no newline yet) is left out.
// Adds a test failure for any line without that prefix, unless told not to
// (then such a line is kept whole).
std::vector<std::string> LogMessagesOf(const std::string& text, bool report_malformed = true);

// One parsed HTTP reply.
struct HttpReply {
  std::string status_line;  // without CRLF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;                   // decoded when chunked
  std::vector<size_t> chunk_sizes;    // when chunked, without the last 0
  std::string raw;                    // the bytes as received

  // The value of the header `name` (any case), if present exactly once;
  // nothing when absent. Adds a test failure when it repeats.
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

// Reads the whole file at `path` (empty when it cannot be read).
std::string ReadFileText(const std::string& path);

}  // namespace blackbox
