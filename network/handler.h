// What a request handler sees and writes: the request's method, decoded
// path and remote address, and a writer that collects the reply body.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace network {

struct Request {
  std::string method;  // as sent, case preserved
  std::string path;    // percent-decoded, without the query
  // "ip:port", IPv6 in brackets; the connection's own text, which outlives
  // every handler call and task for one of its requests.
  std::string_view remote;
};

// Collects the reply body. The server sends what was written once the
// handler returns (or fails); writing nothing gives an empty body.
class ReplyWriter {
 public:
  // Appends `bytes`. The first write takes them over, so that a large body
  // passed in by move is never held twice.
  void Write(std::string bytes) {
    if (body_.empty()) {
      body_ = std::move(bytes);
    } else {
      body_.append(bytes);
    }
  }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  std::string body_;
};

using Handler = std::function<void(ReplyWriter& writer, const Request& request)>;

// Whether the handler may block (database or file I/O) while it answers
// `request`. The first such request moves its connection to the blocking
// pool, whose threads answer it and every later request on that
// connection; until then requests are answered at once on the network
// thread that read them.
using MayBlock = bool (*)(const Request& request);

inline bool AlwaysMayBlock(const Request&) { return true; }

}  // namespace network
