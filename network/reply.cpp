// Serialises a Reply with the framing rules of reply.h.

#include "network/reply.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace network {
namespace {

// Used only when the body is non-empty and the reply sets no type of its own.
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

void appendHeader(std::string& out, const char* name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// A 64-bit size needs at most 16 hex digits, so 20 always fits and the error code is not checked.
// std::to_chars writes lowercase, so 2048 becomes "800".
void appendHex(std::string& out, size_t value) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
  (void)ec;
  out.append(digits, end);
}

// For a 4098-byte body this writes chunks of 800, 800 and 2 (in hex), then the zero-size last
// chunk with an empty trailer.
void appendChunked(std::string& out, const std::string& body) {
  for (size_t at = 0; at < body.size(); at += kMaxUnchunkedBody) {
    const size_t size = std::min(kMaxUnchunkedBody, body.size() - at);
    appendHex(out, size);
    out.append("\r\n").append(body, at, size).append("\r\n");
  }
  out.append("0\r\n\r\n");
}

}  // namespace

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    default: return "Unknown";
  }
}

// Only one of the three body framings applies. A body over 2048 bytes is chunked on 1.1, or ended
// by closing the connection on 1.0. Every other case gets a Content-Length, except a HEAD reply
// with nothing written.
FramedReply FrameReply(const Reply& reply, const RequestFraming& request,
                       const std::string& date) {
  const bool has_body = !reply.body.empty();
  const bool chunked = has_body && reply.body.size() > kMaxUnchunkedBody &&
                       request.version >= 11 && !request.head;
  const bool close_delimited = has_body && reply.body.size() > kMaxUnchunkedBody &&
                               request.version < 11 && !request.head;
  const bool content_length = !chunked && !close_delimited && (!request.head || has_body);

  // A close-delimited body can only end by closing. A 1.0 reply with no length cannot stay open
  // either, because the client could not find where it ends.
  bool keep_alive = request.wants_keep_alive && !reply.close && !close_delimited;
  if (request.version < 11 && !content_length) keep_alive = false;

  const std::string_view content_type =
      reply.content_type.empty() && has_body ? kDefaultContentType
                                             : std::string_view(reply.content_type);

  FramedReply framed;
  framed.keep_alive = keep_alive;
  std::string& out = framed.bytes;
  // Room for the status line and the usual headers, the Location, the body,
  // and each chunk's size line and end.
  out.reserve(160 + reply.location.size() + reply.body.size() +
              reply.body.size() / kMaxUnchunkedBody * 8);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(reply.status)).append(" ").append(ReasonPhrase(reply.status));
  out.append("\r\n");
  appendHeader(out, "Date", date);
  if (content_length) appendHeader(out, "Content-Length", std::to_string(reply.body.size()));
  if (!content_type.empty()) appendHeader(out, "Content-Type", content_type);
  if (!reply.location.empty()) appendHeader(out, "Location", reply.location);
  // reply.close sends "close" on either version. HTTP/1.0 closes by default, so a 1.0 connection
  // that stays open needs an explicit keep-alive.
  if (reply.close || (!keep_alive && request.version >= 11)) {
    appendHeader(out, "Connection", "close");
  } else if (keep_alive && request.version < 11) {
    appendHeader(out, "Connection", "keep-alive");
  }
  if (chunked) appendHeader(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");

  // A HEAD reply stops after the headers, even when the Content-Length describes a body.
  if (request.head) return framed;
  if (chunked) {
    appendChunked(out, reply.body);
  } else {
    out.append(reply.body);
  }
  return framed;
}

}  // namespace network
