// Reply bytes on the wire.

#include "network/reply.h"

#include <gtest/gtest.h>

namespace network {
namespace {

// A fixed date makes the expected bytes exact, since FrameReply copies it verbatim into the Date
// header.
const std::string kDate = "Tue, 15 Dec 2026 04:47:09 GMT";

// Default framing: a non-HEAD 1.1 request that wants keep-alive.
RequestFraming Http11() { return {}; }
// An HTTP/1.0 non-HEAD request, asking for keep-alive or not.
RequestFraming Http10(bool keep_alive) { return {false, 10, keep_alive}; }
RequestFraming Head11() { return {true, 11, true}; }

Reply Body(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

// Replies that fit under the chunking limit, across versions, HEAD, and keep-alive choices. "head,
// bytes written" expects a Content-Length of 2 but no body bytes. "exactly 2048 bytes" is the
// boundary case: only a body strictly longer than 2048 bytes is chunked.
TEST(ReplyTest, SmallRepliesCarryTheirLength) {
  const struct {
    const char* name;
    Reply reply;
    RequestFraming request;
    std::string bytes;
    bool keep_alive;
  } cases[] = {
      {"json body", Body("{}"), Http11(),
       "HTTP/1.1 200 OK\r\nDate: " + kDate +
           "\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}",
       true},
      {"empty body", Body(""), Http11(),
       "HTTP/1.1 200 OK\r\nDate: " + kDate + "\r\nContent-Length: 0\r\n\r\n", true},
      {"head, nothing written", Body(""), Head11(), "HTTP/1.1 200 OK\r\nDate: " + kDate + "\r\n\r\n",
       true},
      {"head, bytes written", Body("{}"), Head11(),
       "HTTP/1.1 200 OK\r\nDate: " + kDate +
           "\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
      {"1.0 keep-alive", Body(""), Http10(true),
       "HTTP/1.1 200 OK\r\nDate: " + kDate +
           "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       true},
      {"1.0 plain", Body("x"), Http10(false),
       "HTTP/1.1 200 OK\r\nDate: " + kDate +
           "\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx",
       false},
      // Without a Content-Length an HTTP/1.0 connection cannot stay open.
      {"1.0 keep-alive head, nothing written", Body(""), RequestFraming{true, 10, true},
       "HTTP/1.1 200 OK\r\nDate: " + kDate + "\r\n\r\n", false},
      {"1.1 close requested", Body(""), RequestFraming{false, 11, false},
       "HTTP/1.1 200 OK\r\nDate: " + kDate + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false},
      {"exactly 2048 bytes", Body(std::string(2048, 'a')), Http11(),
       "HTTP/1.1 200 OK\r\nDate: " + kDate +
           "\r\nContent-Length: 2048\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           std::string(2048, 'a'),
       true},
  };
  // The bytes and the keep-alive flag are checked together, since the flag decides whether the
  // server reads another request.
  for (const auto& c : cases) {
    const FramedReply framed = FrameReply(c.reply, c.request, kDate);
    EXPECT_EQ(framed.bytes, c.bytes) << c.name;
    EXPECT_EQ(framed.keep_alive, c.keep_alive) << c.name;
  }
}

// The 4098-byte body gives two full chunks of 0x800 and one of 2 bytes.
TEST(ReplyTest, LongBodiesAreChunkedOn11AndCloseDelimitedOn10) {
  const std::string body = std::string(2048, 'a') + std::string(2048, 'b') + "cd";
  const FramedReply chunked = FrameReply(Body(body), Http11(), kDate);
  EXPECT_EQ(chunked.bytes, "HTTP/1.1 200 OK\r\nDate: " + kDate +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n"
                               "800\r\n" + std::string(2048, 'a') + "\r\n"
                               "800\r\n" + std::string(2048, 'b') + "\r\n"
                               "2\r\ncd\r\n0\r\n\r\n");
  // Chunking marks where the body ends, so a 1.1 connection can stay open.
  EXPECT_TRUE(chunked.keep_alive);

  // On 1.0 the long body is sent raw, and the connection closes whatever the client asked. The
  // reply carries no Connection header at all, since reply.close is false and the version is below
  // 1.1.
  for (bool keep_alive : {false, true}) {
    const FramedReply delimited = FrameReply(Body(body), Http10(keep_alive), kDate);
    EXPECT_EQ(delimited.bytes, "HTTP/1.1 200 OK\r\nDate: " + kDate +
                                   "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body);
    EXPECT_FALSE(delimited.keep_alive);
  }
}

// Replies shaped like the router's and the intake's pass through with their status, type and
// Location unchanged.
TEST(ReplyTest, RouterRepliesKeepTheirHeaders) {
  Reply redirect;
  redirect.status = 301;
  redirect.location = "/id=abc?x=1";
  redirect.content_type = "text/html; charset=utf-8";
  // The HEAD redirect keeps its explicit type, but with nothing written it has no Content-Length.
  EXPECT_EQ(FrameReply(redirect, Head11(), kDate).bytes,
            "HTTP/1.1 301 Moved Permanently\r\nDate: " + kDate +
                "\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /id=abc?x=1\r\n\r\n");

  Reply not_found;
  not_found.status = 404;
  not_found.body = "404 page not found\n";
  EXPECT_EQ(FrameReply(not_found, Http11(), kDate).bytes,
            "HTTP/1.1 404 Not Found\r\nDate: " + kDate +
                "\r\nContent-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                "404 page not found\n");

  // A refusal with close set sends "Connection: close" on 1.0 as well, because reply.close is
  // checked before the version. Its empty body gets Content-Length 0 and no Content-Type.
  Reply refused;
  refused.status = 400;
  refused.close = true;
  for (const RequestFraming& request : {Http11(), Http10(true)}) {
    const FramedReply framed = FrameReply(refused, request, kDate);
    EXPECT_EQ(framed.bytes, "HTTP/1.1 400 Bad Request\r\nDate: " + kDate +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(framed.keep_alive);
  }
}

}  // namespace
}  // namespace network
