// The service run as a child process, and what it logs.

#include "testing/service_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/loopback.h"
#include "testing/problem.h"

// The parent's environment, which the constructor copies into the child's with TZ replaced.
extern char** environ;

namespace harness {
namespace {

using std::chrono::milliseconds;

// The pause between checks in every polling loop here.
constexpr milliseconds kPollStep{5};

// A status that is neither an exit nor a death by signal keeps the defaults: exited false, code
// -1, signal 0.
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
  // Each line is split on whitespace into its first ten columns; the local address is hex
  // "ADDRESS:PORT", so a local "00000000:1F90" gives port 0x1F90 = 8080, and the tenth column is
  // the socket's inode. Both tables are read so that a listener of either address family counts; a
  // table that cannot be opened adds nothing.
  std::set<std::string> listeners;
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      constexpr const char* kListen = "0A";
      // A line with fewer than ten columns fails the stream and is skipped, as is any socket not
      // in the listening state.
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
  // Compares the port's listener names with the targets of the process's /proc fd links; no
  // listener, or an fd directory that cannot be opened, gives false.
  const std::set<std::string> listeners = ListenersOn(port);
  if (listeners.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // readlink does not end the text with a NUL, so only `length` bytes are compared; a target
    // longer than 63 bytes is cut short and matches no socket name.
    char target[64];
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


}  // namespace

// A file that cannot be opened puts nothing into the stream, so the result is empty text.
std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream all;
  all << file.rdbuf();
  return all.str();
}

// Members are initialised in declaration order, so scratch_ exists before out_path_ and err_path_
// are built inside it; canonical throws when working_dir does not exist.
ServiceProcess::ServiceProcess(const std::string& working_dir,
                               const std::vector<std::string>& args, const std::string& argv0,
                               const std::string& binary, Log log)
    : working_dir_(std::filesystem::canonical(working_dir).string()),
      out_path_(scratch_.path() + "/stdout"),
      err_path_(log == Log::kKeep ? scratch_.path() + "/stderr" : "/dev/null") {

  // Everything the child needs is prepared before fork.
  std::vector<std::string> argv_text{argv0};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Every inherited TZ entry is dropped and exactly one added, so the child runs in
  // kServiceTimeZone whatever the test's own environment says.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TZ=", 3) != 0) env_text.emplace_back(*entry);
  }
  env_text.push_back(std::string("TZ=") + kServiceTimeZone);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // O_CLOEXEC keeps these descriptors out of the executed program and any other child forked
  // meanwhile; dup2 gives the child copies on 0, 1 and 2 without that flag.
  const int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // When any open fails, or fork fails, pid_ stays -1 and started() is false.
  if (out_fd >= 0 && err_fd >= 0 && null_fd >= 0) {
    pid_ = ::fork();
    // Exit status 126 means the directory or descriptors could not be set up, 127 that execve
    // failed; StillRunning reports either as the exit status.
    if (pid_ == 0) {
      if (::chdir(working_dir_.c_str()) != 0 || ::dup2(null_fd, 0) < 0 ||
          ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
        ::_exit(126);
      }
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (null_fd >= 0) ::close(null_fd);
}

ServiceProcess::~ServiceProcess() {
  if (started() && !exit_) Stop();
}

// The first poll that sees the end reaps the child and records exit_; later calls answer from
// exit_ without calling waitpid on that pid again. A waitpid error answers false and records
// nothing.
bool ServiceProcess::running() {
  if (!started() || exit_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    exit_ = DecodeStatus(status);
    return false;
  }
  return done == 0;
}

// Gives a crash in progress up to 100 ms to show; "did not start" covers both no child forked and
// an end that could not be recorded.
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
  // Built from the canonical directory the child was started in and compared with whole messages,
  // so it must match exactly.
  const std::string start_line =
      "Listen On Port:" + std::to_string(port) + " pwd:" + working_dir_;
  const auto deadline = Clock::now() + kStartLimit;
  // With the log discarded only the listener and the connection decide.
  bool logged = err_path_ == "/dev/null";  // nothing to look for
  while (Clock::now() < deadline) {
    if (!logged) {
      // Lines without a timestamp are not reported here; once the start line is seen the log is no
      // longer reread.
      for (const std::string& message : LogMessagesOf(Stderr(), false)) {
        logged = logged || message == start_line;
      }
    }
    // The start line comes before the bind, and another process may listen
    // on the port (a port from FreePort is anyone's): only this process's
    // own listener means that it serves.
    if (logged && ListensOn(pid_, port)) {
      // An accepted connection counts only if the process still runs afterwards; otherwise the
      // check below returns its standard error.
      const int fd = ConnectTcp("127.0.0.1", port);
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

// On time-out the child is killed and waited for without a bound, so exit_ is set, yet nothing is
// returned to mark the time-out.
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
  if (running()) ::kill(pid_, SIGTERM);
  return WaitForExit();
}

std::string ServiceProcess::Stdout() const { return ReadFileText(out_path_); }

std::string ServiceProcess::Stderr() const { return ReadFileText(err_path_); }

std::vector<std::string> ServiceProcess::LogMessages() const {
  return LogMessagesOf(Stderr());
}

std::vector<std::string> LogMessagesOf(const std::string& all, bool report_malformed) {
  // The 20-character prefix is anchored at the line's start; "<prefix>ready" yields "ready", and a
  // line without it is kept whole.
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> messages;
  size_t begin = 0;
  // Only complete lines: a line being written has no newline yet.
  for (size_t end = all.find('\n'); end != std::string::npos;
       begin = end + 1, end = all.find('\n', begin)) {
    const std::string line = all.substr(begin, end - begin);
    std::smatch prefix;
    if (!std::regex_search(line, prefix, kPrefix)) {
      if (report_malformed) ReportProblem("log line without a timestamp prefix: \"" + line + "\"");
      messages.push_back(line);
      continue;
    }
    messages.push_back(line.substr(prefix.length()));
  }
  return messages;
}

std::vector<std::string> ServiceProcess::LogMessagesSince(size_t mark) const {
  std::vector<std::string> messages = LogMessages();
  // Indices count unprefixed messages too, so a mark from LogMark lines up; a mark at or past the
  // end gives nothing.
  if (mark >= messages.size()) return {};
  return {messages.begin() + static_cast<std::ptrdiff_t>(mark), messages.end()};
}

bool ServiceProcess::WaitForLogMessage(const std::string& message, size_t mark) const {
  const auto deadline = Clock::now() + kWaitLimit;
  // The log is read at least once even when the limit has already passed.
  do {
    const std::vector<std::string> messages = LogMessagesOf(Stderr(), false);
    for (size_t i = mark; i < messages.size(); ++i) {
      if (messages[i] == message) return true;
    }
    std::this_thread::sleep_for(kPollStep);
  } while (Clock::now() < deadline);
  return false;
}

// The process is reaped before its output is read: killed past kStartLimit, it leaves ended false
// and exit at its defaults, as does a child that never started.
FinishedRun RunToExit(const std::string& working_dir, const std::vector<std::string>& args,
                      const std::string& argv0) {
  ServiceProcess process(working_dir, args, argv0);
  FinishedRun run;
  // A run that ends by itself (usage, errors) ends as soon as it starts.
  const std::optional<ExitInfo> exit = process.WaitForExit(kStartLimit);
  run.ended = exit.has_value();
  if (exit) run.exit = *exit;
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

// The service starts only when writing caused no error; otherwise process_ stays null, so error()
// must be checked before process().
ServiceUnderTest::ServiceUnderTest(const std::string& sql,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string db_path = dir_.path() + "/sqlite-test/data.db";
  std::filesystem::create_directories(dir_.path() + "/sqlite-test");
  if (sql.empty()) {
    if (!WriteFile(db_path, "")) error_ = "cannot write " + db_path;
  } else {
    error_ = ExecSql(db_path, sql);
  }
  for (const auto& [name, bytes] : files) {
    if (!WriteFile(dir_.path() + "/" + name, bytes)) error_ += "cannot write " + name;
  }
  if (!error_.empty()) return;
  StartedService started = StartOnFreePort(dir_.path());
  process_ = std::move(started.process);
  port_ = started.port;
  error_ = std::move(started.error);
}

std::vector<std::string> PortArguments(uint16_t port) { return {"-p", std::to_string(port)}; }

// A draw is retried only when the service has ended and its standard error says the address was in
// use; any other outcome returns at once. A FreePort answer of 0 ends with "no free port" and a
// null process.
StartedService StartOnFreePort(
    const std::string& working_dir,
    const std::function<std::vector<std::string>(uint16_t)>& arguments,
    const std::string& argv0, const std::string& binary) {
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
  started.error = "every port drawn was taken before the service could bind it; the last "
                  "try: " + started.error;
  return started;
}

StartedService StartOnFreePortWithDescriptorLimit(const std::string& working_dir,
                                                  const std::string& nofile) {
  // prlimit is both argv[0] and the binary, with the service's path as its command; `nofile` is
  // captured by reference, which holds because the lambda is called only within this call.
  return StartOnFreePort(
      working_dir,
      [&nofile](uint16_t port) {
        return std::vector<std::string>{"--nofile=" + nofile, LOOKUPD_BINARY, "-p",
                                        std::to_string(port)};
      },
      kPrlimit, kPrlimit);
}

}  // namespace harness
