// The built lookupd binary run from outside, for the black-box tests and the
// benchmarks: start it in a directory, wait for it to serve, stop it by its
// PID, read what it logged.
//
// Every wait here is bounded, so a broken service fails a test instead of
// hanging it. LOOKUPD_BINARY (set by the build) is the binary's path.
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

#include "testing/http_client.h"
#include "testing/loopback.h"
#include "testing/test_db.h"

namespace harness {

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

// Where a run's standard error goes: a file that Stderr() reads, or
// /dev/null for a long benchmark whose log would only fill the disk (then
// WaitUntilServing cannot look for the start line and Stderr() is empty).
enum class Log { kKeep, kDiscard };

// One run of the binary. Standard output and standard error go to files in
// a scratch directory of its own, not in the working directory.
class ServiceProcess {
 public:
  // Starts `binary` with argv[0] = `argv0` and the arguments `args`, in
  // `working_dir`. Check started() before anything else.
  ServiceProcess(const std::string& working_dir, const std::vector<std::string>& args,
                 const std::string& argv0 = LOOKUPD_BINARY,
                 const std::string& binary = LOOKUPD_BINARY, Log log = Log::kKeep);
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
  // newline. Reports a problem (problem.h) for any line without that prefix.
  std::vector<std::string> LogMessages() const;
  // The messages logged after the first `mark` ones.
  std::vector<std::string> LogMessagesSince(size_t mark) const;

  // Waits (bounded) until a message equal to `message` has been logged
  // after the first `mark` ones.
  bool WaitForLogMessage(const std::string& message, size_t mark = 0) const;

 private:
  TempDir scratch_;  // holds the output files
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
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServiceProcess> process_;
  std::string error_;
};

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
// Reports a problem (problem.h) for any line without that prefix, unless
// told not to (then such a line is kept whole).
std::vector<std::string> LogMessagesOf(const std::string& text, bool report_malformed = true);

// Reads the whole file at `path` (empty when it cannot be read).
std::string ReadFileText(const std::string& path);

}  // namespace harness
