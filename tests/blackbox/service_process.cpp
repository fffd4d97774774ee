// The process and socket helpers of the black-box tests.

#include "tests/blackbox/service_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// The process environment, which the service child inherits with its TZ entry replaced.
extern char** environ;

namespace blackbox {
namespace {

using std::chrono::milliseconds;

// How long each wait loop below sleeps between checks of the child, its output or a socket.
constexpr milliseconds kPollStep{5};

// Only numeric addresses are accepted, an IPv4 form first and then an IPv6 form, so a name such as
// "localhost" gives false. The storage is zeroed first so that unset fields, such as the IPv6 flow
// info and scope id, are zero.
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
// when IPv6 works, else 0.0.0.0. -1 on failure.
int BindAnyAddress(uint16_t port) {
  // The IPv6 socket is tried first because, with IPV6_V6ONLY off, one bind to [::] also covers
  // IPv4, so a single socket occupies the port for both families.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    // A port already in use is reported as failure at once; only other IPv6 failures, such as a
    // host without IPv6, fall through to the IPv4 socket.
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

// Returns a connected blocking socket, or -1 when the host is not a numeric address or the connect
// fails; the caller owns the descriptor.
int ConnectTo(const std::string& host, uint16_t port) {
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

// A status that is neither a normal exit nor a signal, such as a stop, leaves both fields as
// ExitInfo initializes them.
ExitInfo DecodeStatus(int status) {
  ExitInfo info;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signal = WTERMSIG(status);
  }
  return info;
}

// The sockets listening on `port` on this machine, as /proc/PID/fd names
// them ("socket:[INODE]"), from /proc/net/tcp6 and /proc/net/tcp.
std::set<std::string> ListenersOn(uint16_t port) {
  std::set<std::string> listeners;
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    // The header row is read and dropped before the data rows are parsed.
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // The local address field is HEXADDR:HEXPORT, so the port is taken after the last colon and
      // parsed as hex; for example, port 8080 appears as 1F90.
      const size_t colon = local.rfind(':');
      constexpr const char* kListen = "0A";
      // Rows that could not be parsed in full, and sockets in any state other than listening, are
      // skipped.
      if (!fields || state != kListen || colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      listeners.insert("socket:[" + inode + "]");
    }
  }
  return listeners;
}

// Whether process `pid` holds one of the sockets listening on `port`, and
// not merely some other process.
bool ListensOn(pid_t pid, uint16_t port) {
  // An empty set means no process listens on the port at all, so the /proc scan below is not
  // needed.
  const std::set<std::string> listeners = ListenersOn(port);
  if (listeners.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  // The directory cannot be opened once the process has ended and been reaped, so a gone process
  // counts as not listening.
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (entry->d_name[0] == '.') continue;
    char target[64];
    // readlink does not add a terminating NUL, so only the returned length is used to build the
    // name; 63 bytes are enough for a name of the form "socket:[INODE]".
    const ssize_t length =
        ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    if (length > 0 && listeners.count(std::string(target, static_cast<size_t>(length))) > 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The local port of the bound socket `fd`; 0 when it cannot be read.
uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // The family read back decides which structure holds the port, since the socket may be either
  // IPv6 or IPv4 (see BindAnyAddress).
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The result is clamped at 0, so a poll given a deadline that has passed returns at once instead
// of blocking.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
  // which it does not accept.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// A missing or unreadable file gives an empty string.
std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream all;
  all << file.rdbuf();
  return all.str();
}

// Binding port 0 lets the kernel choose an unused port, which is read back and then released.
// Nothing keeps it reserved after the close, so another process may take it first; StartOnFreePort
// retries for that reason.
uint16_t FreePort() {
  const int fd = BindAnyAddress(0);
  if (fd < 0) return 0;
  const uint16_t port = BoundPort(fd);
  ::close(fd);
  return port;
}

// Binds port 0 on ::1, so the check succeeds only when the IPv6 loopback can actually be used.
bool Ipv6LoopbackAvailable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// listen is needed so that the port is held by a real listener and shows up as one in /proc/net;
// on any failure fd_ is -1 and port() reports 0.
PortBlocker::PortBlocker(uint16_t port) : fd_(BindAnyAddress(port)) {
  if (fd_ >= 0 && ::listen(fd_, 4) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortBlocker::~PortBlocker() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t PortBlocker::port() const { return fd_ >= 0 ? BoundPort(fd_) : 0; }

// ---------------------------------------------------------------------------

ServiceProcess::ServiceProcess(const std::string& working_dir,
                               const std::vector<std::string>& args, const std::string& argv0,
                               const std::string& binary)
    : working_dir_(std::filesystem::canonical(working_dir).string()),
      out_path_(scratch_.path() + "/stdout"),
      err_path_(scratch_.path() + "/stderr") {

  // Everything the child needs is prepared before fork.
  std::vector<std::string> argv_text{argv0};
  // argv and envp point into the strings of argv_text and env_text, so those vectors must not
  // change after the pointers are taken; both are built before fork so that the child only calls
  // chdir, dup2, execve and _exit.
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  // Every inherited TZ entry is dropped, and exactly one TZ with kServiceTimeZone is appended, so
  // the service's local time does not depend on the test host.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TZ=", 3) != 0) env_text.emplace_back(*entry);
  }
  env_text.push_back(std::string("TZ=") + kServiceTimeZone);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The descriptors are opened with close-on-exec; dup2 onto 0, 1 and 2 clears that flag on the
  // copies, so the service keeps only its standard streams.
  const int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd >= 0 && err_fd >= 0 && null_fd >= 0) {
    // The child exits with 126 when it cannot change directory or redirect its streams, and with
    // 127 when execve fails; the parent cannot tell these from the service's own exit codes except
    // by value.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(working_dir_.c_str()) != 0 || ::dup2(null_fd, 0) < 0 ||
          ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
        ::_exit(126);
      }
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // The parent closes its copies whether or not fork ran; the child keeps its own.
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (null_fd >= 0) ::close(null_fd);
}

ServiceProcess::~ServiceProcess() {
  // Stop is skipped once an exit has been recorded, since the pid has then been reaped and could
  // belong to another process.
  if (started() && !exit_) Stop();
}

bool ServiceProcess::running() {
  if (!started() || exit_) return false;
  int status = 0;
  // WNOHANG makes this a poll: it returns the pid once the child has ended, 0 while it runs, and
  // -1 on error, which reads as not running without recording an exit.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // The decoded status is cached because the child can be reaped only once; later calls return
    // false from the check above.
    exit_ = DecodeStatus(status);
    return false;
  }
  return done == 0;
}

// Returns an empty string when the process is still alive after a 100 ms grace period; otherwise
// it returns a sentence giving the exit code or signal, followed by its standard error.
std::string ServiceProcess::StillRunning() {
  constexpr milliseconds kGrace{100};
  const auto deadline = Clock::now() + kGrace;
  while (running() && Clock::now() < deadline) std::this_thread::sleep_for(kPollStep);
  if (running()) return {};
  if (!exit_) return "the process did not start";
  return (exit_->exited ? "the process exited with status " + std::to_string(exit_->code)
                        : "the process was ended by signal " + std::to_string(exit_->signal)) +
         "; its standard error:\n" + Stderr();
}

// A start ends within milliseconds; the limits only catch one that never
// does. They are generous because an instrumented binary on a loaded machine
// once took over 5 s just to start.
constexpr milliseconds kStartLimit{30000};

std::string ServiceProcess::WaitUntilServing(uint16_t port) {
  if (!started()) return "the process did not start";
  const std::string start_line =
      "Listen On Port:" + std::to_string(port) + " pwd:" + working_dir_;
  const auto deadline = Clock::now() + kStartLimit;
  bool logged = false;
  while (Clock::now() < deadline) {
    if (!logged) {
      // false keeps this polling read from reporting malformed lines as test failures while stderr
      // may still be incomplete.
      for (const std::string& message : LogMessagesOf(Stderr(), false)) {
        logged = logged || message == start_line;
      }
    }
    // The start line comes before the bind, and another process may listen
    // on the port (a port from FreePort is anyone's): only this process's
    // own listener means that it serves.
    if (logged && ListensOn(pid_, port)) {
      // The running() check after the connect makes sure the process did not end between accepting
      // the connection and being counted as serving.
      const int fd = ConnectTo("127.0.0.1", port);
      if (fd >= 0) {
        ::close(fd);
        if (running()) return {};
      }
    }
    if (!running()) {
      return "the process ended before serving; its standard error:\n" + Stderr();
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return "not serving on port " + std::to_string(port) + " within " +
         std::to_string(kStartLimit.count()) + " ms (start line " +
         (logged ? "seen" : "not seen") + "); standard error:\n" + Stderr();
}

// Returns the exit only when it happened within the limit. After a timeout the process is killed
// and reaped, so the exit is recorded, but nullopt is still returned so that the caller can tell a
// timeout from an exit.
std::optional<ExitInfo> ServiceProcess::WaitForExit(milliseconds limit) {
  if (!started()) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  while (running() && Clock::now() < deadline) std::this_thread::sleep_for(kPollStep);
  if (exit_) return exit_;
  // Did not end in time: end it so that nothing outlives the test.
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) exit_ = DecodeStatus(status);
  return std::nullopt;
}

std::optional<ExitInfo> ServiceProcess::Stop() {
  if (!started()) return std::nullopt;
  // SIGTERM is sent only to a live child, and WaitForExit's own limit then applies before it falls
  // back to SIGKILL.
  if (running()) ::kill(pid_, SIGTERM);
  return WaitForExit();
}

std::string ServiceProcess::Stdout() const { return ReadFileText(out_path_); }

std::string ServiceProcess::Stderr() const { return ReadFileText(err_path_); }

std::vector<std::string> ServiceProcess::LogMessages() const {
  return LogMessagesOf(Stderr());
}

// Each complete line loses its timestamp prefix, 20 characters of the form YYYY/MM/DD HH:MM:SS and
// a space. Lines without that prefix are kept whole, so that message indexes stay aligned with
// line counts; they are reported as test failures only when report_malformed is set.
std::vector<std::string> LogMessagesOf(const std::string& all, bool report_malformed) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> messages;
  size_t begin = 0;
  // Only complete lines: a line being written has no newline yet.
  for (size_t end = all.find('\n'); end != std::string::npos;
       begin = end + 1, end = all.find('\n', begin)) {
    const std::string line = all.substr(begin, end - begin);
    std::smatch prefix;
    if (!std::regex_search(line, prefix, kPrefix)) {
      if (report_malformed) ADD_FAILURE() << "log line without a timestamp prefix: \"" << line << "\"";
      messages.push_back(line);
      continue;
    }
    messages.push_back(line.substr(prefix.length()));
  }
  return messages;
}

// mark is an index into LogMessages(), usually its earlier size, so only messages logged after it
// are returned; a mark at or past the end gives an empty list.
std::vector<std::string> ServiceProcess::LogMessagesSince(size_t mark) const {
  std::vector<std::string> messages = LogMessages();
  if (mark >= messages.size()) return {};
  return {messages.begin() + static_cast<std::ptrdiff_t>(mark), messages.end()};
}

// The do-while checks the log at least once, even when kWaitLimit has already elapsed; the message
// must match exactly and appear at index mark or later.
bool ServiceProcess::WaitForLogMessage(const std::string& message, size_t mark) const {
  const auto deadline = Clock::now() + kWaitLimit;
  do {
    const std::vector<std::string> messages = LogMessagesOf(Stderr(), false);
    for (size_t i = mark; i < messages.size(); ++i) {
      if (messages[i] == message) return true;
    }
    std::this_thread::sleep_for(kPollStep);
  } while (Clock::now() < deadline);
  return false;
}

// Runs the binary and waits up to kStartLimit for it to end by itself. If it does not, WaitForExit
// kills it and ended is false, but its output is still collected.
FinishedRun RunToExit(const std::string& working_dir, const std::vector<std::string>& args,
                      const std::string& argv0) {
  ServiceProcess process(working_dir, args, argv0);
  FinishedRun run;
  // A run that ends by itself (usage, errors) ends as soon as it starts.
  const std::optional<ExitInfo> exit = process.WaitForExit(kStartLimit);
  // exit stays at its default when the run did not end in time, so callers must check ended first.
  run.ended = exit.has_value();
  if (exit) run.exit = *exit;
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

ServiceUnderTest::ServiceUnderTest(const std::string& sql,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
  // The database file lives under sqlite-test/ in the temporary directory, which is the working
  // directory the service is started in below.
  const std::string db_path = dir_.path() + "/sqlite-test/data.db";
  std::filesystem::create_directories(dir_.path() + "/sqlite-test");
  if (sql.empty()) {
    // An empty sql still creates an empty database file, so the file exists even when no
    // statements are run.
    if (!testsupport::WriteFile(db_path, "")) error_ = "cannot write " + db_path;
  } else {
    error_ = testsupport::ExecSql(db_path, sql);
  }
  for (const auto& [name, bytes] : files) {
    // Errors from writing files are appended to any database error, so error_ collects every
    // failure before the start is skipped.
    if (!testsupport::WriteFile(dir_.path() + "/" + name, bytes)) error_ += "cannot write " + name;
  }
  if (!error_.empty()) return;
  // The service starts only when the whole setup succeeded; otherwise process_ and port_ keep
  // their defaults and error_ holds the reason.
  StartedService started = StartOnFreePort(dir_.path());
  process_ = std::move(started.process);
  port_ = started.port;
  error_ = std::move(started.error);
}

std::vector<std::string> PortArguments(uint16_t port) { return {"-p", std::to_string(port)}; }

StartedService StartOnFreePort(
    const std::string& working_dir,
    const std::function<std::vector<std::string>(uint16_t)>& arguments,
    const std::string& argv0, const std::string& binary) {
  // A free port can be taken by another process between FreePort closing it and the service
  // binding it. A new port is drawn only for that case, recognised by the service having ended
  // with "bind: address already in use" in its stderr; any other outcome, success or failure, is
  // returned at once.
  constexpr int kDraws = 5;
  StartedService started;
  for (int draw = 0; draw < kDraws; ++draw) {
    started.port = FreePort();
    if (started.port == 0) {
      started.error = "no free port";
      return started;
    }
    started.process = std::make_unique<ServiceProcess>(working_dir, arguments(started.port),
                                                       argv0, binary);
    started.error = started.process->WaitUntilServing(started.port);
    const bool port_was_taken =
        !started.error.empty() && !started.process->running() &&
        started.process->Stderr().find("bind: address already in use") != std::string::npos;
    if (!port_was_taken) return started;
  }
  // Reached only when all 5 draws hit a taken port; the last error is kept for diagnosis.
  started.error = "every port drawn was taken before the service could bind it; the last "
                  "try: " + started.error;
  return started;
}

StartedService StartOnFreePortWithDescriptorLimit(const std::string& working_dir,
                                                  const std::string& nofile) {
  // kPrlimit serves as both argv0 and the binary, and it runs LOOKUPD_BINARY with the descriptor
  // limit set to nofile. The lambda holds nofile by reference, which is safe because
  // StartOnFreePort calls it before returning.
  return StartOnFreePort(
      working_dir,
      [&nofile](uint16_t port) {
        return std::vector<std::string>{"--nofile=" + nofile, LOOKUPD_BINARY, "-p",
                                        std::to_string(port)};
      },
      kPrlimit, kPrlimit);
}

// ---------------------------------------------------------------------------

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  // Names are compared case-insensitively. A repeated header is recorded as a test failure, and
  // the last value found is returned.
  const std::string wanted = Lower(name);
  std::optional<std::string> value;
  for (const auto& [header, header_value] : headers) {
    if (Lower(header) != wanted) continue;
    if (value) ADD_FAILURE() << "header " << name << " appears more than once";
    value = header_value;
  }
  return value;
}

// Case-insensitive like Header, but it counts repeats instead of failing on them.
size_t HttpReply::HeaderCount(std::string_view name) const {
  const std::string wanted = Lower(name);
  size_t count = 0;
  for (const auto& header : headers) count += Lower(header.first) == wanted ? 1 : 0;
  return count;
}

// On failure fd_ is -1, and every other method then does nothing or reports failure.
Connection::Connection(uint16_t port, const std::string& host) : fd_(ConnectTo(host, port)) {}

Connection::~Connection() { Close(); }

void Connection::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // A linger time of 0 makes close send a reset instead of a normal close, which lets tests
    // check how the server handles an aborted connection.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  }
  ::close(fd_);
  fd_ = -1;
}

void Connection::CloseWrite() {
  // A half-close: the peer sees the end of the request stream, but replies can still be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Connection::Send(std::string_view bytes) {
  const auto deadline = Clock::now() + kWaitLimit;
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE, and
    // MSG_DONTWAIT lets the whole send share one kWaitLimit deadline through the poll below.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    // Any error other than would-block or interrupted ends the send with false.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd wait{fd_, POLLOUT, 0};
    // A poll timeout or error ends the send with false, even if part of the bytes went out.
    if (::poll(&wait, 1, RemainingMs(deadline)) <= 0) return false;
  }
  return bytes.empty();
}

// Returns the number of bytes appended to buffer_, 0 once the peer has closed or reset (ended_
// makes this permanent), or -1 on timeout or a receive error.
long Connection::Fill(Clock::time_point deadline) {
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
  // MSG_PEEK leaves the bytes in the socket, and MSG_DONTWAIT returns nothing at once when no data
  // waits; bytes already moved into buffer_ are not included.
  const ssize_t got = fd_ < 0 ? -1 : ::recv(fd_, bytes.data(), max, MSG_PEEK | MSG_DONTWAIT);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// Reads one reply from buffer_, filling it as needed, all under a single deadline. Bytes after the
// reply stay in buffer_ for the next call, so pipelined replies can be read one at a time. Returns
// nullopt on timeout, on a close before the reply is complete, or on bad chunk framing.
std::optional<HttpReply> Connection::ReadReply(bool head, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  size_t header_end;
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (Fill(deadline) <= 0) return std::nullopt;
  }

  HttpReply reply;
  const std::string head_text = buffer_.substr(0, header_end);
  size_t line_end = head_text.find("\r\n");
  reply.status_line = head_text.substr(0, line_end);
  // For "HTTP/1.1 404 Not Found", the three characters from offset 9 are "404"; shorter status
  // lines leave status at its default.
  if (reply.status_line.size() >= 12) {
    reply.status = std::atoi(reply.status_line.substr(9, 3).c_str());
  }
  while (line_end != std::string::npos) {
    const size_t begin = line_end + 2;
    line_end = head_text.find("\r\n", begin);
    // For the last header line find returns npos, and substr then takes the rest of the head text.
    const std::string line = head_text.substr(begin, line_end - begin);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ADD_FAILURE() << "malformed header line \"" << line << "\"";
      continue;
    }
    // Leading spaces after the colon are dropped, while trailing spaces are kept; a value that is
    // only spaces becomes empty.
    const size_t value_begin = line.find_first_not_of(' ', colon + 1);
    reply.headers.emplace_back(line.substr(0, colon),
                               value_begin == std::string::npos ? "" : line.substr(value_begin));
  }
  size_t consumed = header_end + 4;

