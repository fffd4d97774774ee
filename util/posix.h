// The few operating-system services the program uses: an owner of file
// descriptors, writing to one, the working directory, the clock, reading a
// whole regular file, errno texts, the open-file limit and count, the
// allocator's settings, ignoring SIGPIPE, and keeping the standard
// descriptors open. This is the only place that talks to <unistd.h> and
// <fcntl.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// Owns a file descriptor and closes it on every path out, unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to a new owner; this one closes nothing then.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, retrying short writes and EINTR, and
// waiting while a descriptor in non-blocking mode has no room (another
// process may have set that mode on a pipe it shares with us). Returns false
// on any other failure (the rest is dropped).
bool WriteAll(int fd, std::string_view bytes);

// The process's current working directory, or empty text when it cannot be
// determined.
std::string CurrentDir();

// The system clock in whole Unix seconds.
int64_t UnixNow();

// The whole content of the regular file at `path` (relative paths against
// the working directory; symlinks followed). Anything else fails at once
// without blocking: a path with a NUL byte, a directory, a FIFO, a device;
// so does a file too large to hold in memory. On failure `error` holds the
// reason, e.g. "open x: no such file or directory" or "open x: not a
// regular file", and `bytes` is empty.
struct FileContent {
  std::string bytes;
  std::string error;  // empty on success
};
FileContent ReadWholeFile(const std::string& path);

// The system's text for an errno value with its first letter in lower case,
// e.g. "address already in use".
std::string ErrnoText(int error_number);

// The soft limit on open files, or a very large number when there is none
// or it cannot be read.
size_t OpenFileLimit();

// How many file descriptors the process has open (0 when unknown).
size_t OpenDescriptorCount();

// Raises the soft limit on open files to the hard limit, so that many
// client connections fit. Failure changes nothing and is not reported.
void RaiseOpenFileLimit();

// Makes the allocator give blocks of a megabyte or more back to the system
// as soon as they are freed, so that one large tip file does not leave its
// buffers in the process for good. (By default the threshold rises with
// every large block freed, and such blocks then stay.)
void ReturnLargeBlocksToSystem();

// Gives back to the system the memory the allocator keeps for reuse after
// frees: freed blocks between ones still in use stay resident until then.
void ReleaseFreedMemory();

// Makes writes to a closed pipe or socket fail with EPIPE instead of
// ending the process.
void IgnoreBrokenPipes();

// Opens /dev/null on whichever of standard input, output and error the
// process was started without. Otherwise the next descriptors opened (the
// event loop's, a client's socket) would take those numbers, and log lines
// meant for standard error would be written to them.
void KeepStandardDescriptorsOpen();

}  // namespace util
