// Captures the logger's lines in a temporary file for the life of the
// object, and hands them back without their timestamps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "util/log.h"

namespace harness {

class LogCapture {
 public:
  explicit LogCapture(const std::string& dir) : path_(dir + "/captured.log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    util::SetLogOutputForTesting(fd_);
  }
  ~LogCapture() {
    util::SetLogOutputForTesting(2);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "YYYY/MM/DD HH:MM:SS " at the start of `line`.
  static bool HasTimestampPrefix(const std::string& line) {
    static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  }

  // The messages logged so far, each without its "YYYY/MM/DD HH:MM:SS "
  // prefix and newline; fails the test when a line lacks the prefix.
  std::vector<std::string> Messages() const { return Parse(ReadFrom(0)); }

  // The messages logged since the last call, as Messages() gives them, so
  // that a long test reads each line once.
  std::vector<std::string> TakeMessages() {
    const std::string text = ReadFrom(taken_);
    taken_ += static_cast<std::streamoff>(text.size());
    return Parse(text);
  }

 private:
  std::string ReadFrom(std::streamoff offset) const {
    std::ifstream file(path_, std::ios::binary);
    file.seekg(offset);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static std::vector<std::string> Parse(const std::string& text) {
    std::istringstream all(text);
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(all, line)) {
      EXPECT_TRUE(HasTimestampPrefix(line)) << line;
      messages.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return messages;
  }

  std::string path_;
  int fd_;
  std::streamoff taken_ = 0;
};

}  // namespace harness