  const std::optional<std::string> length = reply.Header("Content-Length");
  const std::optional<std::string> coding = reply.Header("Transfer-Encoding");
  // For HEAD the body is never read, even with a Content-Length, so consumed stays at the end of
  // the headers.
  if (head) {
    // No body follows a reply to HEAD.
  } else if (coding && Lower(*coding) == "chunked") {
    size_t at = consumed;
    for (;;) {
      size_t size_end;
      while ((size_end = buffer_.find("\r\n", at)) == std::string::npos) {
        if (Fill(deadline) <= 0) return std::nullopt;
      }
      // For "5\r\nhello\r\n" starting at at, size_end is at+1, size is 5, and data_end is
      // at+1+2+5+2, which is at+10.
      const size_t size = std::strtoul(buffer_.substr(at, size_end - at).c_str(), nullptr, 16);
      const size_t data_end = size_end + 2 + size + 2;  // data, then CRLF
      while (buffer_.size() < data_end) {
        if (Fill(deadline) <= 0) return std::nullopt;
      }
      if (buffer_.compare(data_end - 2, 2, "\r\n") != 0) {
        ADD_FAILURE() << "chunk of " << size << " bytes not followed by CRLF";
        return std::nullopt;
      }
      at = data_end;
      // The terminating "0\r\n\r\n" is consumed through its final CRLF; a trailer there fails the
      // CRLF check above.
      if (size == 0) break;  // no trailers are expected
      reply.chunk_sizes.push_back(size);
      // The chunk sizes are kept so tests can check how the server split the body.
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
  // raw holds exactly this reply's bytes, headers and framing included, as WithoutDate expects.
  reply.raw = buffer_.substr(0, consumed);
  buffer_.erase(0, consumed);
  return reply;
}

bool Connection::WaitForClose(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const long got = Fill(deadline);
    // true only for a clean close with no unread bytes, including bytes buffered by earlier calls;
    // a timeout gives false.
    if (got == 0) return buffer_.empty();
    if (got < 0) return false;
  }
}

// Opens a new connection for a single request and reply; the connection is closed when it goes out
// of scope.
std::optional<HttpReply> Exchange(uint16_t port, std::string_view request, bool head,
                                  const std::string& host) {
  Connection connection(port, host);
  if (!connection.ok() || !connection.Send(request)) return std::nullopt;
  return connection.ReadReply(head);
}

std::string WithoutDate(std::string raw) {
  // Only the first Date header is replaced, and it must sit between CRLFs, which holds in a raw
  // reply since the status line comes before it and the blank line after it.
  static const std::regex kDate("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(raw, kDate, "\r\nDate: <date>\r\n",
                            std::regex_constants::format_first_only);
}

bool IsCurrentHttpDate(const std::string& value) {
  // The regex allows only the fixed HTTP date form with two-digit day and GMT, so strptime, which
  // is more lenient, only has to convert the fields.
  static const std::regex kForm(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$)");
  if (!std::regex_match(value, kForm)) return false;
  std::tm parts{};
  if (::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts) == nullptr) return false;
  // timegm reads the fields as UTC, matching GMT, and the value must lie within 60 seconds either
  // side of now.
  const time_t when = ::timegm(&parts);
  const time_t now = std::time(nullptr);
  return when >= now - 60 && when <= now + 60;
}

}  // namespace blackbox
