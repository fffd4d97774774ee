// POSIX calls behind small value-returning functions; errors are made into
// text where the call fails.

#include "util/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

namespace util {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

FileContent fileError(std::string_view step, const std::string& path, int error_number) {
  FileContent result;
  result.error.append(step).append(" ").append(path).append(": ").append(ErrnoText(error_number));
  return result;
}

FileContent notRegular(const std::string& path) {
  FileContent result;
  result.error.append("open ").append(path).append(": not a regular file");
  return result;
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::string CurrentDir() {
  std::string dir(256, '\0');
  while (::getcwd(dir.data(), dir.size()) == nullptr) {
    if (errno != ERANGE) return {};
    dir.resize(dir.size() * 2);
  }
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

int64_t UnixNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

FileContent ReadWholeFile(const std::string& path) {
  // The system would stop at a NUL byte and read another file than the one
  // named: such a path names no file.
  if (path.find('\0') != std::string::npos) return fileError("open", path, ENOENT);

  // Only a regular file is read. A FIFO would block the open or the read,
  // and a device such as /dev/zero would never end; stat follows symlinks,
  // and nothing else is opened at all.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fileError("open", path, errno);
  if (!S_ISREG(info.st_mode)) return notRegular(path);

  // The path may change between stat and open: open without blocking and
  // check again what was opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fileError("open", path, errno);
  if (::fstat(fd.get(), &info) != 0) return fileError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return notRegular(path);

  // A file too large to hold in memory is one that cannot be read: room for
  // all of it is asked for at once, so that such a file fails at once.
  FileContent result;
  try {
    if (info.st_size > 0) result.bytes.reserve(static_cast<size_t>(info.st_size));
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fileError("read", path, errno);
      }
      if (got == 0) break;
      result.bytes.append(chunk, static_cast<size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    return fileError("read", path, ENOMEM);
  } catch (const std::length_error&) {
    return fileError("read", path, EFBIG);
  }
  return result;
}

std::string ErrnoText(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not use `buffer`.
  std::string text = strerror_r(error_number, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

size_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX / 2;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

size_t OpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the one reading the directory
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void ReturnLargeBlocksToSystem() {
  constexpr int kLargeBlockBytes = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kLargeBlockBytes);
}

void ReleaseFreedMemory() { ::malloc_trim(0); }

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one; without /dev/null it stays closed.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace util
