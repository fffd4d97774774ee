// The router's own answers and what it leaves to the handler.

#include "network/router.h"

#include <gtest/gtest.h>

namespace network {
namespace {

// Parses the raw target as the server would before routing. A failed parse is reported as a test
// failure, but routing still goes ahead with a default-constructed target, since ParseTarget
// writes its output only on success, so every case here must parse.
std::optional<Reply> Route(const char* method, const char* raw_target) {
  RequestTarget target;
  EXPECT_TRUE(ParseTarget(method, raw_target, &target)) << raw_target;
  return RouteBeforeHandler(method, target);
}

// Each path is already clean once decoded and split from its query. "/id%3Dabc" decodes to
// "/id=abc", "/a%2Fb" to "/a/b", and CleanPath keeps a trailing "/", so none of them gets a router
// reply.
TEST(RouterTest, CleanPathsReachTheHandler) {
  for (const char* target : {"/id=abc", "/", "/id=abc/", "/id%3Dabc", "/a/b?x=1", "/a%2Fb"}) {
    EXPECT_FALSE(Route("GET", target).has_value()) << target;
  }
  EXPECT_FALSE(Route("CONNECT", "/x/../id").has_value());  // CONNECT paths stay as sent
}

TEST(RouterTest, UncleanPathsAreRedirected) {
  const struct {
    const char* method;
    const char* target;
    const char* location;
    const char* content_type;
    const char* body;
  } cases[] = {
      {"GET", "//id=abc", "/id=abc", "text/html; charset=utf-8",
       "<a href=\"/id=abc\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/../id=abc?x=1&y=2", "/id=abc?x=1&y=2", "text/html; charset=utf-8",
       "<a href=\"/id=abc?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/./b%20c/", "/a/b%20c/", "text/html; charset=utf-8",
       "<a href=\"/a/b%20c/\">Moved Permanently</a>.\n\n"},
      {"GET", "http://host", "/", "text/html; charset=utf-8",
       "<a href=\"/\">Moved Permanently</a>.\n\n"},
      // Cleaning sees the decoded path: "%2F" is a slash.
      {"GET", "/%2F%2Fid=abc", "/id=abc", "text/html; charset=utf-8",
       "<a href=\"/id=abc\">Moved Permanently</a>.\n\n"},
      // The query goes into the Location as sent, and into the link escaped.
      {"GET", "//a?q='\"<>", "/a?q='\"<>", "text/html; charset=utf-8",
       "<a href=\"/a?q=&#39;&#34;&lt;&gt;\">Moved Permanently</a>.\n\n"},
      {"HEAD", "//a", "/a", "text/html; charset=utf-8", ""},
      {"POST", "//a?", "/a", "", ""},
  };
  // Every redirect keeps the connection open, unlike the 400 given to "*" with any method but
  // OPTIONS.
  for (const auto& c : cases) {
    const std::optional<Reply> reply = Route(c.method, c.target);
    ASSERT_TRUE(reply.has_value()) << c.target;
    EXPECT_EQ(reply->status, 301) << c.target;
    EXPECT_EQ(reply->location, c.location) << c.target;
    EXPECT_EQ(reply->content_type, c.content_type) << c.target;
    EXPECT_EQ(reply->body, c.body) << c.target;
    EXPECT_FALSE(reply->close) << c.target;
  }
}

// "*" parses with the path "*" whatever the method. A CONNECT target that does not begin with "/"
// takes the authority form, which has no path to route, hence the 404.
TEST(RouterTest, AsteriskAndAuthorityTargets) {
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
    bool close;
  } cases[] = {
      {"OPTIONS", "*", 200, "", false},
      {"GET", "*", 400, "", true},
      {"CONNECT", "example.com:443", 404, "404 page not found\n", false},
  };
  for (const auto& c : cases) {
    const std::optional<Reply> reply = Route(c.method, c.target);
    ASSERT_TRUE(reply.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(reply->close, c.close) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace network
