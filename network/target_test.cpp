// Request targets: forms, decoding, cleaning and re-escaping.

#include "network/target.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace network {
namespace {

// Both "%2F" and "%2f" decode to a slash in the path, while the query stays undecoded ("q=%20")
// and "+" stays a plus.
TEST(TargetTest, SplitsAndDecodes) {
  using Form = RequestTarget::Form;
  const struct {
    const char* method;
    const char* target;
    Form form;
    const char* path;
    const char* query;
  } cases[] = {
      {"GET", "/id=abc", Form::kOrigin, "/id=abc", ""},
      {"GET", "/id=abc?x=1&y", Form::kOrigin, "/id=abc", "x=1&y"},
      {"GET", "/id%3Dabc", Form::kOrigin, "/id=abc", ""},
      {"GET", "/id=a%2Fb", Form::kOrigin, "/id=a/b", ""},
      {"GET", "/a%20b+c?q=%20", Form::kOrigin, "/a b+c", "q=%20"},
      {"GET", "/%e4%b8%ad", Form::kOrigin, "/\xe4\xb8\xad", ""},
      {"GET", "/id=a%2fb", Form::kOrigin, "/id=a/b", ""},
      {"GET", "http://example.com/id=abc?q", Form::kAbsolute, "/id=abc", "q"},
      {"GET", "http://example.com", Form::kAbsolute, "", ""},
      // A scheme may go on with digits, "+", "-" and ".".
      {"GET", "svn+ssh.v2-x://example.com/id=abc", Form::kAbsolute, "/id=abc", ""},
      {"GET", "*", Form::kAsterisk, "*", ""},
      {"CONNECT", "example.com:443", Form::kAuthority, "", ""},
      {"CONNECT", "/id=abc", Form::kOrigin, "/id=abc", ""},
  };
  for (const auto& c : cases) {
    RequestTarget target;
    ASSERT_TRUE(ParseTarget(c.method, c.target, &target)) << c.target;
    EXPECT_EQ(target.form, c.form) << c.target;
    EXPECT_EQ(target.path, c.path) << c.target;
    EXPECT_EQ(target.raw_query, c.query) << c.target;
  }
}

TEST(TargetTest, RejectsMalformedTargets) {
  for (const char* bad : {"", "id=abc", "/%", "/%4", "/%zz", "/a%g1", "1http://x/", "?q"}) {
    RequestTarget target;
    EXPECT_FALSE(ParseTarget("GET", bad, &target)) << bad;
  }
  // An escape cut short by the end of the target, even when the bytes after
  // it in memory would complete it.
  RequestTarget target;
  // The view covers only "/%4", and the '1' after it lies outside, so decoding must stop at the
  // view's length.
  EXPECT_FALSE(ParseTarget("GET", std::string_view("/%41", 3), &target));
}

TEST(TargetTest, CleanPath) {
  const struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/id=abc", "/id=abc"},
      {"/id=abc/", "/id=abc/"},
      {"//id=abc", "/id=abc"},
      {"/x/../id=abc", "/id=abc"},
      {"/./a/./b/", "/a/b/"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a//", "/a/"},
      {"a/b", "/a/b"},
      {"/...", "/..."},
  };
  // IsCleanPath must be true exactly when CleanPath returns its input unchanged, so "/a//", "a/b"
  // and "" all count as unclean.
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(IsCleanPath(c.path), std::string(c.path) == c.clean) << c.path;
  }
}

// The cleaning rules written the plain way, a stack of segments, to check
// the two helpers against on every short path of "/", "." and "a".
std::string cleanWithSegmentStack(const std::string& path) {
  // getline splits on "/", and empty segments are skipped, the leading one of "/a" included. A
  // trailing "/" yields no final segment, which is why it is restored from path.back().
  std::vector<std::string> kept;
  std::stringstream segments(path);
  for (std::string segment; std::getline(segments, segment, '/');) {
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
  }
  std::string clean;
  for (const std::string& segment : kept) clean += "/" + segment;
  if (clean.empty()) return "/";
  return path.back() == '/' ? clean + "/" : clean;
}

TEST(TargetTest, CleaningAgreesWithASegmentStackOnEveryShortPath) {
  std::vector<std::string> paths = {""};
  // Builds every string of length 0 to 9 over "/", "." and "a". Each round extends only the
  // previous round's strings, from first to last, giving 1+3+...+3^9 = 29524 paths.
  for (size_t length = 1, first = 0; length <= 9; ++length) {
    const size_t last = paths.size();
    for (size_t i = first; i < last; ++i) {
      for (const char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    }
    first = last;
  }
  for (const std::string& path : paths) {
    const std::string expected = cleanWithSegmentStack(path);
    // ASSERT ends the test at the first mismatch, so a broken rule reports one path, not
    // thousands.
    ASSERT_EQ(CleanPath(path), expected) << path;
    ASSERT_EQ(IsCleanPath(path), path == expected) << path;
  }
}

TEST(TargetTest, EscapePathKeepsPathCharacters) {
  // Unreserved and path-allowed characters pass through unchanged.
  EXPECT_EQ(EscapePath("/id=a-b_c.d~e$&+,:;@"), "/id=a-b_c.d~e$&+,:;@");
  // Everything else, "?", "#" and "%" included, becomes upper-case %XX.
  EXPECT_EQ(EscapePath("/a b?#%\"<>!*'()"), "/a%20b%3F%23%25%22%3C%3E%21%2A%27%28%29");
  // Non-ASCII bytes are escaped one at a time.
  EXPECT_EQ(EscapePath("/\xe4\xb8\xad"), "/%E4%B8%AD");
}

}  // namespace
}  // namespace network
