// Replies and their bytes on the wire.
//
// Framing rules, the same for every reply:
//   - the status line always says HTTP/1.1;
//   - headers in this order: Date, Content-Length, Content-Type, Location,
//     Connection, Transfer-Encoding;
//   - a non-empty body without an explicit type is "text/plain; charset=utf-8";
//   - a body of at most 2048 bytes, or an empty one, has a Content-Length;
//     a longer one is chunked in 2048-byte chunks on HTTP/1.1 and delimited
//     by closing the connection on HTTP/1.0;
//   - a reply to HEAD has no body, and a Content-Length only when the
//     handler wrote bytes;
//   - HTTP/1.1 connections stay open unless the request or the reply says
//     close; HTTP/1.0 ones only when the request asked for keep-alive and
//     the reply has a Content-Length (then "Connection: keep-alive" is sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace network {

inline constexpr size_t kMaxUnchunkedBody = 2048;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type;  // empty: none, or the default for a body
  std::string location;      // empty: none
  bool close = false;        // the server ends the connection after it
};

// What the request says about framing its reply.
struct RequestFraming {
  bool head = false;              // method HEAD: no body on the wire
  unsigned version = 11;          // 10 or 11
  bool wants_keep_alive = true;   // 1.1 without "close", or 1.0 with "keep-alive"
};

struct FramedReply {
  std::string bytes;
  bool keep_alive = false;  // whether the connection stays open after it
};

// `date` is the Date header's value.
FramedReply FrameReply(const Reply& reply, const RequestFraming& request,
                       const std::string& date);

// The reason phrase for the status codes this server sends.
const char* ReasonPhrase(int status);

}  // namespace network
