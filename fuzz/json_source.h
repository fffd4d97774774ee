// What a parsed boost::json::value does not keep of the text it was read
// from, for the checks that need it: the names of the top-level object's
// members in the order written, repeats included (the value keeps only the
// last of equal names), and the text of each member's number as written (the
// value keeps only the number, and Boost 1.81 does not promise to read a
// double to the same bits as strtod).
//
// The text goes through Boost's own strict parser (default parse_options:
// standard JSON only), so anything boost::json::parse refuses is refused
// here too.
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct JsonMemberSource {
  std::string name;
  std::string number;  // the value's text when it is a number, else empty
};

namespace detail {

// Handler for boost::json::basic_parser: records the members of the
// outermost object and ignores everything nested deeper.
class MemberSourceHandler {
 public:
  using string_view = boost::json::string_view;
  using error_code = boost::json::error_code;
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  std::vector<JsonMemberSource> members;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return enter(); }
  bool on_array_end(std::size_t, error_code&) { return leave(); }
  bool on_object_begin(error_code&) { return enter(); }
  bool on_object_end(std::size_t, error_code&) { return leave(); }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      members.push_back({std::move(key_), {}});
      key_.clear();
    }
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code&) { return number(s); }
  bool on_uint64(uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool number(string_view last) {
    number_.append(last.data(), last.size());
    if (depth_ == 1 && !members.empty()) members.back().number = std::move(number_);
    number_.clear();
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string number_;
};

}  // namespace detail

// The outermost object's members of the JSON text `text`, or nothing (with
// *error set) when Boost refuses the text or something follows the value.
// A text whose value is not an object gives no members.
inline std::optional<std::vector<JsonMemberSource>> ReadMemberSource(std::string_view text,
                                                                     std::string* error) {
  boost::json::basic_parser<detail::MemberSourceHandler> parser(boost::json::parse_options{});
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    *error = ec.message();
    return std::nullopt;
  }
  if (used != text.size()) {
    *error = "text after the value at byte " + std::to_string(used);
    return std::nullopt;
  }
  return std::move(parser.handler().members);
}

}  // namespace fuzz
