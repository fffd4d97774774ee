// Random account tables for comparing two ways of answering a lookup: the
// table's kind and encoding, its column names, declared types and
// collations, its indexes, and rows whose guids are text, blobs, integers,
// reals or NULL, some of whose other values do not convert. The choices
// come from a seeded generator in the tests and from the input bytes in a
// fuzz target.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

class Choices {
 public:
  virtual ~Choices() = default;
  // A number in [0, n); n > 0.
  virtual uint32_t Below(uint32_t n) = 0;
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  template <typename T, size_t N>
  const T& Pick(const T (&options)[N]) {
    return options[Below(N)];
  }
};

class SeededChoices : public Choices {
 public:
  explicit SeededChoices(uint32_t seed) : engine_(seed) {}
  uint32_t Below(uint32_t n) override { return engine_() % n; }

 private:
  std::mt19937 engine_;
};

// Takes each choice from the next input bytes; 0 once they run out.
class ByteChoices : public Choices {
 public:
  ByteChoices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t Below(uint32_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

struct RandomAccounts {
  std::string sql;                    // what made the table, for failure messages
  std::string error;                  // why it could not be made; empty when it was
  std::vector<std::string> requests;  // guids worth looking up in it
};

// Replaces the database file at `db_path` with a random account table,
// whose rows name "tip.txt" (in the working directory) or nothing as their
// tip file. Every account is either limitless or long expired, so a reply
// does not depend on the current time.
RandomAccounts MakeRandomAccounts(Choices& choices, const std::string& db_path);

}  // namespace harness
