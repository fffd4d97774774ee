// What /proc says about a running process: its open descriptors, threads
// and resident memory. For the fault runs, the soak benchmark and the
// blocking pool's memory test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

namespace harness {

// The number of open descriptors of `pid` (entries of /proc/PID/fd), or
// -1 when it cannot be read.
inline int OpenDescriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// A "Name:   value" field of /proc/PID/status as a number (kB for VmRSS),
// or -1.
inline long StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

inline long ResidentKb(pid_t pid) { return StatusField(pid, "VmRSS"); }
inline long Threads(pid_t pid) { return StatusField(pid, "Threads"); }

// Waits (up to `limit`) until `pid` has at most `most` descriptors open;
// returns the last count seen.
inline int WaitForDescriptorsAtMost(pid_t pid, int most,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int count = OpenDescriptors(pid);
  while (count > most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = OpenDescriptors(pid);
  }
  return count;
}

}  // namespace harness
